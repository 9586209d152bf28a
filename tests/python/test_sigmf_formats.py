"""Recordings other tools write, played and drawn: SigMF datatypes beyond the
wire's own, one channel of several, and `.sigmf` archives (read in place,
hostile ones refused), over nats:// and shm://, files made with the sigmf
package."""

from __future__ import annotations

import io
import json
import tarfile
from pathlib import Path

import numpy as np
import pytest

from clirun import play_into_record, vantrel
from test_sigmf_types import file_values, reference

RATE, FC = 1_000_000.0, 100e6
N = 3000  # samples: a few blocks of the 1024 played below


def sigmf_file(base: Path, datatype: str, raw: bytes, channels: int = 1, archive: bool = False) -> Path:
    """A recording written by the sigmf package; the path to hand to play."""
    from sigmf import SigMFFile

    data = Path(f"{base}.sigmf-data")
    data.write_bytes(raw)
    meta = SigMFFile(data_file=str(data), global_info={
        "core:datatype": datatype, "core:sample_rate": RATE, "core:num_channels": channels,
        "core:author": "a tester", "core:hw": "a simulated receiver"})
    meta.add_capture(0, {"core:frequency": FC, "core:datetime": "2024-05-01T12:00:00.000000Z"})
    if archive:
        path = Path(f"{base}.sigmf")
        meta.archive(str(path))
        data.unlink()
        return path
    meta.tofile(str(base))
    return Path(f"{base}.sigmf-meta")


def wire_bytes(values: np.ndarray, part: str, cplx: str) -> bytes:
    want = reference(values, part, cplx)
    if part in ("f32", "f64"):
        want = want.astype(np.complex64 if part == "f32" else np.complex128)
    return want.tobytes()


def file_of(part: str, order: str, cplx: str, channels: int = 1) -> tuple[str, np.ndarray, bytes]:
    """(datatype, the values of every channel, the file's bytes)."""
    per = 2 if cplx == "c" else 1
    values = file_values(part, N * per * channels, np.random.default_rng(3))
    raw = values.astype(values.dtype.newbyteorder(">" if order == "be" else "<")).tobytes()
    datatype = f"{cplx}{part}" + ("" if part in ("i8", "u8") else f"_{order}")
    return datatype, values.reshape(N, channels, per), raw


def play_and_record(source: Path, endpoint: str, out: Path, *play_args: str) -> None:
    play_into_record(source, endpoint, out, ("--block", "1024", *play_args))


@pytest.mark.parametrize("part, order, cplx, wire_datatype", [
    ("u8", "le", "c", "ci8"),          # rtl_sdr's own
    ("i16", "be", "c", "ci16_le"),
    ("f32", "le", "r", "cf32_le"),
    ("u16", "le", "c", "ci16_le"),
    ("f64", "be", "c", "cf64_le"),
])
def test_play_converts_each_datatype_and_record_keeps_the_wire_type(transport, tmp_path, part, order, cplx,
                                                                    wire_datatype):
    datatype, values, raw = file_of(part, order, cplx)
    source = sigmf_file(tmp_path / "src", datatype, raw)
    out = tmp_path / "out"
    play_and_record(source, transport.endpoint("fmt"), out)
    assert Path(f"{out}.sigmf-data").read_bytes() == wire_bytes(values.reshape(-1), part, cplx)
    meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == wire_datatype
    assert meta["captures"][0]["core:frequency"] == FC


def test_play_one_channel_of_several(transport, tmp_path):
    datatype, values, raw = file_of("i16", "le", "c", channels=3)
    source = sigmf_file(tmp_path / "src", datatype, raw, channels=3)
    out = tmp_path / "out"
    play_and_record(source, transport.endpoint("chan"), out, "--channel", "1")
    assert Path(f"{out}.sigmf-data").read_bytes() == values[:, 1, :].tobytes()


def test_play_an_archive_the_sigmf_package_wrote(transport, tmp_path):
    datatype, values, raw = file_of("u8", "le", "c")
    source = sigmf_file(tmp_path / "src", datatype, raw, archive=True)
    out = tmp_path / "out"
    play_and_record(source, transport.endpoint("arch"), out)
    assert Path(f"{out}.sigmf-data").read_bytes() == wire_bytes(values.reshape(-1), "u8", "c")


