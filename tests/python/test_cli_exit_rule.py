"""The one exit rule of every tool (each `vantrel` subcommand and the native
`vantrel-bridge`), and stop signals that end each of them as Ctrl-C does:
SIGINT, SIGTERM and SIGHUP give 130, 143 and 129 with files complete and
valid, end-of-stream sent, shared-memory objects removed and the summary
printed. Real processes, real signals, real servers."""

from __future__ import annotations

import glob
import json
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import vantrel
from clirun import COMMAND, Background, bridge_program, env, publish_frames, validated
from natsfixture import free_port

from vantrel import sigmf_io

RATE, FC = 200_000.0, 100e6


def run_tool(tool: str, *args: str, timeout_s: float = 60) -> subprocess.CompletedProcess:
    cmd = [bridge_program()] if tool == "vantrel-bridge" else [*COMMAND, tool]
    return subprocess.run([*cmd, *args], capture_output=True, text=True, timeout=timeout_s,
                          stdin=subprocess.DEVNULL, env=env())


def start(tool: str, *args: str) -> Background:
    return Background(*args, command=[bridge_program()]) if tool == "vantrel-bridge" else Background(tool, *args)


def make_recording(base: Path, n: int = 20_000) -> Path:
    with sigmf_io.Recording(base, "ci16", RATE, force=True, recorder="test") as rec:
        rec.add_capture(FC, time.time_ns())
        rec.write(np.arange(2 * n, dtype=np.int16).reshape(-1, 2))
    return Path(f"{base}.sigmf-meta")


def shm_objects(endpoint: str) -> list[str]:
    if not endpoint.startswith("shm://"):
        return []
    return glob.glob(f"/dev/shm/vantrel.{glob.escape(endpoint[len('shm://'):])}.*")


# ---- --help says the rule ------------------------------------------------------

TOOLS = ["gen", "play", "record", "monitor", "spectrum", "bridge", "vantrel-bridge", "web"]


@pytest.mark.parametrize("tool", TOOLS)
def test_help_states_the_exit_rule(tool):
    r = run_tool(tool, "--help")
    assert r.returncode == 0, r.stderr
    text = " ".join(r.stdout.lower().split())
    for words in ("exit status", "nothing was lost", "anything lost", "refused", "129/130/143",
                  "sighup/ctrl-c/sigterm"):
        assert words in text, (tool, words, r.stdout)


# ---- the rule, tool by tool ------------------------------------------------------

# How each tool is started on an endpoint {ep}; {rec} is a good recording,
# {out} an output path, {far} a second endpoint.
ARGS = {
    "gen": ["{ep}", "--rate", "100k", "--duration", "0.2", "--fast"],
    "play": ["{rec}", "{ep}", "--fast"],
    "record": ["{ep}", "{out}"],
    "monitor": ["{ep}", "--duration", "1"],
    "spectrum": ["{ep}", "--csv", "{out}.csv", "--timeout", "2"],
    "bridge": ["{ep}", "{far}", "--once"],
    "vantrel-bridge": ["--once", "{ep}", "{far}"],
    "web": ["{ep}", "--listen", "127.0.0.1:0"],
}

# Endpoints every transport refuses before any connection.
REFUSED = {
    "unknown option": "{base}?frobnicate",
    "name with a space": "{base} x",
}


def fill(args: list[str], **names: str) -> list[str]:
    return [a.format(**names) for a in args]


@pytest.mark.parametrize("case", REFUSED)
@pytest.mark.parametrize("tool", TOOLS)
def test_a_refused_endpoint_is_a_usage_error(transport, stream_name, tmp_path, tool, case):
    base = transport.endpoint(stream_name)
    refused = REFUSED[case].format(base=base)
    names = dict(ep=refused, far=transport.endpoint(stream_name + "_far"), out=str(tmp_path / "out"),
                 rec=str(make_recording(tmp_path / "rec")))
    r = run_tool(tool, *fill(ARGS[tool], **names), timeout_s=30)
    assert r.returncode == 2, r.stderr
    assert "Traceback" not in r.stderr
    assert not (tmp_path / "out.sigmf-data").exists()


