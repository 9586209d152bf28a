"""GNU Radio -> bridge -> vantrel subscriber, against GNU Radio -> a pyzmq
subscriber of the same messages, in the same run.

    .venv/bin/python bench/cli/bench_gnuradio.py [--items N] [--reps R] [--native PATH] [--json OUT]

A headless flowgraph under Debian's python3 (a repeating vector source, head,
zeromq.pub_sink with pass_tags) publishes N gr_complex items as fast as it
can. Two subscribers join its PUB socket before it starts, each in a process
of its own so that neither waits for the other's interpreter: a bridge
(`vantrel bridge`, or the native vantrel-bridge with --native) with a
vantrel subscriber counting its stream, and a pyzmq SUB that reads each
message's tag header and counts. Each case (bridge face x transport x
batch=) runs R times, the cases interleaved. The striped cases (--stripes,
default 2, 4, 8) send the bridge's stream over N NATS connections
(`nats://…/NAME?stripes=N` at both ends); the counter checks that every block
came in sequence order and counts the sequence gaps, and each bridge must end
with 143 on SIGTERM. A figure is items received per second from the
stream's first message (the pyzmq peer's first, or the vantrel subscriber's
if earlier) to the subscriber's last, with the share of the items it received
(PUB drops at the high-water mark for a subscriber that falls behind); the
ratio is the bridge's figure over the pyzmq peer's of the same
run. A benchmark, not a test: it prints the figures and never fails on them.

    bench_gnuradio.py --count zmq ADDR N        (a counting subscriber; one JSON line)
    bench_gnuradio.py --count vantrel ENDPOINT N
"""

from __future__ import annotations

import argparse
import collections
import json
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

import grflows  # noqa: E402
from natsfixture import NatsServer, free_port  # noqa: E402

# How long a counter waits for the next message before it takes the stream as ended.
IDLE_S = 3.0
# The flowgraph's rate tag is absent: the endpoint names one (any will do; nothing is paced).
RATE = "rate=61.44M"
# batch= for the gathering cases: 512 KiB of gr_complex, a whole NATS message.
BATCH_ITEMS = 65536


def count_zmq(addr: str, items: int) -> dict:
    import zmq

    from vantrel.cli import zmq_door

    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.setsockopt(zmq.RCVHWM, 1000)
    monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    sub.connect(addr)
    monitor.recv_multipart()
    print("ready", flush=True)
    got, first, last = 0, 0.0, 0.0
    while sub.poll(int(IDLE_S * 1000)):
        msg = sub.recv(copy=False).buffer
        offset, _, start = zmq_door.decode_header(msg)
        n = (len(msg) - start) // 8
        last = time.monotonic()
        first = first or last
        got += n
        if offset + n >= items:
            break
    sub.disable_monitor()
    monitor.close(0)
    sub.close(0)
    ctx.term()
    return dict(items=got, seconds=last - first, first=first, last=last)


def count_vantrel(endpoint: str, items: int) -> dict:
    import vantrel

    got, first, last = 0, 0.0, 0.0
    # A striped stream is reordered by the subscriber: a block out of order or
    # a sequence jump here is a fault of the stream, whatever the figure.
    prev_seq, gaps, disorder = None, 0, 0
    with vantrel.Subscriber(endpoint) as sub:
        print("ready", flush=True)
        while got < items:
            try:
                block = sub.recv(timeout_ms=int(IDLE_S * 1000) if got else 60_000)
            except vantrel.StreamTimeout:
                break
            if block.kind == "eos":
                break
            if block.kind != "samples":
                continue
            last = time.monotonic()
            first = first or last
            got += block.num_samples
            if prev_seq is not None:
                if block.seq <= prev_seq:
                    disorder += 1
                else:
                    gaps += block.seq - prev_seq - 1
            prev_seq = block.seq
        stripes = sub.stripes
    return dict(items=got, seconds=last - first, first=first, last=last, gaps=gaps, disorder=disorder,
                stripes=stripes)


