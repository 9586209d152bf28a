"""vantrel spectrum on a generated tone, from the live stream and from its recording."""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np
import pytest

from clirun import Background, vantrel

RATE = 1_024_000.0    # with --fft 1024 a bin is 1 kHz wide: +125 kHz is a bin centre
FFT = 1024
FC = 100e6
OFFSET = 125e3


def read_csv(path: Path) -> tuple[np.ndarray, np.ndarray]:
    lines = path.read_text().splitlines()
    assert lines[0] == "frequency_hz,power_dbfs"
    table = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    return table[:, 0], table[:, 1]


def png_size(path: Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    assert data[12:16] == b"IHDR"
    width, height = struct.unpack(">II", data[16:24])
    assert data[-8:-4] == b"IEND"
    return width, height


def check_spectrum(csv: Path, png: Path, power_dbfs: float) -> None:
    freqs, db = read_csv(csv)
    assert len(freqs) == FFT
    assert np.all(np.diff(freqs) > 0)
    assert freqs[0] == pytest.approx(FC - RATE / 2)
    assert freqs[-1] == pytest.approx(FC + RATE / 2 - RATE / FFT)
    peak = int(np.argmax(db))
    assert abs(freqs[peak] - (FC + OFFSET)) <= RATE / FFT
    assert db[peak] == pytest.approx(power_dbfs, abs=0.5)
    # Away from the tone only the noise floor remains.
    far = np.abs(freqs - (FC + OFFSET)) > 20 * RATE / FFT
    assert db[far].max() < power_dbfs - 30
    width, height = png_size(png)
    assert width >= 600 and height >= 400


@pytest.mark.parametrize("wire_type, power_dbfs", [("ci16", -20.0), ("cf32", -6.0), ("ci8", -10.0)])
def test_spectrum_of_a_tone_live_and_recorded(nats_server, stream_name, tmp_path, wire_type, power_dbfs):
    ep = nats_server.endpoint(stream_name)
    live = Background("spectrum", ep, "--out", str(tmp_path / "live.png"), "--csv", str(tmp_path / "live.csv"),
                      "--fft", str(FFT), "--duration", "0.5")
    live.wait_for_stderr("reading")
    rec = Background("record", ep, str(tmp_path / "rec"))
    rec.wait_for_stderr("recording")
    try:
        gen = vantrel("gen", ep, "--type", wire_type, "--rate", f"{RATE:g}", "--fc", f"{FC:g}",
                      "--tone", f"{OFFSET:g}:{power_dbfs:g}", "--noise", "-70", "--duration", "0.6", "--fast")
        assert gen.returncode == 0, gen.stderr
        rc, _, err = live.finish()
        assert rc == 0, err
        rc, _, err = rec.finish()
        assert rc == 0, err
    finally:
        live.kill()
        rec.kill()
    check_spectrum(tmp_path / "live.csv", tmp_path / "live.png", power_dbfs)

    r = vantrel("spectrum", str(tmp_path / "rec.sigmf-meta"), "--out", str(tmp_path / "file.png"),
                "--csv", str(tmp_path / "file.csv"), "--fft", str(FFT), "--duration", "0.5")
    assert r.returncode == 0, r.stderr
    check_spectrum(tmp_path / "file.csv", tmp_path / "file.png", power_dbfs)
    # The same samples give the same spectrum, whichever way they came.
    assert read_csv(tmp_path / "file.csv")[1] == pytest.approx(read_csv(tmp_path / "live.csv")[1], abs=0.01)


def test_stream_that_sends_nothing_is_named_without_its_password(nats_server, stream_name, tmp_path):
    """The server takes any user info, having no authorization of its own."""
    host = nats_server.url.removeprefix("nats://")
    r = vantrel("spectrum", f"nats://user:s3cret@{host}/{stream_name}", "--csv", str(tmp_path / "out.csv"),
                "--timeout", "0.5")
    assert r.returncode == 1, r.stderr
    assert f"no sample block from nats://***@{host}/{stream_name} within 0.5 s" in r.stderr
    assert "s3cret" not in r.stderr + r.stdout


@pytest.mark.parametrize("bad_rate, bad_fc", [(float("nan"), FC), (0.0, FC), (RATE, float("inf")), (2e12, FC)],
                         ids=["NaN rate", "rate 0", "infinite frequency", "rate above 1e12"])
def test_stream_blocks_with_impossible_headers_are_passed_over(nats_server, stream_name, tmp_path, bad_rate, bad_fc):
    import dplib
    from transports import FrameWriter

    ep = nats_server.endpoint(stream_name)
    csv = tmp_path / "out.csv"
    live = Background("spectrum", ep, "--csv", str(csv), "--fft", str(FFT), "--duration", "0.01")
    live.wait_for_stderr("reading")
    n = 1000
    tone = np.exp(2j * np.pi * OFFSET / RATE * np.arange(12 * n)) * 0.1
    iq = np.round(np.stack([tone.real, tone.imag], axis=1) * 32767).astype(np.int16)
    try:
        with FrameWriter(ep) as writer:
            for seq in range(14):
                rate, fc = (bad_rate, bad_fc) if seq < 2 else (RATE, FC)
                data = iq[(seq - 2) * n:(seq - 1) * n].tobytes() if seq >= 2 else iq[:n].tobytes()
                writer.send(dplib.DP_SAMPLE_CI16, dplib.DP_KIND_SAMPLES, seq, 0, rate, fc, n, data)
            writer.send_eos()
            rc, _, err = live.finish()
    finally:
        live.kill()
    assert rc == 1, err  # blocks passed over are skipped: the one exit rule
    assert "Traceback" not in err
    assert len([line for line in err.splitlines() if "warning: block 0 passed over" in line]) == 1, err
    freqs, db = read_csv(csv)
    assert np.all(np.isfinite(freqs)) and np.all(np.isfinite(db))
    assert freqs[0] == pytest.approx(FC - RATE / 2)
    assert abs(freqs[int(np.argmax(db))] - (FC + OFFSET)) <= RATE / FFT


def test_a_duration_beyond_a_floats_range_takes_the_whole_recording(tmp_path):
    import json

    meta = {"global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": 1e12},
            "captures": [{"core:sample_start": 0, "core:frequency": FC}], "annotations": []}
    (tmp_path / "r.sigmf-meta").write_text(json.dumps(meta))
    (tmp_path / "r.sigmf-data").write_bytes(b"\1\0\0\0" * 4096)
    r = vantrel("spectrum", str(tmp_path / "r.sigmf-meta"), "--csv", str(tmp_path / "o.csv"), "--fft", "16",
                "--duration", "1e300")
    assert r.returncode == 0, r.stderr
    assert "511 segments of 16" in r.stderr
