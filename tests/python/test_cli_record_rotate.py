"""record --rotate-bytes / --rotate-seconds over nats:// and shm://: a series of
complete, valid recordings that together hold the whole stream, each one's
first capture at the exact time and frequency of its first sample."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

from clirun import record_while, validated, vantrel

RATE, FC = 1_000_000.0, 100e6
N = 10_000
T0_NS = 1_714_564_800_000_000_000
RETUNE = 3100  # the source's second capture: 1 MHz up, 1 s later


def source(tmp_path: Path) -> Path:
    from sigmf import SigMFFile

    data = tmp_path / "src.sigmf-data"
    np.arange(2 * N, dtype=np.int16).tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={"core:datatype": "ci16_le", "core:sample_rate": RATE,
                                                       "core:author": "a tester"})
    meta.add_capture(0, {"core:frequency": FC, "vantrel:timestamp_ns": T0_NS})
    meta.add_capture(RETUNE, {"core:frequency": FC + 1e6, "vantrel:timestamp_ns": T0_NS + 10**9})
    meta.add_annotation(RETUNE + 50, 10, {"core:label": "after the retune"})
    meta.set_global_field("core:extensions", [{"name": "vantrel", "version": "1.0.0", "optional": True}])
    meta.tofile(str(tmp_path / "src"))
    return tmp_path / "src.sigmf-meta"


def time_of(sample: int) -> tuple[float, int]:
    """(frequency, timestamp) of a source sample, as play stamps it."""
    if sample < RETUNE:
        return FC, T0_NS + round(sample * 1e9 / RATE)
    return FC + 1e6, T0_NS + 10**9 + round((sample - RETUNE) * 1e9 / RATE)


def record_series(transport, tmp_path: Path, *options: str) -> tuple[int, str, list[Path]]:
    endpoint = transport.endpoint("rot")
    out = tmp_path / "series"

    def play() -> None:
        r = vantrel("play", str(source(tmp_path)), endpoint, "--fast", "--block", "700")
        assert r.returncode == 0, r.stderr

    rc, err = record_while(endpoint, out, play, "--annotate", "every file", *options)
    return rc, err, sorted(tmp_path.glob("series-*.sigmf-meta"))


@pytest.mark.parametrize("options, file_samples", [
    (["--rotate-bytes", "9001"], [2250] * 4 + [1000]),           # whole samples under the limit
    (["--rotate-seconds", "0.003"], [3000] * 3 + [1000]),
    (["--rotate-seconds", "0.003", "--rotate-bytes", "8000"], [2000] * 5),   # whichever comes first
    (["--rotate-bytes", "16k", "--max-bytes", "22000"], [4000, 1500]),       # --max-bytes over the series
])
def test_rotation_keeps_every_sample_in_valid_files(transport, tmp_path, options, file_samples):
    rc, err, metas = record_series(transport, tmp_path, *options)
    assert rc == 0, err
    assert [m.name for m in metas] == [f"series-{i:04d}.sigmf-meta" for i in range(len(file_samples))]
    whole = (tmp_path / "src.sigmf-data").read_bytes()
    data = b"".join(Path(str(m).replace("-meta", "-data")).read_bytes() for m in metas)
    assert data == whole[: 4 * sum(file_samples)]
    carried = transport.name == "nats"  # the metadata's carry is promised on nats:// only
    first = 0
    for meta_path, count in zip(metas, file_samples):
        recording = validated(str(meta_path)[: -len(".sigmf-meta")])
        assert recording.sample_count == count
        meta = json.loads(meta_path.read_text())
        assert meta["global"].get("core:author") == "a tester" or not carried
        cap = meta["captures"][0]
        assert (cap["core:frequency"], cap["vantrel:timestamp_ns"]) == time_of(first)
        if first < RETUNE < first + count:  # the retune inside this file starts its second capture
            assert meta["captures"][1]["core:sample_start"] == RETUNE - first
        labels = {a["core:label"]: (a["core:sample_start"], a["core:sample_count"]) for a in meta["annotations"]}
        assert labels["every file"] == (0, count)
        if carried and first <= RETUNE + 50 < first + count:
            assert labels["after the retune"] == (RETUNE + 50 - first, 10)
        first += count
    assert f"{len(file_samples)} files series-0000.sigmf-data to" in err


@pytest.mark.parametrize("options, text", [
    (["--rotate-bytes", "8"], "--rotate-bytes 8 is less than one sample"),
    (["--rotate-seconds", "0"], "must be greater than 0"),
])
def test_rotation_options_refused(tmp_path, options, text):
    r = vantrel("record", "nats://127.0.0.1:1/x", str(tmp_path / "s"), *options)
    assert r.returncode == 2 and text in r.stderr, r.stderr


def test_rotation_refuses_to_replace_the_first_file(tmp_path):
    (tmp_path / "s-0000.sigmf-meta").write_text("{}")
    r = vantrel("record", "nats://127.0.0.1:1/x", str(tmp_path / "s"), "--rotate-seconds", "1")
    assert r.returncode == 2 and "s-0000.sigmf-meta exists (use --force" in r.stderr, r.stderr
