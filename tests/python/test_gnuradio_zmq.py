"""`vantrel bridge` with a ZeroMQ end against real GNU Radio flowgraphs
(gr-zeromq, headless, under Debian's python3), and the door's refusals."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import vantrel
from clirun import Background, publish_frames, vantrel as run_vantrel
import grflows
from natsfixture import free_port

GR_MISSING = grflows.gnuradio_missing()
needs_gr = pytest.mark.skipif(GR_MISSING is not None, reason=GR_MISSING or "")


def native_bridge() -> list[str] | None:
    """vantrel-bridge of this build, if it was built with libzmq."""
    path = os.environ.get("DP_BRIDGE_PROGRAM") or os.path.join(
        os.path.dirname(os.environ.get("DP_LIBRARY", "")), "tools", "bridge", "vantrel-bridge")
    if not os.access(path, os.X_OK):
        return None
    r = subprocess.run([path, "--help"], capture_output=True, text=True)
    return [path] if "zmq+tcp" in r.stdout else None


NATIVE = native_bridge()
# The same door twice: `vantrel bridge` and the native vantrel-bridge.
BRIDGES = [pytest.param(None, id="python"),
           pytest.param(NATIVE, id="native", marks=pytest.mark.skipif(
               NATIVE is None, reason="no vantrel-bridge with libzmq in this build (DP_LIBRARY's tools/bridge)"))]


def bridge_args(command: list[str] | None, *args: str) -> tuple[tuple[str, ...], list[str] | None]:
    return (("bridge", *args) if command is None else args), command


@contextlib.contextmanager
def zmq_publisher(port: int):
    """A ZeroMQ PUB socket bound on the loopback port, closed at the end."""
    import zmq

    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    try:
        pub.bind(f"tcp://127.0.0.1:{port}")
        yield pub
    finally:
        pub.close(0)
        ctx.term()


def receive_all(sub: vantrel.Subscriber, items: int, timeout_s: float = 30) -> list[tuple]:
    """(timestamp_ns, rate, freq, samples) per block until `items` samples came."""
    got, n = [], 0
    deadline = time.monotonic() + timeout_s
    while n < items:
        assert time.monotonic() < deadline, f"only {n} of {items} items arrived"
        try:
            b = sub.recv(timeout_ms=500)
        except vantrel.StreamTimeout:
            continue
        if b.kind != "samples":
            continue
        got.append((b.timestamp_ns, b.sample_rate, b.center_freq, np.array(b.samples)))
        n += b.num_samples
    return got


# Tags the flowgraph adds: time and rate at the start, a retune in the middle
# of a work call (not on a message boundary), a second time tag later.
GR_TAGS = [(0, "rx_time", [1_700_000_000, 0.25]), (0, "rx_rate", 1e6), (0, "rx_freq", 100e6),
           (5_001, "rx_freq", 101.5e6), (12_003, "rx_time", [1_700_000_100, 0.5])]
N_ITEMS = 20_000


@needs_gr
@pytest.mark.parametrize("bridge_cmd", BRIDGES)
# batch= gathers waiting messages into larger blocks: the tags must still
# start blocks where they stand, with the same timestamps. A striped
# destination (both ends ?stripes=4) spreads the blocks over four
# connections: they must come back whole and in order.
@pytest.mark.parametrize("where, pattern, batch, stripes", [
    ("tcp", "pub", 1, 0), ("tcp", "push", 1, 0), ("ipc", "pub", 1, 0), ("tcp", "pub", 65536, 0),
    ("tcp", "pub", 1, 4)])
def test_gnuradio_into_vantrel_byte_exact_with_tags(nats_server, stream_name, tmp_path, where, pattern, batch,
                                                    stripes, bridge_cmd):
    addr = f"tcp://127.0.0.1:{free_port()}" if where == "tcp" else f"ipc://{tmp_path}/gr.sock"
    tags_file = tmp_path / "tags.json"
    tags_file.write_text(json.dumps(GR_TAGS))
    sent_file = tmp_path / "sent.cf32"
    fg = grflows.start("zmq-pub", addr, str(sent_file), str(N_ITEMS), str(tags_file), pattern)
    dst = nats_server.endpoint(stream_name) + (f"?stripes={stripes}" if stripes else "")
    opts = ("&pattern=push" if pattern == "push" else "") + (f"&batch={batch}" if batch > 1 else "")
    bridge = None
    try:
        grflows.wait_ready(fg)  # its sink is bound
        with vantrel.Subscriber(dst) as sub:
            args, command = bridge_args(bridge_cmd, f"zmq+{addr}?type=cf32&tags&rate=2M{opts}", dst)
            bridge = Background(*args, command=command)
            bridge.wait_for_stderr("ZeroMQ connected")
            time.sleep(0.3)  # the subscription follows the handshake
            grflows.go(fg)
            blocks = receive_all(sub, N_ITEMS)
            bridge.interrupt()
            rc, _, err = bridge.finish()
            assert fg.wait(timeout=30) == 0, fg.stderr.read()
    finally:
        if bridge:
            bridge.kill()
        fg.kill()
    assert rc == 130, err
    got = np.concatenate([b[3] for b in blocks])
    assert got.tobytes() == sent_file.read_bytes()
    # Block boundaries at the tags, each block's header from them.
    starts = np.cumsum([0] + [len(b[3]) for b in blocks])[:-1]
    retune = list(starts).index(5_001)
    assert {b[2] for b in blocks[:retune]} == {100e6} and {b[2] for b in blocks[retune:]} == {101.5e6}
    assert {b[1] for b in blocks} == {1e6}  # the tag, not the endpoint's rate=2M
    t0 = 1_700_000_000 * 10**9 + 250_000_000
    t1 = 1_700_000_100 * 10**9 + 500_000_000
    for start, b in zip(starts, blocks):
        expected = t0 + start * 1000 if start < 12_003 else t1 + (start - 12_003) * 1000
        assert b[0] == expected, (start, b[0], expected)
    assert 12_003 in list(starts)
    assert "0 items lost" in err


SEQ_GAP_FRAMES = [dict(seq=s, n=1000, rate=250e3, fc=433.9e6, ts=5_000_000_000 + s * 4_000_000, type="cf32")
                  for s in (0, 1, 2, 5, 6)] + \
                 [dict(seq=7, n=1000, rate=250e3, fc=434.2e6, ts=5_000_000_000 + 7 * 4_000_000, type="cf32")]


@needs_gr
@pytest.mark.parametrize("bridge_cmd", BRIDGES)
def test_vantrel_into_gnuradio_byte_exact_with_tags(nats_server, stream_name, tmp_path, bridge_cmd):
    port = free_port()
    src = nats_server.endpoint(stream_name)
    out, tags_out = tmp_path / "got.cf32", tmp_path / "tags.jsonl"
    total = sum(f["n"] for f in SEQ_GAP_FRAMES)
    args, command = bridge_args(bridge_cmd, src, f"zmq+tcp://127.0.0.1:{port}?type=cf32&tags", "--once")
    bridge = Background(*args, command=command)
    fg = None
    try:
        bridge.wait_for_stderr("waiting for a ZeroMQ subscriber")
        fg = grflows.start("zmq-sub", f"tcp://127.0.0.1:{port}", str(out), str(total), str(tags_out))
        grflows.wait_ready(fg)
        bridge.wait_for_stderr("forwarding")  # it heard the subscription, then opened the stream
        sent = publish_frames(nats_server.url, stream_name, SEQ_GAP_FRAMES)
        rc, _, err = bridge.finish()
        assert rc == 0, err
        assert fg.wait(timeout=30) == 0, fg.stderr.read()
    finally:
        bridge.kill()
        if fg:
            fg.kill()
    assert rc == 0, err
    assert out.read_bytes() == sent
    tags = [tuple(json.loads(line)) for line in tags_out.read_text().splitlines()]
    by_key = {}
    for at, key, value in tags:
        by_key.setdefault(key, []).append((at, value))
    # rx_time at the start and after the sequence gap (2 -> 5), at the next item.
    assert [at for at, _ in by_key["rx_time"]] == [0, 3000]
    secs, frac = by_key["rx_time"][1][1]
    assert secs * 10**9 + round(frac * 1e9) == 5_000_000_000 + 5 * 4_000_000
    assert by_key["rx_rate"] == [(0, 250e3)]
    assert by_key["rx_freq"] == [(0, 433.9e6), (5000, 434.2e6)]


@pytest.mark.parametrize("bridge_cmd", BRIDGES)
def test_item_size_mismatch_is_refused_with_what_was_expected(nats_server, stream_name, bridge_cmd):
    """Only a size that does not divide shows: 12 bytes are no whole gr_complex items."""
    port = free_port()
    dst = nats_server.endpoint(stream_name)
    with zmq_publisher(port) as pub:
        args, command = bridge_args(bridge_cmd, f"zmq+tcp://127.0.0.1:{port}?type=cf32", dst)
        bridge = Background(*args, command=command)
        try:
            bridge.wait_for_stderr("ZeroMQ connected")
            time.sleep(0.3)
            pub.send(b"\0" * 12)
            line = bridge.wait_for_stderr("refused")
            bridge.interrupt()
            rc, _, err = bridge.finish()
        finally:
            bridge.kill()
    assert "12 bytes is not a whole number of cf32 items; expected gr_complex (itemsize 8)" in line
    assert rc == 130, err


@pytest.mark.parametrize("bridge_cmd", BRIDGES)
def test_offset_gaps_count_lost_items(nats_server, stream_name, bridge_cmd):
    """Messages dropped at a high-water mark show as a jump of the offset."""
    from vantrel.cli import zmq_door

    port = free_port()
    dst = nats_server.endpoint(stream_name)
    items = np.arange(200, dtype=np.float32).view(np.complex64)
    with zmq_publisher(port) as pub:
        args, command = bridge_args(bridge_cmd, f"zmq+tcp://127.0.0.1:{port}?type=cf32&tags&rate=1M", dst)
        bridge = Background(*args, command=command)
        try:
            with vantrel.Subscriber(dst) as sub:
                bridge.wait_for_stderr("ZeroMQ connected")
                time.sleep(0.3)
                for offset in (0, 100, 400):  # 200 items (two messages) never sent
                    pub.send(zmq_door.encode_header(offset, []) + items.tobytes())
                bridge.wait_for_stderr("200 items lost before offset 400")
                blocks = receive_all(sub, 300)
            bridge.interrupt()
            rc, _, err = bridge.finish()
        finally:
            bridge.kill()
    assert rc == 130, err
    # Time follows the offset, so the loss shows in the timestamps too.
    assert blocks[2][0] - blocks[0][0] == 400 * 1000
    assert "200 items lost" in err.splitlines()[-2]


def run_bridge(command: list[str] | None, *args: str) -> subprocess.CompletedProcess:
    """`vantrel bridge` (command None) or the native program, to its end."""
    if command is None:
        return run_vantrel("bridge", *args)
    return subprocess.run([*command, *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


# (SRC, DST, the reason both faces give); {busy} is a loopback port in use.
BAD_ENDPOINTS = [
    ("zmq+tcp://127.0.0.1:5555?type=ci32", "shm://x", "type=ci32 cannot cross ZeroMQ (known: cf32, ci16, ci8)"),
    ("zmq+tcp://127.0.0.1:5555?colour=red", "shm://x", "unknown option 'colour'"),
    ("zmq+tcp://127.0.0.1:5555?bind&connect", "shm://x", "both bind and connect"),
    ("zmq+tcp://127.0.0.1:5555?pattern=req", "shm://x", "pattern=req is not pub or push"),
    ("zmq+tcp://127.0.0.1:5555?rate=fast", "shm://x", "not a number: 'fast'"),
    ("zmq+tcp://127.0.0.1:5555?rate=-1", "shm://x", "rate must not be negative"),
    ("zmq+tcp://127.0.0.1:5555?hwm=0", "shm://x", "must be a whole number of at least 1: '0'"),
    ("zmq+tcp://127.0.0.1:5555?batch=1.5", "shm://x", "must be a whole number of at least 1: '1.5'"),
    ("zmq+tcp://?type=cf32", "shm://x", "no address in 'zmq+tcp://?type=cf32'"),
    ("zmq+tcp://127.0.0.1?type=cf32", "shm://x", "cannot connect tcp://127.0.0.1: Invalid argument"),
    ("shm://x", "zmq+tcp://127.0.0.1:{busy}?type=cf32", "cannot bind tcp://127.0.0.1:{busy}: Address already in use"),
    ("zmq+tcp://127.0.0.1:5555", "zmq+tcp://127.0.0.1:5556", "one end must be a vantrel stream"),
]


@pytest.mark.parametrize("bridge_cmd", BRIDGES)
@pytest.mark.parametrize("src, dst, reason", BAD_ENDPOINTS)
def test_bad_zmq_endpoints_are_usage_errors(src, dst, reason, bridge_cmd):
    """Refused before anything runs: exit 2 and one line with the reason."""
    import socket

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = str(busy.getsockname()[1])
        r = run_bridge(bridge_cmd, src.replace("{busy}", port), dst.replace("{busy}", port))
    assert r.returncode == 2, r.stderr
    assert reason.replace("{busy}", port) in r.stderr and len(r.stderr.strip().splitlines()) == 1, r.stderr


@pytest.mark.parametrize("bridge_cmd", BRIDGES)
def test_a_stream_of_another_type_is_refused_for_integer_items(nats_server, stream_name, bridge_cmd):
    src = nats_server.endpoint(stream_name)
    port = free_port()
    import zmq
    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(f"tcp://127.0.0.1:{port}")
    args, command = bridge_args(bridge_cmd, src, f"zmq+tcp://127.0.0.1:{port}?type=ci8")
    bridge = Background(*args, command=command)
    try:
        bridge.wait_for_stderr("forwarding")
        publish_frames(nats_server.url, stream_name, [dict(seq=0, n=10, rate=1e6, fc=0, ts=1, type="ci16")])
        rc, _, err = bridge.finish()
    finally:
        bridge.kill()
        sub.close(0)
        ctx.term()
    assert rc == 1
    assert "the stream carries ci16 blocks but the endpoint sends type=ci8 items" in err


# Each door, and each face that offers it: (face, args from endpoint and port, a line it says once running).
STOPPABLE = [
    pytest.param(None, lambda ep, port: (f"zmq+tcp://127.0.0.1:{port}?type=cf32", ep), "ZeroMQ connected",
                 id="python-from-zmq"),
    pytest.param(None, lambda ep, port: (ep, f"zmq+tcp://127.0.0.1:{port}?type=cf32"), "waiting for a ZeroMQ",
                 id="python-to-zmq"),
    pytest.param(NATIVE, lambda ep, port: (f"zmq+tcp://127.0.0.1:{port}?type=cf32", ep), "ZeroMQ connected",
                 id="native-from-zmq", marks=BRIDGES[1].marks),
    pytest.param(NATIVE, lambda ep, port: (ep, f"zmq+tcp://127.0.0.1:{port}?type=cf32"), "waiting for a ZeroMQ",
                 id="native-to-zmq", marks=BRIDGES[1].marks),
    pytest.param("serve", lambda ep, port: (f"rtltcp://127.0.0.1:{port}", ep), "serving", id="python-serve"),
]


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
@pytest.mark.parametrize("face, args, running", STOPPABLE)
def test_termination_signals_end_cleanly(nats_server, stream_name, face, args, running, signo):
    port = free_port()
    # A source's handshake needs a publisher to connect to.
    with zmq_publisher(port) if running == "ZeroMQ connected" else contextlib.nullcontext():
        argv = args(nats_server.endpoint(stream_name), port)
        if face == "serve":
            p = Background("serve", *argv)
        else:
            p = Background(*bridge_args(face, *argv)[0], command=face)
        try:
            p.wait_for_stderr(running)
            time.sleep(0.2)
            p.proc.send_signal(signo)
            rc, _, err = p.finish()
        finally:
            p.kill()
    # The one exit rule: 128 + the signal, the end as clean as on Ctrl-C.
    assert rc == 128 + signo and "interrupted" in err and "Traceback" not in err, err
    if face != "serve":  # the bridge's closing figures
        assert "items lost" in err and "messages refused" in err, err
