"""The Python roles against the same loops in C, in one run on one server.

    .venv/bin/python bench/python/bench_roles.py --native build/main/bench/python/bench_roles_native
        [--repeats 5] [--json out.json] [--only receive|send|complex64 ...]

- Subscriber loop against a native dp_sub_recv loop: 1 MiB cf32 blocks
  streamed live by a native publisher (throughput), and a backlog of 4 KiB
  blocks queued in the client first and then drained, so that the server
  does not bound both loops (the per-block overhead in microseconds).
- Publisher.send against the native typed send (ci16 and cf32) for 64 KiB
  and 256 KiB blocks (throughput) and 4 KiB blocks (per-call overhead).
- Block.complex64() of a 1 MiB block of every complex wire type against the
  cheapest NumPy that makes the same array shape (astype(float32).view(complex64),
  which leaves the full scale out, for the integers; copy() and astype() for
  cf32 and cf64), and of ci16 against the expression a user would write. Only
  these need no native peer (--only complex64), e.g. to set one build of the
  package against another on the same data.

Every case is repeated, ours and the peer interleaved; the report gives the
median ratio and its range. A benchmark, not a test: it never fails on a
figure.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import numpy as np

import vantrel

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))
from natsfixture import NatsServer  # noqa: E402  the tests' server fixture

SETTLE_S = 1.0  # for the client to read a published backlog into its queue


def queue_backlog(endpoint: str, sample_type: str, samples: int, count: int) -> None:
    block = (np.ones(samples, np.complex64) if sample_type == "cf32"
             else np.ones((samples, 2), np.int16))
    with vantrel.Publisher(endpoint, sample_type) as pub:
        for _ in range(count):
            pub.send(block, 1e6, 1e8)
        pub.flush(10_000)
    time.sleep(SETTLE_S)


def native_recv_s(native: str, endpoint: str, sample_type: str, samples: int, count: int,
                  live: bool) -> float:
    child = subprocess.Popen([native, "recv", endpoint, str(count)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None and child.stdin is not None
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("native receiver did not start")
        if live:
            child.stdin.write("go\n")
            child.stdin.flush()
            stream_live(native, endpoint, sample_type, samples, count)
        else:
            queue_backlog(endpoint, sample_type, samples, count)
            child.stdin.write("go\n")
            child.stdin.flush()
        elapsed_ns = int(child.stdout.readline().split()[0])
    finally:
        child.wait(60)
    return elapsed_ns / 1e9


def stream_live(native: str, endpoint: str, sample_type: str, samples: int, count: int) -> None:
    """A native publisher streaming as fast as the server takes it."""
    subprocess.run([native, "send", endpoint, sample_type, str(samples), str(count)],
                   check=True, stdout=subprocess.DEVNULL)


def python_recv_s(native: str, endpoint: str, sample_type: str, samples: int, count: int,
                  live: bool) -> float:
    """From the first block to the last (count - 1 timed), as the native loop."""
    with vantrel.Subscriber(endpoint, timeout_ms=10_000) as sub:
        publisher = None
        if live:
            publisher = subprocess.Popen([native, "send", endpoint, sample_type, str(samples),
                                          str(count)], stdout=subprocess.DEVNULL)
        else:
            queue_backlog(endpoint, sample_type, samples, count)
        _ = sub.recv().samples
        started = time.perf_counter()
        for _ in range(count - 1):
            block = sub.recv()
            _ = block.samples
        elapsed = time.perf_counter() - started
        if publisher is not None:
            publisher.wait(60)
        return elapsed


def native_send_s(native: str, endpoint: str, sample_type: str, samples: int, count: int) -> float:
    out = subprocess.run([native, "send", endpoint, sample_type, str(samples), str(count)],
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[0]) / 1e9


def python_send_s(endpoint: str, sample_type: str, samples: int, count: int) -> float:
    block = (np.zeros(samples, np.complex64) if sample_type == "cf32"
             else np.zeros((samples, 2), np.int16))
    with vantrel.Publisher(endpoint, sample_type) as pub:
        started = time.perf_counter()
        for _ in range(count):
            pub.send(block, 1e6, 1e8)
        pub.flush(10_000)
        return time.perf_counter() - started


def interleaved(repeats: int, ours: Callable[[int], float], peer: Callable[[int], float]
                ) -> tuple[list[float], list[float]]:
    ours_s, peer_s = [], []
    for rep in range(repeats):
        peer_s.append(peer(rep))
        ours_s.append(ours(rep))
    return ours_s, peer_s


def summary(values: list[float]) -> tuple[float, float, float]:
    return statistics.median(values), min(values), max(values)


def fmt_time(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e3:.2f} ms"


def throughput_row(name: str, label: str, peer_label: str, nbytes: int, ours_s: list[float],
                   peer_s: list[float], target: str, target_value: float | None) -> dict:
    ratios = [p / o for o, p in zip(ours_s, peer_s)]  # time ratio: above 1 means we are faster
    r, lo, hi = summary(ratios)
    ours_rate = nbytes / statistics.median(ours_s) / 1e6
    peer_rate = nbytes / statistics.median(peer_s) / 1e6
    return dict(name=name, label=label, ours=f"{ours_rate:,.0f} MB/s", peer_label=peer_label,
                peer=f"{peer_rate:,.0f} MB/s", ratio=r, ratio_range=f"{lo:.2f}–{hi:.2f}",
                target=target, target_value=target_value)


def overhead_row(name: str, label: str, peer_label: str, count: int, ours_s: list[float],
                 peer_s: list[float], target_us: float) -> dict:
    per_call = [(o - p) / count for o, p in zip(ours_s, peer_s)]
    d, lo, hi = summary(per_call)
    peer_call = statistics.median(peer_s) / count
    return dict(name=name, label=label, ours=f"+{d * 1e6:.2f} µs per call "
                f"(range {lo * 1e6:.2f}–{hi * 1e6:.2f})", peer_label=peer_label,
                peer=fmt_time(peer_call) + " per call", ratio=target_us / max(d * 1e6, 1e-9),
                ratio_range="", target=f"overhead <= {target_us} µs (ratio = target / overhead)",
                target_value=1.0)


def receive_rows(server: NatsServer, native: str, repeats: int) -> list[dict]:
    rows = []
    # 1 MiB blocks stream live from a native publisher (the transport bounds
    # both loops); 4 KiB blocks are drained from a queued backlog, which
    # shows the per-block cost of each loop.
    cases = [("recv/1MiB", "cf32", 131_064, 300, True), ("recv/4KiB", "ci16", 1024, 10_000, False)]
    for name, stype, samples, count, live in cases:
        stem = name.replace("/", "_")
        ours_s, peer_s = interleaved(
            repeats,
            lambda rep: python_recv_s(native, server.endpoint(f"{stem}_py{rep}"), stype, samples,
                                      count, live),
            lambda rep: native_recv_s(native, server.endpoint(f"{stem}_c{rep}"), stype, samples,
                                      count, live))
        element = 8 if stype == "cf32" else 4
        timed = count - 1
        if live:
            rows.append(throughput_row(name, f"Subscriber loop, 1 MiB cf32 blocks streamed live",
                                       "native dp_sub_recv loop", samples * element * timed,
                                       ours_s, peer_s, ">= 0.95", 0.95))
        else:
            rows.append(overhead_row(name, f"Subscriber loop, {count} queued 4 KiB ci16 blocks",
                                     "native dp_sub_recv loop", timed, ours_s, peer_s, 3.0))
        print(f"{rows[-1]['label']}: ours {rows[-1]['ours']}, native {rows[-1]['peer']}, "
              f"ratio {rows[-1]['ratio']:.2f} {rows[-1]['ratio_range']}", flush=True)
    return rows


def send_rows(server: NatsServer, native: str, repeats: int) -> list[dict]:
    rows = []
    for stype in ("ci16", "cf32"):
        element = 4 if stype == "ci16" else 8
        for kib, count in ((4, 20_000), (64, 4_000), (256, 1_000)):
            samples = kib * 1024 // element
            tag = f"send/{stype}/{kib}KiB"
            ours_s, peer_s = interleaved(
                repeats,
                lambda rep: python_send_s(server.endpoint(f"s_py_{stype}_{kib}"), stype, samples,
                                          count),
                lambda rep: native_send_s(native, server.endpoint(f"s_c_{stype}_{kib}"), stype,
                                          samples, count))
            if kib == 4:
                rows.append(overhead_row(tag, f"Publisher.send {stype}, 4 KiB blocks",
                                         f"native dp_pub_send_{stype}", count, ours_s, peer_s, 1.5))
            else:
                rows.append(throughput_row(tag, f"Publisher.send {stype}, {kib} KiB blocks",
                                           f"native dp_pub_send_{stype}", kib * 1024 * count,
                                           ours_s, peer_s, ">= 0.95", 0.95))
            print(f"{rows[-1]['label']}: ours {rows[-1]['ours']}, native {rows[-1]['peer']}, "
                  f"ratio {rows[-1]['ratio']:.2f} {rows[-1]['ratio_range']}", flush=True)
    return rows


def best_of(fn: Callable[[], object], runs: int = 30) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# The cheapest NumPy that gives a complex64 array of the block's shape, per
# wire type; the integers' leaves out the division by the full scale.
NUMPY_PEERS: dict[str, tuple[str, Callable[[np.ndarray], object]]] = {
    "ci8": ("a.astype(np.float32).view(np.complex64)",
            lambda a: a.astype(np.float32).view(np.complex64)),
    "ci16": ("a.astype(np.float32).view(np.complex64)",
             lambda a: a.astype(np.float32).view(np.complex64)),
    "ci32": ("a.astype(np.float32).view(np.complex64)",
             lambda a: a.astype(np.float32).view(np.complex64)),
    "cf32": ("a.copy()", lambda a: a.copy()),
    "cf64": ("a.astype(np.complex64)", lambda a: a.astype(np.complex64)),
}
ELEMENT_BYTES = {"ci8": 2, "ci16": 4, "ci32": 8, "cf32": 8, "cf64": 16}


def received_block(server: NatsServer, sample_type: str, nbytes: int) -> vantrel.Block:
    samples = nbytes // ELEMENT_BYTES[sample_type]
    rng = np.random.default_rng(1)
    if sample_type.startswith("ci"):
        info = np.iinfo(f"int{sample_type[2:]}")
        data = rng.integers(info.min, info.max, size=(samples, 2), dtype=info.dtype)
    else:
        data = (rng.standard_normal(samples) + 1j * rng.standard_normal(samples)).astype(
            np.complex64 if sample_type == "cf32" else np.complex128)
    endpoint = server.endpoint(f"c64_{sample_type}")
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, sample_type) as pub:
        pub.send(data, 1e6, 1e8)
        return sub.recv()


def complex64_rows(server: NatsServer, repeats: int) -> list[dict]:
    rows = []
    for sample_type, (peer_label, peer) in NUMPY_PEERS.items():
        block = received_block(server, sample_type, 1 << 20)
        a = block.samples
        assert a is not None
        peers = [(peer_label, lambda: peer(a), ">= 0.83 (at most 1.2x its time)", 1 / 1.2)]
        if sample_type == "ci16":
            peers.append(("(a[:,0] + 1j*a[:,1]).astype(np.complex64) / 32768",
                          lambda: (a[:, 0] + 1j * a[:, 1]).astype(np.complex64) / 32768,
                          ">= 3", 3.0))
        ours: list[float] = []
        peer_s: dict[str, list[float]] = {label: [] for label, *_ in peers}
        for _ in range(repeats):
            for label, fn, *_ in peers:
                peer_s[label].append(best_of(fn))
            ours.append(best_of(block.complex64))
        for label, _, target, value in peers:
            ratios = [p / o for o, p in zip(ours, peer_s[label])]
            r, lo, hi = summary(ratios)
            rows.append(dict(name=f"complex64/{sample_type}/{label}",
                             label=f"Block.complex64(), 1 MiB {sample_type} block",
                             ours=fmt_time(statistics.median(ours)), peer_label=label,
                             peer=fmt_time(statistics.median(peer_s[label])), ratio=r,
                             ratio_range=f"{lo:.2f}–{hi:.2f}", target=target, target_value=value))
            print(f"complex64 {sample_type}: ours {rows[-1]['ours']}, {label} "
                  f"{rows[-1]['peer']}, ratio {r:.2f} ({lo:.2f}–{hi:.2f})", flush=True)
    return rows


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", help="path of bench_roles_native (receive and send rows)")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--json", help="write the rows to this file (for the report)")
    parser.add_argument("--only", action="append", choices=("receive", "send", "complex64"),
                        help="run only these groups (repeatable); all by default")
    args = parser.parse_args(argv)
    groups = args.only or ["receive", "send", "complex64"]
    if args.native is None and ("receive" in groups or "send" in groups):
        parser.error("--native is needed for the receive and send rows")
    server = NatsServer().start()
    try:
        rows = []
        if "receive" in groups:
            rows += receive_rows(server, args.native, args.repeats)
        if "send" in groups:
            rows += send_rows(server, args.native, args.repeats)
        if "complex64" in groups:
            rows += complex64_rows(server, args.repeats)
    finally:
        server.cleanup()
    if args.json:
        Path(args.json).write_text(json.dumps({"benchmarks": rows}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
