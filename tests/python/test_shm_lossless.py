"""Lossless shm:// readers from Python and from the `vantrel` subcommands
(`shm://NAME?lossless`): a reader slower than the writer gets every block of
a ring it would otherwise be lapped in, and a stopped one holds the writer
at most VANTREL_SHM_STALL_MS, then hears of it once with the skipped blocks
counted."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import vantrel
from clirun import Background, env

RING_BYTES = 1 << 20          # about 20 blocks of 48 KiB: a fast writer laps it at once
BLOCK = 48 * 1024 // 4        # ci16 samples per block (48 KiB)
BLOCKS = 200


def block_samples(seq: int) -> np.ndarray:
    return np.full((BLOCK, 2), seq % 30000, dtype=np.int16)


@pytest.fixture
def ring(monkeypatch, stream_name):
    monkeypatch.setenv("VANTREL_SHM_BYTES", str(RING_BYTES))
    name = f"{stream_name}_{os.getpid()}"
    yield f"shm://{name}"
    for path in Path("/dev/shm").glob(f"vantrel.{name}.*"):
        path.unlink(missing_ok=True)


# A writer in a process of its own, sending BLOCKS blocks as fast as it can
# once its standard input says go, then the end of stream.
WRITER = textwrap.dedent("""
    import sys, numpy as np, vantrel
    endpoint, blocks, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with vantrel.Publisher(endpoint, "ci16") as pub:
        print("ready", flush=True)
        sys.stdin.readline()
        for seq in range(blocks):
            pub.send(np.full((n, 2), seq % 30000, dtype=np.int16), 1e6, 1e8)
        pub.send_eos()
        pub.drain()
""")


def start_writer(endpoint: str) -> subprocess.Popen:
    # A reader that must get every block is not to be cut because a loaded
    # machine (two cores, parallel tests) left it unscheduled past the
    # default bound; the tests of the bound set their own.
    writer_env = env()
    writer_env.setdefault("VANTREL_SHM_STALL_MS", "10000")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, endpoint, str(BLOCKS), str(BLOCK)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=writer_env)
    assert writer.stdout.readline().strip() == "ready"
    return writer


def test_slow_python_subscriber_gets_every_block(ring):
    writer = start_writer(ring)
    try:
        with vantrel.Subscriber(f"{ring}?lossless", timeout_ms=20000) as sub:
            writer.stdin.write("go\n")
            writer.stdin.flush()
            seqs = []
            for block in sub:
                np.testing.assert_array_equal(block.samples, block_samples(block.seq))
                seqs.append(block.seq)
                time.sleep(0.0005)  # slower than the writer
            assert seqs == list(range(BLOCKS))
            assert sub.dropped == 0
    finally:
        writer.stdin.close()
        assert writer.wait(30) == 0


# A reader that reads one block, stops itself, and after SIGCONT reports what
# its next receives gave.
STOPPED_READER = textwrap.dedent("""
    import json, os, signal, sys, vantrel
    with vantrel.Subscriber(sys.argv[1] + "?lossless", timeout_ms=10000) as sub:
        print("ready", flush=True)
        sub.recv()
        os.kill(os.getpid(), signal.SIGSTOP)
        try:
            sub.recv()
            first = "block"
        except vantrel.StreamError as e:
            first = e.status
        dropped = sub.dropped
        seqs = [sub.recv().seq for _ in range(2)]
        print(json.dumps({"first": first, "dropped": dropped, "seqs": seqs}), flush=True)