@pytest.mark.parametrize("tool", TOOLS)
def test_a_server_that_cannot_be_reached_is_a_failure(tmp_path, tool):
    ep = f"nats://127.0.0.1:{free_port()}/radio"
    names = dict(ep=ep, far=ep + "_far", out=str(tmp_path / "out"), rec=str(make_recording(tmp_path / "rec")))
    r = run_tool(tool, *fill(ARGS[tool], **names), timeout_s=30)
    assert r.returncode == 1, r.stderr
    assert "Traceback" not in r.stderr


def scripted(seqs: list[int], n: int = 1000) -> list[dict]:
    t0 = time.time_ns()
    return [dict(seq=s, n=n, rate=RATE, fc=FC, ts=t0 + round(s * n * 1e9 / RATE), type="ci16") for s in seqs]


# The receiving tools over a stream that is whole and one with two blocks missing.
RECEIVERS = ["record", "monitor", "spectrum", "bridge", "vantrel-bridge"]
READY = {"record": "recording", "monitor": "watching", "spectrum": "reading", "bridge": "forwarding",
         "vantrel-bridge": "forwarding", "web": "serving"}
RECEIVER_ARGS = dict(ARGS, monitor=["{ep}"], spectrum=["{ep}", "--csv", "{out}.csv", "--fft", "64",
                                                       "--duration", "1"])


@pytest.mark.parametrize("seqs, want", [([0, 1, 2, 3], 0), ([0, 1, 4, 5], 1)], ids=["whole", "two lost"])
@pytest.mark.parametrize("tool", RECEIVERS)
def test_receivers_exit_1_exactly_when_blocks_were_lost(nats_server, stream_name, tmp_path, tool, seqs, want):
    ep = nats_server.endpoint(stream_name)
    names = dict(ep=ep, far=nats_server.endpoint(stream_name + "_far"), out=str(tmp_path / "out"))
    cmd = start(tool, *fill(RECEIVER_ARGS[tool], **names))
    try:
        cmd.wait_for_stderr(READY[tool])
        publish_frames(nats_server.url, stream_name, scripted(seqs))
        rc, _, err = cmd.finish()
    finally:
        cmd.kill()
    assert rc == want, err
    assert "Traceback" not in err
    if want:
        assert "2 blocks lost" in err
    if tool == "record":
        assert validated(tmp_path / "out").sample_count == 4000


# ---- stop signals ------------------------------------------------------------------

SIGNALS = [pytest.param(signal.SIGINT, 130, id="SIGINT"), pytest.param(signal.SIGTERM, 143, id="SIGTERM"),
           pytest.param(signal.SIGHUP, 129, id="SIGHUP")]
PRODUCERS = {"gen": ["gen", "{ep}", "--rate", "100k", "--block", "5000"],
             "play": ["play", "{rec}", "{ep}", "--loop", "--block", "5000"]}


def receive_until_eos(sub: vantrel.Subscriber, into: list) -> None:
    try:
        while True:
            block = sub.recv()
            into.append(block.kind)
            if block.kind == "eos":
                return
    except BaseException as error:  # noqa: BLE001 - the test reads it
        into.append(error)


