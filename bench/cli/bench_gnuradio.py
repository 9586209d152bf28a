"""GNU Radio -> `vantrel bridge` -> vantrel subscriber, against GNU Radio ->
a pyzmq subscriber of the same messages, in the same run.

    .venv/bin/python bench/cli/bench_gnuradio.py [--items N] [--reps R] [--native build/main/tools/bridge/vantrel-bridge]

A headless flowgraph under Debian's python3 (a repeating vector source, head,
zeromq.pub_sink with pass_tags) publishes N gr_complex items as fast as it
can. The subscribers join the same PUB socket before it starts: `vantrel
bridge` (and with --native, vantrel-bridge), whose vantrel streams (NATS, its
own nats-server) subscribers in this process count, and a pyzmq SUB in a
thread of this process that only counts. Each
figure is items received per second from its first message to its last, and
the share of the items it received (PUB drops at the high-water mark for a
subscriber that falls behind). A benchmark, not a test: it prints the
figures and never fails on them.
"""

from __future__ import annotations

import argparse
import json
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

import grflows  # noqa: E402
from natsfixture import NatsServer  # noqa: E402

import vantrel  # noqa: E402
from vantrel.cli import zmq_door  # noqa: E402


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pyzmq_counter(addr: str, items: int, out: dict, ready: threading.Event) -> None:
    import zmq

    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.setsockopt(zmq.RCVHWM, 1000)
    sub.connect(addr)
    ready.set()
    got, first, last = 0, None, None
    while True:
        if not sub.poll(3000):
            break
        msg = sub.recv(copy=False).buffer
        offset, _, start = zmq_door.decode_header(msg)
        n = (len(msg) - start) // 8
        now = time.perf_counter()
        first = first or now
        last = now
        got += n
        if offset + n >= items:
            break
    out.update(items=got, seconds=(last - first) if first and last else 0.0)
    sub.close(0)
    ctx.term()


def vantrel_counter(sub: vantrel.Subscriber, items: int, out: dict) -> None:
    got, first, last = 0, None, None
    while got < items:
        try:
            b = sub.recv(timeout_ms=3000)
        except vantrel.StreamTimeout:
            break
        if b.kind == "eos":
            break
        now = time.perf_counter()
        first = first or now
        last = now
        got += b.num_samples
    out.update(items=got, seconds=(last - first) if first and last else 0.0)


def one_run(server: NatsServer, items: int, rep: int, native: str | None) -> dict:
    addr = f"tcp://127.0.0.1:{free_port()}"
    fg = grflows.start("zmq-pub-fast", addr, str(items))
    grflows.wait_ready(fg)
    bridges = {"bridge": [sys.executable, "-m", "vantrel", "bridge"]}
    if native:
        bridges["native"] = [native]
    procs, subs, threads, results = [], [], [], {}
    for who, command in bridges.items():
        ep = server.endpoint(f"grbench{rep}_{who}")
        sub = vantrel.Subscriber(ep)
        subs.append(sub)
        proc = subprocess.Popen([*command, f"zmq+{addr}?type=cf32&tags", ep], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        assert proc.stderr is not None
        for line in proc.stderr:
            if "ZeroMQ connected" in line:
                break
        threading.Thread(target=lambda p=proc: [None for _ in p.stderr], daemon=True).start()  # keep the pipe empty
        results[who] = {}
        threads.append(threading.Thread(target=vantrel_counter, args=(sub, items, results[who]), daemon=True))
    results["pyzmq"] = {}
    ready = threading.Event()
    threads.append(threading.Thread(target=pyzmq_counter, args=(addr, items, results["pyzmq"], ready), daemon=True))
    for t in threads:
        t.start()
    ready.wait()
    time.sleep(0.5)  # every subscription in place
    grflows.go(fg)
    for t in threads:
        t.join(120)
    for proc in procs:
        proc.terminate()
        proc.wait(30)
    fg.wait(60)
    for sub in subs:
        sub.close()
    return results


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--items", type=int, default=40_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--native", help="vantrel-bridge built with libzmq, measured beside the others")
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()
    missing = grflows.gnuradio_missing()
    if missing:
        print(f"bench_gnuradio: skipped: {missing}", file=sys.stderr)
        return 0
    server = NatsServer().start()
    try:
        runs = [one_run(server, args.items, rep, args.native) for rep in range(args.reps)]
    finally:
        server.cleanup()
    rows = []
    for who in [w for w in ("bridge", "native", "pyzmq") if w in runs[0]]:
        rates = [r[who]["items"] / r[who]["seconds"] / 1e6 for r in runs if r[who].get("seconds")]
        shares = [r[who]["items"] / args.items for r in runs]
        rows.append(dict(name=who, msps=statistics.median(rates) if rates else 0.0, msps_range=[min(rates, default=0),
                         max(rates, default=0)], received=statistics.median(shares)))
    for row in rows:
        print(f"{row['name']:>7}: {row['msps']:8.1f} Msps (range {row['msps_range'][0]:.1f}..{row['msps_range'][1]:.1f}), "
              f"received {row['received'] * 100:.1f} % of {args.items} items")
    for who in [w for w in ("bridge", "native") if w in runs[0]]:
        ratio = [r[who]["items"] / r[who]["seconds"] / (r["pyzmq"]["items"] / r["pyzmq"]["seconds"])
                 for r in runs if r[who].get("seconds") and r["pyzmq"].get("seconds")]
        if ratio:
            print(f"  ratio {who}/pyzmq: {statistics.median(ratio):.2f} (median of {len(ratio)} runs)")
    if args.json:
        args.json.write_text(json.dumps(dict(rows=rows, runs=runs), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