""")


def test_stopped_python_subscriber_holds_the_writer_only_the_stall_bound(ring, monkeypatch):
    stall_ms = 300
    monkeypatch.setenv("VANTREL_SHM_STALL_MS", str(stall_ms))
    with vantrel.Publisher(ring, "ci16") as pub:
        reader = subprocess.Popen([sys.executable, "-c", STOPPED_READER, ring],
                                  stdout=subprocess.PIPE, text=True, env=env())
        try:
            assert reader.stdout.readline().strip() == "ready"
            pub.send(block_samples(0), 1e6, 1e8)
            os.waitid(os.P_PID, reader.pid, os.WSTOPPED | os.WNOWAIT)
            slowest = total = 0.0
            started = time.monotonic()
            for seq in range(1, 101):  # five laps past the stopped reader
                t = time.monotonic()
                pub.send(block_samples(seq), 1e6, 1e8)
                slowest = max(slowest, time.monotonic() - t)
            total = time.monotonic() - started
            assert stall_ms / 1e3 - 0.02 <= slowest < stall_ms / 1e3 + 1.0
            assert total < 2 * stall_ms / 1e3 + 1.0, "the writer waited for the stopped reader again"
            reader.send_signal(signal.SIGCONT)
            report = json.loads(reader.stdout.readline())
            pub.send_eos()
        finally:
            reader.kill()
            reader.wait(30)
    assert report["first"] == -3  # DP_ERR_RECV, once
    assert report["dropped"] > 0
    assert report["seqs"][0] >= 1 and report["seqs"][1] > report["seqs"][0]


def test_record_subcommand_gets_every_block(ring, tmp_path):
    path = tmp_path / "rec"
    rec = Background("record", f"{ring}?lossless", str(path))
    writer = None
    try:
        rec.wait_for_stderr("recording")
        writer = start_writer(ring)
        writer.stdin.write("go\n")
        writer.stdin.close()
        rc, _, err = rec.finish()
    finally:
        rec.kill()
        if writer is not None:
            writer.wait(30)
    assert rc == 0, err  # a lost block would make it 1
    meta = json.loads(Path(f"{path}.sigmf-meta").read_text())
    assert meta["annotations"] == []
    data = np.fromfile(f"{path}.sigmf-data", dtype=np.int16).reshape(-1, BLOCK, 2)
    assert [int(b[0, 0]) for b in data] == list(range(BLOCKS))


def test_stopped_record_subcommand_holds_the_writer_only_the_stall_bound(ring, tmp_path, monkeypatch):
    stall_ms = 300
    monkeypatch.setenv("VANTREL_SHM_STALL_MS", str(stall_ms))
    path = tmp_path / "rec"
    with vantrel.Publisher(ring, "ci16") as pub:
        rec = Background("record", f"{ring}?lossless", str(path))
        try:
            rec.wait_for_stderr("recording")
            pub.send(block_samples(0), 1e6, 1e8)
            time.sleep(0.3)  # the recorder takes block 0
            os.kill(rec.proc.pid, signal.SIGSTOP)
            slowest = 0.0
            for seq in range(1, 101):  # five laps past the stopped recorder
                t = time.monotonic()
                pub.send(block_samples(seq), 1e6, 1e8)
                slowest = max(slowest, time.monotonic() - t)
            os.kill(rec.proc.pid, signal.SIGCONT)
            for seq in range(101, 104):
                pub.send(block_samples(seq), 1e6, 1e8)
            pub.send_eos()
            rc, _, err = rec.finish()
        finally:
            rec.kill()
    assert stall_ms / 1e3 - 0.02 <= slowest < stall_ms / 1e3 + 1.0
    assert rc == 1, err  # lost blocks make the exit status 1
    assert "went on without this reader" in err and "Traceback" not in err, err
    meta = json.loads(Path(f"{path}.sigmf-meta").read_text())
    assert sum(a["vantrel:lost_blocks"] for a in meta["annotations"]) > 0


# The other subcommands that read a stream take the endpoint as well: each
# starts on it (and is stopped with Ctrl-C), or, for spectrum, gives up on
# the silent stream after its timeout.
@pytest.mark.parametrize("args, started", [
    (["monitor", "{ep}?lossless"], "watching"),
    (["spectrum", "{ep}?lossless", "--out", "{tmp}/s.png", "--timeout", "1"], None),
    (["bridge", "{ep}?lossless", "{ep}_copy"], "forwarding"),
], ids=["monitor", "spectrum", "bridge"])
def test_subscribing_subcommands_take_the_lossless_endpoint(ring, tmp_path, args, started):
    cmd = [a.format(ep=ring, tmp=tmp_path) for a in args]
    proc = Background(*cmd)
    try:
        if started is not None:
            proc.wait_for_stderr(started)
            proc.interrupt()
        rc, _, err = proc.finish()
    finally:
        proc.kill()
    assert "unknown endpoint option" not in err and "Traceback" not in err, err
    assert rc in (0, 1, 130), err


def in_mapping_of(address: int, path: str) -> bool:
    for line in Path("/proc/self/maps").read_text().splitlines():
        if path in line:
            low, high = (int(x, 16) for x in line.split()[0].split("-"))
            if low <= address < high:
                return True
    return False


@pytest.mark.parametrize("options, views", [("?lossless", True), ("", False)],
                         ids=["lossless", "default"])
def test_held_samples_are_views_into_the_ring_that_outlive_the_subscriber(ring, monkeypatch,
                                                                           options, views):
    """A lossless reader's Block.samples point into the ring and keep their
    values while the writer laps the ring ten times after the subscriber is
    closed; a default reader's are copies."""
    monkeypatch.setenv("VANTREL_SHM_STALL_MS", "50")
    ring_path = "/dev/shm/vantrel." + ring.removeprefix("shm://") + ".samples"
    writer = start_writer(ring)
    try:
        with vantrel.Subscriber(f"{ring}{options}", timeout_ms=20000) as sub:
            writer.stdin.write("go\n")
            writer.stdin.flush()
            held = [next(sub), next(sub)]
        samples = [block.samples for block in held]
        seqs = [block.seq for block in held]
        assert not samples[0].flags.writeable
        assert [in_mapping_of(s.ctypes.data, ring_path) for s in samples] == [views, views]
    finally:
        writer.stdin.close()
        assert writer.wait(30) == 0
    if views:
        assert seqs == [0, 1]
    for seq, values in zip(seqs, samples):
        np.testing.assert_array_equal(values, block_samples(seq))
    del held, samples, values
    assert not Path(ring_path + ".lossless.0").exists()