class Counter:
    """This script's --count in a process of its own; `result()` is its JSON."""

    def __init__(self, kind: str, where: str, items: int):
        self.proc = subprocess.Popen([sys.executable, __file__, "--count", kind, where, str(items)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"the {kind} counter did not start: {line!r}")

    def result(self) -> dict:
        out, _ = self.proc.communicate(timeout=300)
        return json.loads(out.strip().splitlines()[-1])


def endpoint(server: NatsServer, transport: str, rep: int) -> str:
    """transport: "shm", "nats" or "nats?stripes=N"."""
    if transport == "shm":
        return f"shm://grbench{rep}_{time.time_ns()}"
    _, _, query = transport.partition("?")
    ep = server.endpoint(f"grbench{rep}")
    return f"{ep}?{query}" if query else ep


def one_run(server: NatsServer, items: int, face: list[str], transport: str, batch: int, rep: int) -> dict:
    addr = f"tcp://127.0.0.1:{free_port()}"
    fg = grflows.start("zmq-pub-fast", addr, str(items))
    grflows.wait_ready(fg)
    ep = endpoint(server, transport, rep)
    stream = Counter("vantrel", ep, items)
    bridge = subprocess.Popen([*face, f"zmq+{addr}?type=cf32&tags&{RATE}&batch={batch}", ep], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert bridge.stderr is not None
    for line in bridge.stderr:
        if "ZeroMQ connected" in line:
            break
    else:
        raise RuntimeError(f"{face} did not connect")
    tail: collections.deque[str] = collections.deque(maxlen=5)  # the last words, shown if the exit is wrong
    reader = threading.Thread(target=lambda: tail.extend(bridge.stderr), daemon=True)  # keeps the pipe empty
    reader.start()
    peer = Counter("zmq", addr, items)
    time.sleep(0.3)  # the bridge's subscription follows its handshake
    grflows.go(fg)
    ours, theirs = stream.result(), peer.result()
    # Both from the stream's first message (time.monotonic is one clock for
    # every process here): a striped subscriber holds its first frames up to
    # reorder_ms for earlier ones on other stripes, then hands them out at
    # once, so its own first-to-last span would time a burst, not the stream.
    if ours["items"] and theirs["items"]:
        ours["seconds"] = ours["last"] - min(ours["first"], theirs["first"])
    bridge.terminate()
    status = bridge.wait(30)
    reader.join(5)
    fg.wait(60)
    # SIGTERM is an ordinary stop, 128 + 15: anything else is a fault of the bridge.
    if status != 143:
        print(f"bench_gnuradio: {face[-1]} to {ep} exited {status}: {''.join(tail)}", file=sys.stderr)
    bad = ours.get("gaps", 0) or ours.get("disorder", 0)
    if bad:
        print(f"bench_gnuradio: {face[-1]} to {ep}: {ours}", file=sys.stderr)
    return dict(ours=ours, peer=theirs, status=status)


def rate_msps(r: dict) -> float:
    return r["items"] / r["seconds"] / 1e6 if r["seconds"] > 0 else 0.0


def spread(values: list[float], unit: str = " Msps") -> str:
    return f"{statistics.median(values):.1f}{unit} ({min(values):.1f}–{max(values):.1f})"


def report_row(face: str, transport: str, batch: int, reps: list[dict], items: int) -> dict:
    """One line of docs/benchmarks.md: medians and ranges over the repetitions."""
    ours, peer = [rate_msps(r["ours"]) for r in reps], [rate_msps(r["peer"]) for r in reps]
    ratios = [o / p for o, p in zip(ours, peer) if p > 0] or [0.0]
    share = statistics.median(r["ours"]["items"] / items for r in reps)
    peer_share = statistics.median(r["peer"]["items"] / items for r in reps)
    # Through a NATS server one connection sets the pace (0.5-0.8 GB/s at
    # best on this kind of host, less on a shared one): said beside the target.
    target = ">= 0.9" if transport == "shm" else (
        ">= 0.9 (bound by the NATS server's pace)" if transport == "nats" else ">= 0.9")
    gaps = sum(r["ours"].get("gaps", 0) for r in reps)
    disorder = sum(r["ours"].get("disorder", 0) for r in reps)
    statuses = sorted({r.get("status") for r in reps} - {143})
    where = transport.replace("?", "://…?") if "?" in transport else f"{transport}://"
    checks = f"; {gaps} blocks lost, {disorder} out of order" + (f", bridge exit {statuses}" if statuses else "")
    return dict(label=f"{face}, to {where}, batch={batch} ({len(reps)} runs of {items:,} gr_complex items; "
                      f"received {share:.0%}{checks})",
                ours=spread(ours), peer_label="pyzmq SUB of the same PUB, same run",
                peer=f"{spread(peer)}, received {peer_share:.0%}", ratio=statistics.median(ratios),
                ratio_text=f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})",
                target=target, target_value=0.9)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--items", type=int, default=20_000_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--native", help="vantrel-bridge built with libzmq, measured beside `vantrel bridge`")
    ap.add_argument("--batch", type=int, nargs="+", default=[1, BATCH_ITEMS],
                    help=f"the bridge's batch= values to measure (default 1 and {BATCH_ITEMS})")
    ap.add_argument("--stripes", type=int, nargs="*", default=[2, 4, 8],
                    help="stripes=N of the striped NATS cases (default 2 4 8; none: no striped case)")
    ap.add_argument("--json", type=Path)
    ap.add_argument("--count", nargs=3, metavar=("KIND", "WHERE", "N"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.count:
        kind, where, n = args.count
        print(json.dumps((count_zmq if kind == "zmq" else count_vantrel)(where, int(n))), flush=True)
        return 0
    missing = grflows.gnuradio_missing()
    if missing:
        print(f"bench_gnuradio: skipped: {missing}", file=sys.stderr)
        return 0
    faces = {"vantrel bridge": [sys.executable, "-m", "vantrel", "bridge"]}
    if args.native:
        faces["vantrel-bridge"] = [args.native]
    transports = ["shm", "nats", *(f"nats?stripes={n}" for n in args.stripes)]
    cases = [(face, transport, batch) for face in faces for transport in transports for batch in args.batch]
    runs: dict[tuple[str, str, int], list[dict]] = {case: [] for case in cases}
    server = NatsServer().start()
    try:
        for rep in range(args.reps):
            for face, transport, batch in cases:  # interleaved: each case meets the same moments of the machine
                runs[face, transport, batch].append(one_run(server, args.items, faces[face], transport, batch, rep))
    finally:
        server.cleanup()
    rows = [report_row(face, transport, batch, reps, args.items) for (face, transport, batch), reps in runs.items()]
    for row in rows:
        print(f"{row['label']}: {row['ours']}; pyzmq {row['peer']}; ratio {row['ratio_text']}")
    if args.json:
        args.json.write_text(json.dumps(dict(benchmarks=rows), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
