"""vantrel play and spectrum on recordings no tool of ours wrote: one line and
exit status 2 for what cannot be used, never a traceback, and a stream that
play opened always ends with end-of-stream."""

from __future__ import annotations

import json
import time
from pathlib import Path

import pytest

import vantrel
from clirun import vantrel as run_vantrel

SAMPLES = 1024  # ci16: 4 bytes each


def meta_text(rate: float | str = 1e6, capture: dict | None = None) -> str:
    capture = {"core:sample_start": 0, "core:frequency": 1e8, **(capture or {})}
    meta = {"global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": rate,
                       "core:extensions": [{"name": "vantrel", "version": "1.0.0", "optional": True}]},
            "captures": [capture], "annotations": []}
    return json.dumps(meta)


def make(base: Path, meta: str | bytes | None, data: bytes | None = b"\1\0" * 2 * SAMPLES) -> Path:
    meta_path = Path(f"{base}.sigmf-meta")
    if meta is None:
        meta_path.mkdir()
    elif isinstance(meta, bytes):
        meta_path.write_bytes(meta)
    else:
        meta_path.write_text(meta)
    data_path = Path(f"{base}.sigmf-data")
    if data is None:
        data_path.mkdir()
    else:
        data_path.write_bytes(data)
    return meta_path


# name -> (how to make it in a directory, (play's status, text), (spectrum's status, text))
HOSTILE = {
    "JSON nested deeply": (lambda d: make(d / "f", "[" * 100_000 + "]" * 100_000),
                           (2, "nested too deeply"), (2, "nested too deeply")),
    "metadata not UTF-8": (lambda d: make(d / "f", meta_text().replace("1.2.0", "1.2.\xff").encode("latin-1")),
                           (2, "not UTF-8"), (2, "not UTF-8")),
    "metadata a directory": (lambda d: make(d / "f", None), (2, "Is a directory"), (2, "Is a directory")),
    "data file a directory": (lambda d: make(d / "f", meta_text(), None),
                              (2, "sigmf-data: not a regular file"), (2, "sigmf-data: not a regular file")),
    "impossible core:datetime": (lambda d: make(d / "f", meta_text(capture={"core:datetime": "2020-13-45T25:61:00Z"})),
                                 (2, "captures/0/core:datetime: not an ISO 8601 time"),
                                 (2, "captures/0/core:datetime: not an ISO 8601 time")),
    "timestamp of 2^70 ns": (lambda d: make(d / "f", meta_text(capture={"vantrel:timestamp_ns": 2**70})),
                             (2, "captures/0/vantrel:timestamp_ns: 1180591620717411303424 is not"),
                             (2, "captures/0/vantrel:timestamp_ns: 1180591620717411303424 is not")),
    "timestamp of -5 ns": (lambda d: make(d / "f", meta_text(capture={"vantrel:timestamp_ns": -5})),
                           (2, "captures/0/vantrel:timestamp_ns: -5 is not"),
                           (2, "captures/0/vantrel:timestamp_ns: -5 is not")),
    "sample rate 1e-300": (lambda d: make(d / "f", meta_text(rate=1e-300)),
                           (2, "core:sample_rate 1e-300 Hz is too low"), (2, "core:sample_rate 1e-300 Hz is too low")),
    "bare NaN sample rate": (lambda d: make(d / "f", meta_text(rate="RATE").replace('"RATE"', "NaN")),
                             (2, "NaN is not a JSON number"), (2, "NaN is not a JSON number")),
    "bare Infinity frequency": (lambda d: make(d / "f", meta_text().replace("100000000.0", "-Infinity")),
                                (2, "-Infinity is not a JSON number"), (2, "-Infinity is not a JSON number")),
    # Valid SigMF whose times a stream cannot carry: only play refuses them.
    "time before 1970": (lambda d: make(d / "f", meta_text(capture={"core:datetime": "1955-11-05T14:00:00.000Z"})),
                         (2, "outside what a stream timestamp holds"), (0, None)),
    "times running past 2^64 ns": (lambda d: make(d / "f", meta_text(capture={"vantrel:timestamp_ns": 2**64 - 1000})),
                                   (2, "outside what a stream timestamp holds"), (0, None)),
}


def frames_on(endpoint: str, command: list[str]) -> tuple[object, list[str]]:
    """Run a command while a subscriber of the endpoint listens; the
    command's result and the kinds of frame it sent, in order."""
    kinds: list[str] = []
    with vantrel.Subscriber(endpoint) as sub:
        r = run_vantrel(*command, timeout_s=60)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                block = sub.recv(timeout_ms=200)
            except vantrel.StreamTimeout:
                continue
            kinds.append(block.kind)
            if block.kind == "eos":
                break
    return r, kinds


def check_one_line(r, status: int, text: str | None) -> None:
    assert r.returncode == status, r.stderr
    assert "Traceback" not in r.stderr
    if text is not None:
        assert text in r.stderr
        assert len(r.stderr.strip().splitlines()) == 1, r.stderr


@pytest.mark.parametrize("case", HOSTILE)
def test_play_a_hostile_recording(nats_server, stream_name, tmp_path, case):
    create, (status, text), _ = HOSTILE[case]
    meta = create(tmp_path)
    endpoint = nats_server.endpoint(stream_name)
    r, kinds = frames_on(endpoint, ["play", str(meta), endpoint, "--fast"])
    check_one_line(r, status, text)
    # Refused before the publisher opened: nothing at all went out.
    assert kinds == []


@pytest.mark.parametrize("case", HOSTILE)
def test_spectrum_of_a_hostile_recording(tmp_path, case):
    create, _, (status, text) = HOSTILE[case]
    meta = create(tmp_path)
    out = tmp_path / "out.csv"
    r = run_vantrel("spectrum", str(meta), "--csv", str(out), "--fft", "16", timeout_s=60)
    check_one_line(r, status, text)
    assert out.exists() == (status == 0)


def test_play_ends_the_stream_when_a_loop_runs_past_2_to_the_64_ns(nats_server, stream_name, tmp_path):
    # The first pass fits; the second runs out of 64-bit time part way.
    pass_ns = SAMPLES * 1000  # at 1 Msps
    meta = make(tmp_path / "f", meta_text(capture={"vantrel:timestamp_ns": 2**64 - pass_ns - pass_ns // 2}))
    endpoint = nats_server.endpoint(stream_name)
    r, kinds = frames_on(endpoint, ["play", str(meta), endpoint, "--fast", "--loop", "--block", "64"])
    check_one_line(r, 2, "pass 2 reaches times beyond 2^64-1 ns")
    # Each pass starts with the recording's metadata (a telemetry frame).
    assert kinds == (["telemetry"] + ["samples"] * (SAMPLES // 64) + ["telemetry"] + ["samples"] * (SAMPLES // 128)
                     + ["eos"])
    assert "(after 1536 samples)" in r.stderr
