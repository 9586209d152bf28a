"""vantrel record against what producers really send: headers SigMF cannot
hold, blocks stamped with the clock at send time, exact stamps at high rates
far from 1970, and a recorder killed outright."""

from __future__ import annotations

import json
import math
import signal
import time
import warnings
from fractions import Fraction
from pathlib import Path

import pytest
from sigmf import validate as sigmf_validate

import dplib
import vantrel
from blocks import make_samples
from clirun import Background, validated
from transports import FrameWriter

RATE, FC = 1_024_000.0, 433.92e6
N = 1000                                  # samples per scripted block
T0 = 1_700_000_000_123_456_789
STEP = round(N * 1e9 / RATE)              # ns per block


def strict_json(path: Path) -> dict:
    """The metadata as a JSON reader that follows the standard sees it (no NaN, no Infinity)."""
    def refuse(name: str) -> None:
        raise AssertionError(f"{path} holds {name}, which is not JSON")

    return json.loads(Path(path).read_text(), parse_constant=refuse)


def payload(seq: int) -> bytes:
    return make_samples("ci16", N, seed=seq).tobytes()


def record_frames(endpoint: str, path: Path, frames: list[tuple], *extra: str) -> tuple[int, str, dict[int, bytes]]:
    """Record while a producer sends (seq, timestamp, rate, fc) frames of N
    ci16 samples and then end-of-stream; returns (exit status, stderr,
    payload by seq). The producer stays open until record has finished."""
    rec = Background("record", endpoint, str(path), *extra)
    rec.wait_for_stderr("recording")
    sent: dict[int, bytes] = {}
    try:
        with FrameWriter(endpoint) as writer:
            for seq, ts, rate, fc in frames:
                sent[seq] = payload(seq)
                writer.send(dplib.DP_SAMPLE_CI16, dplib.DP_KIND_SAMPLES, seq, ts, rate, fc, N, sent[seq])
            writer.send_eos()
            rc, _, err = rec.finish()
    finally:
        rec.kill()
    return rc, err, sent


# ---- headers SigMF cannot hold -------------------------------------------------

BAD_HEADERS = {
    "rate 0": (0.0, FC),
    "negative rate": (-RATE, FC),
    "infinite rate": (math.inf, FC),
    "NaN rate": (math.nan, FC),
    "rate above 1e12": (2e12, FC),
    "infinite centre frequency": (RATE, math.inf),
    "minus infinite centre frequency": (RATE, -math.inf),
    "NaN centre frequency": (RATE, math.nan),
    "centre frequency 1e30": (RATE, 1e30),
}

# Where the odd block comes among four: (its seq, the seqs kept, captures as
# (sample_start, seq whose time it has), annotations as (sample_start, lost)).
POSITIONS = {
    "first block": (0, [1, 2, 3], [(0, 1)], []),
    "middle block": (1, [0, 2, 3], [(0, 0), (N, 2)], [(N, 1)]),
}


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("bad", BAD_HEADERS)
def test_a_block_sigmf_cannot_hold_is_refused_as_a_gap(transport, stream_name, tmp_path, bad, position):
    bad_rate, bad_fc = BAD_HEADERS[bad]
    bad_seq, kept, want_captures, want_annotations = POSITIONS[position]
    frames = [(seq, T0 + seq * STEP, *((bad_rate, bad_fc) if seq == bad_seq else (RATE, FC))) for seq in range(4)]
    path = tmp_path / "rec"
    rc, err, sent = record_frames(transport.endpoint(stream_name), path, frames)

    # Not the end of the recording (a rate change would be), and no traceback;
    # a refused block is a loss, so the exit status says so (the one rule).
    assert rc == 1, err
    assert "Traceback" not in err and "stopped: end-of-stream" in err
    warnings_ = [line for line in err.splitlines() if "refused" in line and "warning" in line]
    assert len(warnings_) == 1 and f"block {bad_seq} refused" in warnings_[0], err
    assert "1 gaps" in err and "1 block refused" in err
    assert Path(f"{path}.sigmf-data").read_bytes() == b"".join(sent[seq] for seq in kept)
    meta = strict_json(Path(f"{path}.sigmf-meta"))
    assert validated(path).sample_count == len(kept) * N
    assert meta["global"]["core:sample_rate"] == RATE
    assert meta["global"]["vantrel:sample_count"] == len(kept) * N
    assert [(c["core:sample_start"], c["core:frequency"], c["vantrel:timestamp_ns"]) for c in meta["captures"]] == \
        [(start, FC, T0 + seq * STEP) for start, seq in want_captures]
    assert [(a["core:sample_start"], a["vantrel:lost_blocks"]) for a in meta["annotations"]] == want_annotations
    for a in meta["annotations"]:
        assert "refused" in a["core:comment"]


