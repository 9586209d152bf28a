"""vantrel gen, record and play against a real server, with real SigMF files."""

from __future__ import annotations

import json
import math
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

from clirun import Background, publish_frames, validated, vantrel

RATE = 1_024_000.0
FC = 433.92e6


def read_meta(path: Path) -> dict:
    return json.loads(Path(f"{path}.sigmf-meta").read_text())


def start_record(endpoint: str, path: Path, *extra: str) -> Background:
    rec = Background("record", endpoint, str(path), *extra)
    rec.wait_for_stderr("recording")
    return rec


def record_stream(endpoint: str, path: Path, produce, *extra: str) -> tuple[int, str]:
    rec = start_record(endpoint, path, *extra)
    try:
        produce()
        rc, _, err = rec.finish()
    finally:
        rec.kill()
    return rc, err


def capture_fields(meta: dict) -> list[tuple]:
    return [(c["core:sample_start"], c["core:frequency"], c["core:datetime"], c["vantrel:timestamp_ns"])
            for c in meta["captures"]]


@pytest.mark.parametrize("wire_type, datatype", [("ci16", "ci16_le"), ("cf32", "cf32_le"), ("ci8", "ci8")])
def test_gen_record_play_record_round_trip(nats_server, stream_name, tmp_path, wire_type, datatype):
    first, second = tmp_path / "first", tmp_path / "second"
    ep_gen, ep_play = nats_server.endpoint(stream_name + "g"), nats_server.endpoint(stream_name + "p")
    duration = 0.3  # 307,200 samples: four whole blocks of 65,536 and a shorter last one
    before_ns = time.time_ns()

    def gen():
        r = vantrel("gen", ep_gen, "--type", wire_type, "--rate", f"{RATE:g}", "--fc", f"{FC:g}",
                    "--tone", "125k:-10", "--noise", "-50", "--duration", str(duration), "--fast")
        assert r.returncode == 0, r.stderr

    rc, err = record_stream(ep_gen, first, gen)
    assert rc == 0, err

    def play():
        # A different block size: the blocks on the wire differ, the samples do not.
        r = vantrel("play", f"{first}.sigmf-meta", ep_play, "--fast", "--block", "50000")
        assert r.returncode == 0, r.stderr

    rc, err = record_stream(ep_play, second, play)
    assert rc == 0, err

    data1 = Path(f"{first}.sigmf-data").read_bytes()
    data2 = Path(f"{second}.sigmf-data").read_bytes()
    sample_bytes = {"ci16": 4, "cf32": 8, "ci8": 2}[wire_type]
    assert len(data1) == math.floor(RATE * duration) * sample_bytes
    assert data1 == data2
    for path in (first, second):
        recording = validated(path)
        assert recording.sample_count == math.floor(RATE * duration)
        meta = read_meta(path)
        g = meta["global"]
        assert g["core:datatype"] == datatype
        assert g["core:sample_rate"] == RATE
        assert {"name": "vantrel", "version": "1.0.0", "optional": True} in g["core:extensions"]
        assert g["vantrel:sample_count"] == math.floor(RATE * duration)
        assert g["core:recorder"].startswith("vantrel record")
    meta1, meta2 = read_meta(first), read_meta(second)
    assert capture_fields(meta1) == capture_fields(meta2)
    (start, freq, when, ts), = capture_fields(meta1)
    assert (start, freq) == (0, FC)
    assert before_ns <= ts <= time.time_ns()
    assert when == sigmf_datetime(ts)


def sigmf_datetime(ns: int) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 1_000_000_000)) + f".{ns // 1000 % 1_000_000:06d}Z"


N = 1000            # samples per scripted block
T0 = 1_700_000_000_123_456_789
STEP = round(N * 1e9 / RATE)


def frames(blocks: list[tuple]) -> list[dict]:
    """(seq, block index in time, fc[, rate[, type]]) -> frame dicts."""
    out = []
    for item in blocks:
        seq, slot, fc = item[:3]
        rate = item[3] if len(item) > 3 else RATE
        stype = item[4] if len(item) > 4 else "ci16"
        out.append(dict(seq=seq, n=N, rate=rate, fc=fc, ts=T0 + round(slot * N * 1e9 / RATE), type=stype))
    return out