@pytest.mark.parametrize("archive", [False, True], ids=["pair", "archive"])
def test_spectrum_of_an_rtl_sdr_recording(tmp_path, archive):
    # cu8 as rtl_sdr writes it: a tone of amplitude 0.5 full scale around 127.5.
    n, offset_hz = 1 << 15, 125_000.0
    phase = 2 * np.pi * offset_hz / RATE * np.arange(n)
    iq = np.stack([np.cos(phase), np.sin(phase)], axis=1) * 64 + 128
    source = sigmf_file(tmp_path / "rtl", "cu8", np.round(iq).clip(0, 255).astype(np.uint8).tobytes(),
                        archive=archive)
    csv = tmp_path / "s.csv"
    r = vantrel("spectrum", str(source), "--csv", str(csv), "--fft", "1000")
    assert r.returncode == 0, r.stderr
    rows = np.loadtxt(csv, delimiter=",", skiprows=1)
    peak = rows[np.argmax(rows[:, 1])]
    assert peak[0] == pytest.approx(FC + offset_hz)
    assert peak[1] == pytest.approx(-6.02, abs=0.1)  # 0.5 full scale


# ---- archives that must not be read ---------------------------------------------

def tar_with(path: Path, members: list[tuple[str, bytes | str]], mode: str = "w") -> Path:
    """A tar of (name, bytes) regular members or (name, "->target") symlinks."""
    with tarfile.open(path, mode) as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if isinstance(content, str):
                info.type, info.linkname = tarfile.SYMTYPE, content[2:]
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return path


META = json.dumps({"global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": RATE},
                   "captures": [{"core:sample_start": 0}], "annotations": []}).encode()
DATA = b"\1\0\2\0" * 64


def truncated(path: Path) -> Path:
    tar_with(path, [("r/r.sigmf-meta", META), ("r/r.sigmf-data", DATA * 64)])
    path.write_bytes(path.read_bytes()[:4096])
    return path


HOSTILE_ARCHIVES = {
    "no such archive": (lambda d: d / "e_arch.sigmf", "e_arch.sigmf: no such file"),
    "not a tar file": (lambda d: (d / "t.sigmf").write_text("hello") and d / "t.sigmf",
                       "not a SigMF archive (not an uncompressed tar file"),
    "compressed": (lambda d: tar_with(d / "c.sigmf", [("r/r.sigmf-meta", META), ("r/r.sigmf-data", DATA)], "w:gz"),
                   "not an uncompressed tar file"),
    "data member a link": (lambda d: tar_with(d / "l.sigmf", [("r/r.sigmf-meta", META),
                                                              ("r/r.sigmf-data", "->/etc/passwd")]),
                           "r/r.sigmf-data: not a regular file in the archive"),
    "no data member": (lambda d: tar_with(d / "n.sigmf", [("r/r.sigmf-meta", META)]),
                       "r/r.sigmf-data: no such member in the archive"),
    "two recordings": (lambda d: tar_with(d / "2.sigmf", [("a/a.sigmf-meta", META), ("a/a.sigmf-data", DATA),
                                                          ("b/b.sigmf-meta", META), ("b/b.sigmf-data", DATA)]),
                       "holds 2 recordings (a/a.sigmf-meta, b/b.sigmf-meta)"),
    "cut short": (lambda d: truncated(d / "cut.sigmf"), "cut.sigmf"),
    "no metadata": (lambda d: tar_with(d / "m.sigmf", [("r/r.sigmf-data", DATA)]), "without a .sigmf-meta member"),
}


@pytest.mark.parametrize("command", ["play", "spectrum"])
@pytest.mark.parametrize("case", HOSTILE_ARCHIVES)
def test_a_bad_archive_is_refused_in_one_line(tmp_path, command, case):
    make, text = HOSTILE_ARCHIVES[case]
    path = make(tmp_path)
    args = ["nats://127.0.0.1:1/never", "--fast"] if command == "play" else ["--csv", str(tmp_path / "o.csv")]
    r = vantrel(command, str(path), *args)
    assert r.returncode == 2, r.stderr
    assert text in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1 and "Traceback" not in r.stderr


def test_archive_member_names_never_reach_the_filesystem(transport, tmp_path):
    # Names that extracting would write outside the folder: read in place,
    # they are only names.
    work = tmp_path / "work"
    work.mkdir()
    archive = tar_with(work / "evil.sigmf", [("../../escaped/r.sigmf-meta", META),
                                             ("../../escaped/r.sigmf-data", DATA)])
    out = work / "out"
    play_and_record(archive, transport.endpoint("evil"), out)
    assert Path(f"{out}.sigmf-data").read_bytes() == DATA
    assert sorted(p.name for p in tmp_path.rglob("*")) == sorted(
        ["work", "evil.sigmf", "out.sigmf-data", "out.sigmf-meta"])