@pytest.mark.parametrize("bad", ["NaN rate", "rate 0", "centre frequency 1e30"])
def test_a_stream_of_nothing_but_refused_blocks_writes_no_files(transport, stream_name, tmp_path, bad):
    bad_rate, bad_fc = BAD_HEADERS[bad]
    path = tmp_path / "rec"
    rc, err, _ = record_frames(transport.endpoint(stream_name), path,
                               [(seq, T0 + seq * STEP, bad_rate, bad_fc) for seq in range(3)])
    assert rc == 1, err  # every block refused: all lost
    assert "Traceback" not in err
    assert "nothing recorded (end-of-stream, 3 blocks refused)" in err
    assert len([line for line in err.splitlines() if "warning" in line]) == 1, err
    assert not Path(f"{path}.sigmf-data").exists() and not Path(f"{path}.sigmf-meta").exists()


# ---- timestamps ---------------------------------------------------------------

def paced_producer(endpoint: str, blocks: int, block: int, rate: float) -> None:
    """A read loop as most SDR programs have: a block every block/rate
    seconds, never a timestamp of its own (the library stamps each block
    with the clock when it is sent)."""
    samples = make_samples("ci16", block)
    with vantrel.Publisher(endpoint, "ci16") as pub:
        start = time.monotonic()
        for k in range(blocks):
            pub.send(samples, rate, FC)
            delay = start + (k + 1) * block / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        pub.send_eos()
        pub.drain(5000)


# (record's options, whether the captures are one, or many, for 12 blocks)
PACED_CASES = {
    "default tolerance": ([], "one"),
    "a tolerance of seconds": (["--time-tolerance", "5"], "one"),
    "the exact rule": (["--time-tolerance", "0"], "many"),
}


@pytest.mark.parametrize("case", PACED_CASES)
def test_a_producer_stamped_at_send_time_gives_one_capture(transport, stream_name, tmp_path, case):
    extra, want = PACED_CASES[case]
    endpoint, path = transport.endpoint(stream_name), tmp_path / "rec"
    blocks, block, rate = 12, 102_400, 1_024_000.0  # 100 ms blocks: far above a sleep's jitter
    rec = Background("record", endpoint, str(path), *extra)
    rec.wait_for_stderr("recording")
    try:
        paced_producer(endpoint, blocks, block, rate)
        rc, _, err = rec.finish()
    finally:
        rec.kill()
    assert rc == 0, err
    assert validated(path).sample_count == blocks * block
    captures = strict_json(Path(f"{path}.sigmf-meta"))["captures"]
    if want == "one":
        assert len(captures) == 1, captures
        assert "1 capture," in err
    else:
        assert len(captures) > blocks // 2, captures


def exact_stamp(t0: int, sample: int, rate: float) -> int:
    return t0 + round(Fraction(sample * 1_000_000_000) / Fraction(rate))


# Rates claimed by blocks of N samples stamped exactly, this century (where a
# float's step is 256 ns, more than one sample at either rate).
@pytest.mark.parametrize("extra", [[], ["--time-tolerance", "0"]], ids=["default", "exact rule"])
@pytest.mark.parametrize("rate", [61.44e6, 250e6])
def test_exactly_stamped_fast_streams_stay_one_capture(transport, stream_name, tmp_path, rate, extra):
    t0 = 1_800_000_000_000_000_123
    frames = [(seq, exact_stamp(t0, seq * N, rate), rate, FC) for seq in range(60)]
    path = tmp_path / "rec"
    rc, err, sent = record_frames(transport.endpoint(stream_name), path, frames, *extra)
    assert rc == 0, err
    captures = strict_json(Path(f"{path}.sigmf-meta"))["captures"]
    assert [(c["core:sample_start"], c["vantrel:timestamp_ns"]) for c in captures] == [(0, t0)]
    assert validated(path).sample_count == 60 * N
    # One sample late by two is still a new capture under the exact rule.
    if extra:
        late = frames[:30] + [(seq, ts + round(2e9 / rate), r, fc) for seq, ts, r, fc in frames[30:]]
        rc, err, _ = record_frames(transport.endpoint(stream_name + "late"), tmp_path / "late", late, *extra)
        assert rc == 0, err
        captures = strict_json(tmp_path / "late.sigmf-meta")["captures"]
        assert [c["core:sample_start"] for c in captures] == [0, 30 * N]