# Each case: the frames sent, the captures expected as (sample_start, frequency,
# block slot of its timestamp), the annotations as (sample_start, lost blocks).
STREAM_CASES = {
    "gap of two blocks": (
        [(0, 0, FC), (1, 1, FC), (4, 4, FC), (5, 5, FC)],
        [(0, FC, 0), (2 * N, FC, 4)], [(2 * N, 2)]),
    "centre frequency change": (
        [(0, 0, FC), (1, 1, FC), (2, 2, FC + 1e6), (3, 3, FC + 1e6)],
        [(0, FC, 0), (2 * N, FC + 1e6, 2)], []),
    "gap and then a frequency change": (
        [(10, 0, FC), (12, 2, FC), (13, 3, FC + 2e6), (14, 4, FC + 2e6)],
        [(0, FC, 0), (N, FC, 2), (2 * N, FC + 2e6, 3)], [(N, 1)]),
    "timestamp jump without lost blocks": (
        [(0, 0, FC), (1, 1, FC), (2, 50, FC)],
        [(0, FC, 0), (2 * N, FC, 50)], []),
}


@pytest.mark.parametrize("case", STREAM_CASES)
def test_captures_and_annotations_of_a_stream(nats_server, stream_name, tmp_path, case):
    blocks, want_captures, want_annotations = STREAM_CASES[case]
    path = tmp_path / "rec"
    sent = b""

    def produce():
        nonlocal sent
        sent = publish_frames(nats_server.url, stream_name, frames(blocks))

    rc, err = record_stream(nats_server.endpoint(stream_name), path, produce)
    assert rc == (1 if want_annotations else 0), err  # lost blocks make the exit status 1
    validated(path)
    meta = read_meta(path)
    got = [(c["core:sample_start"], c["core:frequency"], c["vantrel:timestamp_ns"]) for c in meta["captures"]]
    assert got == [(s, f, T0 + round(slot * N * 1e9 / RATE)) for s, f, slot in want_captures]
    assert [(a["core:sample_start"], a["vantrel:lost_blocks"]) for a in meta["annotations"]] == want_annotations
    for a in meta["annotations"]:
        assert f"{a['vantrel:lost_blocks']} block" in a["core:comment"]
    assert meta["global"]["vantrel:lost_blocks"] == sum(lost for _, lost in want_annotations)
    assert Path(f"{path}.sigmf-data").read_bytes() == sent

    # Played back and recorded again, every capture keeps its frequency and
    # time. The replay has no lost blocks to show where a capture starts, only
    # the time jumping, here by one block (under 1 ms): the exact rule keeps it.
    again = tmp_path / "again"
    ep2 = nats_server.endpoint(stream_name + "x")

    def play():
        r = vantrel("play", f"{path}.sigmf-meta", ep2, "--fast", "--block", "700")
        assert r.returncode == 0, r.stderr

    rc, err = record_stream(ep2, again, play, "--time-tolerance", "0")
    assert rc == 0, err
    assert capture_fields(read_meta(again)) == capture_fields(meta)
    assert Path(f"{again}.sigmf-data").read_bytes() == sent


@pytest.mark.parametrize("change, second, message", [
    ("sample rate", (2, 2, FC, 2 * RATE), "sample rate changed from 1024000 Hz to 2048000 Hz at sample 2000"),
    ("sample type", (2, 2, FC, RATE, "cf32"), "sample type changed from ci16 to cf32 at sample 2000"),
])
def test_a_change_the_recording_cannot_hold_ends_it(nats_server, stream_name, tmp_path, change, second, message):
    path = tmp_path / "rec"
    sent = b""

    def produce():
        nonlocal sent
        sent = publish_frames(nats_server.url, stream_name, frames([(0, 0, FC), (1, 1, FC), second]))

    rc, err = record_stream(nats_server.endpoint(stream_name), path, produce)
    assert rc == 1, err
    assert message in err
    assert "Traceback" not in err
    recording = validated(path)
    assert recording.sample_count == 2 * N
    assert Path(f"{path}.sigmf-data").read_bytes() == sent[: 2 * N * 4]


@pytest.mark.parametrize("option, value, want_bytes", [
    ("--max-bytes", "10003", 10000),       # never more than N bytes, cut at a whole sample
    ("--max-bytes", "4000", 4000),         # exactly the first block
])
def test_record_stops_at_max_bytes(nats_server, stream_name, tmp_path, option, value, want_bytes):
    path = tmp_path / "rec"
    sent = b""

    def produce():
        nonlocal sent
        sent = publish_frames(nats_server.url, stream_name, frames([(i, i, FC) for i in range(5)]), eos=False)

    rc, err = record_stream(nats_server.endpoint(stream_name), path, produce, option, value)
    assert rc == 0, err
    assert Path(f"{path}.sigmf-data").read_bytes() == sent[:want_bytes]
    assert validated(path).sample_count == want_bytes // 4
    assert read_meta(path)["global"]["vantrel:sample_count"] == want_bytes // 4