@pytest.mark.parametrize("signo, status", SIGNALS)
@pytest.mark.parametrize("tool", list(PRODUCERS))
def test_a_stop_signal_ends_a_producer_with_end_of_stream(transport, stream_name, tmp_path, tool, signo, status):
    ep = transport.endpoint(stream_name)
    got: list = []
    with vantrel.Subscriber(ep, timeout_ms=20000) as sub:
        receiver = threading.Thread(target=receive_until_eos, args=(sub, got))
        receiver.start()
        producer = Background(*fill(PRODUCERS[tool], ep=ep, rec=str(make_recording(tmp_path / "rec"))))
        try:
            deadline = time.monotonic() + 15
            while got.count("samples") < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
            assert got.count("samples") >= 3, (got, "".join(producer.stderr_lines))
            producer.proc.send_signal(signo)
            rc, _, err = producer.finish(timeout_s=15)
        finally:
            producer.kill()
        receiver.join(20)
    assert rc == status, err
    assert "then end-of-stream" in err and "Traceback" not in err
    assert got[-1] == "eos", got
    assert shm_objects(ep) == []


@pytest.mark.parametrize("signo, status", SIGNALS)
def test_a_stop_signal_ends_a_recording_with_complete_files(transport, stream_name, tmp_path, signo, status):
    ep = transport.endpoint(stream_name)
    base = tmp_path / "rec"
    rec = Background("record", ep, str(base))
    rec.wait_for_stderr("recording")
    gen = Background("gen", ep, "--rate", "500k", "--block", "5000")
    data = Path(f"{base}.sigmf-data")
    try:
        deadline = time.monotonic() + 15
        while (not data.exists() or data.stat().st_size < 100_000) and time.monotonic() < deadline:
            time.sleep(0.02)
        rec.proc.send_signal(signo)
        rc, _, err = rec.finish(timeout_s=15)
    finally:
        gen.interrupt()
        gen.finish()
        rec.kill()
    assert rc == status, err
    assert "Traceback" not in err
    assert "stopped: interrupted" in err  # the summary
    size = data.stat().st_size
    assert size >= 100_000 and size % 4 == 0
    assert validated(base).sample_count == size // 4
    assert json.loads(Path(f"{base}.sigmf-meta").read_text())["global"]["vantrel:sample_count"] == size // 4
    assert shm_objects(ep) == []


# The receiving tools, each waiting on a stream that has sent one block.
WAITERS = {
    "monitor": (["{ep}"], "stopped: interrupted"),
    "spectrum": (["{ep}", "--csv", "{out}.csv", "--duration", "100"], "interrupted"),
    "bridge": (["{ep}", "{far}"], "stopped: interrupted"),
    "vantrel-bridge": (["{ep}", "{far}"], "stopped: interrupted"),
    "web": (["{ep}", "--listen", "127.0.0.1:0"], "interrupted"),
}


@pytest.mark.parametrize("signo, status", SIGNALS)
@pytest.mark.parametrize("tool", list(WAITERS))
def test_a_stop_signal_ends_a_receiver_cleanly(transport, stream_name, tmp_path, tool, signo, status):
    ep, far = transport.endpoint(stream_name), transport.endpoint(stream_name + "_far")
    args, summary = WAITERS[tool]
    cmd = start(tool, *fill(args, ep=ep, far=far, out=str(tmp_path / "out")))
    try:
        cmd.wait_for_stderr(READY[tool])
        with vantrel.Publisher(ep, "ci16") as pub:
            pub.send(np.ones((1000, 2), np.int16), RATE, FC)
            time.sleep(0.5)  # the block is through; the tool waits for the next
            cmd.proc.send_signal(signo)
            rc, _, err = cmd.finish(timeout_s=15)
    finally:
        cmd.kill()
    assert rc == status, err
    assert summary in err and "Traceback" not in err
    # A bridge onto shm:// removed the ring it wrote.
    assert shm_objects(far) == []


def test_nohup_keeps_sighup_ignored(nats_server, stream_name):
    """A command started with SIGHUP ignored (nohup) outlives a hang-up."""
    ep = nats_server.endpoint(stream_name)
    proc = subprocess.Popen(["nohup", *COMMAND, "monitor", ep, "--duration", "1.5"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
    try:
        time.sleep(0.8)
        proc.send_signal(signal.SIGHUP)
        _, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "stopped: duration reached" in err