# ---- a recorder killed outright -------------------------------------------------

@pytest.mark.parametrize("wire_type, sample_bytes", [("ci16", 4), ("cf32", 8)])
def test_after_sigkill_the_metadata_counts_what_the_data_file_held(transport, stream_name, tmp_path,
                                                                   wire_type, sample_bytes):
    endpoint, path = transport.endpoint(stream_name), tmp_path / "rec"
    rate, block = 200_000, 10_000
    data = Path(f"{path}.sigmf-data")
    rec = Background("record", endpoint, str(path))
    rec.wait_for_stderr("recording")
    gen = Background("gen", endpoint, "--type", wire_type, "--rate", str(rate), "--block", str(block))
    try:
        deadline = time.monotonic() + 20
        while (not data.exists() or data.stat().st_size < 3 * rate * sample_bytes) and time.monotonic() < deadline:
            time.sleep(0.05)
        rec.proc.send_signal(signal.SIGKILL)
        rec.proc.wait(timeout=10)
    finally:
        gen.interrupt()
        gen.finish()
        rec.kill()
    on_disk = data.stat().st_size // sample_bytes
    assert on_disk >= 3 * rate
    meta = strict_json(Path(f"{path}.sigmf-meta"))
    count = meta["global"]["vantrel:sample_count"]
    # Rewritten about once a second: never more than the file held, and not far behind it.
    assert 0 < count <= on_disk
    assert on_disk - count <= 2.5 * rate, (count, on_disk)
    assert count % block == 0
    assert [c["core:sample_start"] for c in meta["captures"]] == [0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sigmf_validate.validate(meta)


MS = 1_000_000
# Each block's timestamp off the exact schedule, in ns; the capture starts
# expected (in blocks) with the default tolerance and with the exact rule.
SCHEDULE_CASES = {
    "one late block": ([0, 0, 0, 5 * MS, 0, 0], [0], [0, 3, 4]),
    "one early block": ([0, 0, -5 * MS, 0, 0], [0], [0, 2, 3]),
    "a jump that stays": ([0, 0, 0, 5 * MS, 5 * MS, 5 * MS], [0, 3], [0, 3]),
    "a jump at the last block": ([0, 0, 0, 5 * MS], [0, 3], [0, 3]),
    "two jumps in a row": ([0, 0, 5 * MS, 10 * MS, 10 * MS], [0, 3], [0, 2, 3]),
    "a stall and a burst to catch up": ([0, 0, 6 * MS, 4 * MS, 2 * MS, 0, 0], [0], [0, 2, 3, 4, 5]),
    "a jump kept to for many blocks": ([0, 0, 0] + [5 * MS] * 12, [0, 3], [0, 3]),
    "within the default tolerance": ([0, 300_000, -400_000, 900_000, 0], [0], [0, 1, 2, 3, 4]),
}


@pytest.mark.parametrize("rule", ["default", "exact rule"])
@pytest.mark.parametrize("case", SCHEDULE_CASES)
def test_a_capture_starts_where_the_time_really_jumps(transport, stream_name, tmp_path, case, rule):
    offsets, want_default, want_exact = SCHEDULE_CASES[case]
    frames = [(seq, T0 + seq * STEP + off, RATE, FC) for seq, off in enumerate(offsets)]
    extra = [] if rule == "default" else ["--time-tolerance", "0"]
    path = tmp_path / "rec"
    rc, err, sent = record_frames(transport.endpoint(stream_name), path, frames, *extra)
    assert rc == 0, err
    want = want_default if rule == "default" else want_exact
    meta = strict_json(Path(f"{path}.sigmf-meta"))
    assert [(c["core:sample_start"], c["vantrel:timestamp_ns"]) for c in meta["captures"]] == \
        [(k * N, frames[k][1]) for k in want]
    assert validated(path).sample_count == len(offsets) * N
    assert Path(f"{path}.sigmf-data").read_bytes() == b"".join(sent[seq] for seq in range(len(offsets)))