def test_record_stops_after_its_duration_while_the_stream_goes_on(nats_server, stream_name, tmp_path):
    ep = nats_server.endpoint(stream_name)
    path = tmp_path / "rec"
    rec = start_record(ep, path, "--duration", "1.5")
    gen = Background("gen", ep, "--rate", "200k", "--block", "10000")
    try:
        rc, _, err = rec.finish(timeout_s=20)
        assert rc == 0, err
        assert "duration reached" in err
        assert gen.proc.poll() is None  # the producer is still going
        n = validated(path).sample_count
        assert 0 < n <= 1.5 * 200_000 and n % 10_000 == 0
    finally:
        gen.interrupt()
        gen.finish()
        rec.kill()


def test_ctrl_c_during_record_leaves_complete_valid_files(nats_server, stream_name, tmp_path):
    ep = nats_server.endpoint(stream_name)
    path = tmp_path / "rec"
    rec = start_record(ep, path)
    gen = Background("gen", ep, "--rate", "500k", "--block", "5000", "--type", "cf32")
    data = Path(f"{path}.sigmf-data")
    try:
        deadline = time.monotonic() + 15
        while (not data.exists() or data.stat().st_size < 200_000) and time.monotonic() < deadline:
            time.sleep(0.05)
        rec.interrupt()
        rc, _, err = rec.finish()
        assert rc == 130, err
        assert "Traceback" not in err
        recording = validated(path)
        size = data.stat().st_size
        assert size >= 200_000 and size % 8 == 0
        assert recording.sample_count == size // 8
        assert read_meta(path)["global"]["vantrel:sample_count"] == size // 8
        # Every block that was written is whole: the generator's tone is continuous.
        x = np.fromfile(data, dtype=np.complex64)
        phase_step = np.angle(x[1:] * np.conj(x[:-1]))
        assert np.allclose(phase_step, 2 * np.pi * 500e3 / 8 / 500e3, atol=1e-3)
    finally:
        gen.interrupt()
        rc_gen, _, err_gen = gen.finish()
        rec.kill()
    # Ctrl-C ends the generator the same way: end-of-stream, drain, exit 130.
    assert rc_gen == 130, err_gen
    assert "end-of-stream" in err_gen


@pytest.fixture
def small_filesystem(tmp_path):
    """A 256 KiB tmpfs of our own, to be filled."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mnt)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs to fill (needs root): {r.stderr.strip()}")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_a_full_disk_ends_the_recording_with_files_that_say_what_was_kept(nats_server, stream_name,
                                                                          small_filesystem):
    path = small_filesystem / "rec"
    rc, err = record_stream(nats_server.endpoint(stream_name), path,
                            lambda: publish_frames(nats_server.url, stream_name,
                                                   frames([(i, i, FC) for i in range(150)])))
    assert rc == 1, err
    assert "No space left on device" in err
    assert "Traceback" not in err
    size = Path(f"{path}.sigmf-data").stat().st_size
    assert 0 < size < 150 * N * 4 and size % 4 == 0
    recording = validated(path)
    assert recording.sample_count == size // 4
    assert read_meta(path)["global"]["vantrel:sample_count"] == size // 4


def test_play_loop_repeats_the_recording_with_time_running_on(nats_server, stream_name, tmp_path):
    source, looped = tmp_path / "source", tmp_path / "looped"
    sent = b""

    def produce():
        nonlocal sent
        sent = publish_frames(nats_server.url, stream_name, frames([(i, i, FC) for i in range(3)]))

    rc, err = record_stream(nats_server.endpoint(stream_name), source, produce)
    assert rc == 0, err
    ep2 = nats_server.endpoint(stream_name + "loop")
    rec = start_record(ep2, looped, "--max-bytes", str(int(2.5 * len(sent))))
    play = Background("play", f"{source}.sigmf-meta", ep2, "--loop", "--speed", "20", "--block", "1000")
    try:
        rc, _, err = rec.finish()
        assert rc == 0, err
        play.interrupt()
        rc_play, _, err_play = play.finish()
    finally:
        play.kill()
        rec.kill()
    assert rc_play == 130, err_play
    assert Path(f"{looped}.sigmf-data").read_bytes() == (sent * 3)[: int(2.5 * len(sent))]
    # One capture: each pass's timestamps follow on from the one before.
    assert capture_fields(read_meta(looped)) == capture_fields(read_meta(source))
