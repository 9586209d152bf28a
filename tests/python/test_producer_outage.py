"""Producers through a server outage: the server stops for about 2 s and comes
back on the same port under `vantrel gen`, `vantrel play` and a Python
Publisher. Each keeps running, counts the sends that failed, and the counts
are exact: every block it tried to send was received by a subscriber that
reconnected by itself, reported lost, or was on its way to the server when
the server went (what TCP had taken then is gone without anybody knowing).

Sequence numbers tell those apart: a failed send still takes its number, so
the blocks reported lost are one run of missing numbers right before the
reconnection, after the blocks the reconnect buffer kept; blocks lost on
the wire are a run at the very start of the outage. Core NATS delivers to
whoever is subscribed when the server gets a message, so the test holds the
producer (SIGSTOP) while the server comes back, until the subscriber has its
subscription again: what is checked is the producer's accounting, not the
race between two reconnects."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from clirun import COMMAND, bridge_program, env
from natsfixture import NatsServer

import vantrel

HERE = Path(__file__).resolve().parent
BLOCK = 4096          # ci16 samples per block: 16 KiB
RATE = 200_000.0      # samples/s: about 49 blocks/s
OUTAGE_S = 2.0


class Counter:
    """A subscriber on its own thread counting data blocks until the end of stream."""

    def __init__(self, endpoint: str):
        self.sub = vantrel.Subscriber(endpoint)
        self.blocks = 0
        self.seqs: set[int] = set()
        self.eos = threading.Event()
        self.errors: list[str] = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self.eos.is_set():
            try:
                block = self.sub.recv(timeout_ms=200)
            except vantrel.StreamTimeout:
                continue
            except vantrel.StreamError as error:
                self.errors.append(str(error))
                continue
            if block.kind == "eos":
                self.eos.set()
            else:
                self.blocks += 1
                self.seqs.add(block.seq)

    def close(self) -> None:
        self.eos.set()
        self._thread.join(timeout=5)
        self.sub.close()


def wait_for(condition, timeout_s: float, what: str) -> None:
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def write_recording(base: Path, blocks: int) -> Path:
    """A ci16 SigMF recording of that many blocks."""
    samples = np.zeros((blocks * BLOCK, 2), dtype="<i2")
    samples[:, 0] = np.arange(blocks * BLOCK) % 30000
    base.with_suffix(".sigmf-data").write_bytes(samples.tobytes())
    meta = {"global": {"core:datatype": "ci16_le", "core:sample_rate": RATE, "core:version": "1.0.0"},
            "captures": [{"core:sample_start": 0, "core:frequency": 100e6}], "annotations": []}
    path = base.with_suffix(".sigmf-meta")
    path.write_text(json.dumps(meta))
    return path


def gen_command(endpoint: str, tmp: Path) -> list[str]:
    return [*COMMAND, "gen", endpoint, "--type", "ci16", "--rate", str(RATE), "--block", str(BLOCK),
            "--duration", "7"]


def play_command(endpoint: str, tmp: Path) -> list[str]:
    meta = write_recording(tmp / "rec", 340)
    return [*COMMAND, "play", str(meta), endpoint, "--block", str(BLOCK)]


def python_command(endpoint: str, tmp: Path) -> list[str]:
    # The library's default buffer (8 MiB) would hold the whole outage: a
    # Python producer sizes its own through the environment, as the commands
    # do from their block size.
    os.environ["VANTREL_RECONNECT_BUFFER_BYTES"] = str(4 * (BLOCK * 4 + 64 + 100))
    return [sys.executable, str(HERE / "outage_publisher.py"), endpoint, "340", str(RATE / BLOCK)]


def command_counts(err: str) -> tuple[int, int]:
    """(attempted, failed) from what the producer says at the end."""
    m = re.search(r"(\d+) of (\d+) blocks lost", err)
    if m:
        return int(m.group(2)), int(m.group(1))
    m = re.search(r"attempted=(\d+) failed=(\d+) publisher.failed=(\d+)", err)
    assert m, err
    # The library's count is the one the caller kept, end of stream aside.
    assert int(m.group(3)) == int(m.group(2)), err
    return int(m.group(1)), int(m.group(2))


def runs_of(numbers: list[int]) -> list[list[int]]:
    """The numbers (sorted) as runs of consecutive ones."""
    runs: list[list[int]] = []
    for n in numbers:
        if runs and runs[-1][-1] == n - 1:
            runs[-1].append(n)
        else:
            runs.append([n])
    return runs


def restart(server: NatsServer, producer: subprocess.Popen, counter: Counter) -> None:
    """The outage: the server goes for OUTAGE_S and comes back; the producer
    is held from just before its return until the counter's subscriber has
    reconnected and its subscription is in place on the server."""
    server.stop()
    time.sleep(OUTAGE_S)
    producer.send_signal(signal.SIGSTOP)
    server.start()
    wait_for(lambda: counter.sub.connected, 10, "the subscriber to reconnect")
    time.sleep(0.5)
    producer.send_signal(signal.SIGCONT)


PRODUCERS = {"gen": gen_command, "play": play_command, "python_publisher": python_command}


@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_a_producer_rides_through_a_restart_and_counts_every_lost_block(producer, tmp_path):
    server = NatsServer().start()
    name = f"outage_{producer}_{os.getpid()}"
    endpoint = server.endpoint(name)
    counter = Counter(endpoint)
    with pytest.MonkeyPatch.context() as patch:
        patch.delenv("VANTREL_RECONNECT_BUFFER_BYTES", raising=False)
        command = PRODUCERS[producer](endpoint, tmp_path)
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=env())
    try:
        wait_for(lambda: counter.blocks >= 20, 15, "the first blocks")
        restart(server, proc, counter)
        _, err = proc.communicate(timeout=60)
        wait_for(counter.eos.is_set, 10, "the end of stream")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            proc.kill()
            proc.wait()
        counter.close()
        server.cleanup()
    # It went on through the outage; for the tools, the blocks they lost make
    # the exit 1 (the one exit rule); the Python script just ends.
    assert proc.returncode == (0 if producer == "python_publisher" else 1), err
    attempted, failed = command_counts(err)
    assert failed > 0, err
    runs = runs_of(sorted(set(range(attempted)) - counter.seqs))
    assert runs, err
    # The failed sends, and nothing else, right before the reconnection.
    reported = runs[-1]
    assert len(reported) == failed, (err, runs)
    assert max(counter.seqs) > reported[-1], (err, runs)
    # At most one other run: the blocks on the wire when the server went,
    # followed by those the reconnect buffer kept and sent afterwards.
    assert len(runs) <= 2, (err, runs)
    on_the_wire = len(runs[0]) if len(runs) == 2 else 0
    assert on_the_wire <= 20, (err, runs)
    kept = [seq for seq in counter.seqs if seq < reported[0] and (len(runs) < 2 or seq > runs[0][-1])]
    assert kept, (err, runs)
    assert attempted == len(counter.seqs) + failed + on_the_wire, (err, runs)
    assert "Traceback" not in err
    if producer != "python_publisher":
        assert "sends fail, blocks are lost until the server is back" in err
        assert "sending again;" in err


BRIDGES = {"bridge": lambda: [*COMMAND, "bridge"], "vantrel_bridge": lambda: [bridge_program()]}


@pytest.mark.parametrize("bridge", list(BRIDGES))
def test_a_bridge_rides_through_a_restart_of_its_destination(bridge, tmp_path):
    source, destination = NatsServer().start(), NatsServer().start()
    name = f"outage_{bridge}_{os.getpid()}"
    counter = Counter(destination.endpoint(name))
    proc = subprocess.Popen([*BRIDGES[bridge](), source.endpoint(name), destination.endpoint(name), "--once"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env())
    gen = None
    try:
        time.sleep(1.0)  # the bridge's subscription is in place
        gen = subprocess.Popen(gen_command(source.endpoint(name), tmp_path), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env())
        wait_for(lambda: counter.blocks >= 20, 15, "the first blocks")
        restart(destination, proc, counter)
        _, err_gen = gen.communicate(timeout=60)
        _, err = proc.communicate(timeout=60)
        wait_for(counter.eos.is_set, 10, "the end of stream")
    finally:
        for p in (proc, gen):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait()
        counter.close()
        source.cleanup()
        destination.cleanup()
    assert proc.returncode == 1, err  # the bridge lost frames: the one exit rule
    attempted, failed_at_source = command_counts(err_gen)
    assert failed_at_source == 0, err_gen
    m = re.search(r"(\d+) (?:blocks )?lost \(their sends failed\)", err)
    assert m, err
    lost = int(m.group(1))
    assert lost > 0, err
    runs = runs_of(sorted(set(range(attempted)) - counter.seqs))
    assert runs and len(runs[-1]) == lost, (err, runs)
    assert len(runs) <= 2 and (len(runs) < 2 or len(runs[0]) <= 20), (err, runs)
    on_the_wire = len(runs[0]) if len(runs) == 2 else 0
    assert attempted == len(counter.seqs) + lost + on_the_wire, (err, runs)
