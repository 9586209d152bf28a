"""Pub->sub across simulated hosts: the role API against raw nats.c.

Builds the three-host cluster of tests/cluster (network namespaces, links
delayed 3 ms +- 1 ms, TLS on client and route connections), publishes on
host 1 and subscribes on host 2, both with tls:// endpoints naming all three
servers. Throughput: blocks sent as fast as possible; latency: one-way, at a
paced rate. Runs interleaved in random order; prints medians and ranges.

  sudo .venv/bin/python bench/hosts/bench_across_hosts.py --build build/main [--json OUT]
Needs root, iproute2, nftables, vde2, openssl; exits 0 with a notice otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "cluster"))

THROUGHPUT = (2000, 16384, 0)   # messages, payload bytes, rate (0: as fast as possible)
LATENCY = (600, 2048, 300)      # paced at 300 messages/s


def run_pair(cluster, peer: Path, kind: str, case: tuple[int, int, int], name: str) -> list[float]:
    count, size, rate = case
    env = cluster.client_env()
    sub = subprocess.Popen(["ip", "netns", "exec", cluster.hosts[1], str(peer), kind, "sub",
                            cluster.endpoint(2, name), str(count), str(size), str(rate)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = sub.stderr.readline()
    if "ready" not in line:
        raise RuntimeError(f"subscriber did not start: {line}{sub.communicate()[1]}")
    time.sleep(1.0)  # the subscription's interest reaches host 1's server over the route
    pub = subprocess.run(["ip", "netns", "exec", cluster.hosts[0], str(peer), kind, "pub",
                          cluster.endpoint(1, name), str(count), str(size), str(rate)],
                         capture_output=True, text=True, env=env, timeout=120)
    if pub.returncode != 0:
        raise RuntimeError(f"publisher failed: {pub.stderr}")
    out, err = sub.communicate(timeout=120)
    received, seconds, p50, p99 = out.split()
    return [int(received), float(seconds), float(p50), float(p99), count, size]


def summary(values: list[float], unit: str, digits: int = 1) -> str:
    return (f"{statistics.median(values):.{digits}f} {unit} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/main", type=Path)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--json", type=Path, help="also write the table rows here")
    args = parser.parse_args()
    build = args.build if args.build.is_absolute() else ROOT / args.build
    os.environ.setdefault("DP_LIBRARY", str(build / "wfm_sink.so"))
    import conftest  # the cluster harness of the tests
    reason = conftest.unavailable_reason()
    if reason:
        print(f"bench_across_hosts: skipped: {reason}", file=sys.stderr)
        return 0
    peer = build / "bench" / "hosts" / "bench_hosts_peer"
    cluster = conftest.Cluster()
    results: dict[tuple[str, str], list[list[float]]] = {}
    try:
        cluster.bring_up()
        plan = [(kind, case) for kind in ("api", "raw") for case in ("throughput", "latency")]
        for rep in range(args.repetitions):
            random.shuffle(plan)
            for kind, case in plan:
                load = THROUGHPUT if case == "throughput" else LATENCY
                print(f"bench_across_hosts: {rep + 1}/{args.repetitions} {kind} {case}",
                      file=sys.stderr)
                results.setdefault((kind, case), []).append(
                    run_pair(cluster, peer, kind, load, f"b{rep}{kind}{case}"))
    finally:
        cluster.destroy()

    def mbps(r):  # payload megabytes per second, first to last arrival
        return r[0] * r[5] / r[1] / 1e6 if r[1] > 0 else 0.0

    rows = []
    api_t = [mbps(r) for r in results[("api", "throughput")]]
    raw_t = [mbps(r) for r in results[("raw", "throughput")]]
    rows.append({"label": "pub->sub throughput, 16 KiB blocks, host 1 -> host 2",
                 "ours": summary(api_t, "MB/s"), "peer_label": "raw nats.c",
                 "peer": summary(raw_t, "MB/s"),
                 "ratio": statistics.median(api_t) / statistics.median(raw_t)})
    for index, q in ((2, "p50"), (3, "p99")):
        api_l = [r[index] for r in results[("api", "latency")]]
        raw_l = [r[index] for r in results[("raw", "latency")]]
        rows.append({"label": f"one-way latency {q}, 2 KiB at 300/s",
                     "ours": summary(api_l, "us", 0), "peer_label": "raw nats.c",
                     "peer": summary(raw_l, "us", 0),
                     # above 1: faster than the peer
                     "ratio": statistics.median(raw_l) / statistics.median(api_l)})
    lost = {k: [r[4] - r[0] for r in v] for k, v in results.items()}
    print("| case | this project | peer | peer figure | ratio |")
    print("|---|---|---|---|---|")
    for row in rows:
        print(f"| {row['label']} | {row['ours']} | {row['peer_label']} | {row['peer']} | "
              f"{row['ratio']:.2f} |")
    print(f"messages not received per run: {lost}")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
