"""Striped streams across the three simulated hosts of tests/cluster: 1 MiB
blocks from host 1 to host 2 over 1, 2, 4 and 8 stripes against one
connection (an unstriped handle), both sides naming all three servers
(tls://, links delayed 3 ms +- 1 ms by userspace filters, which cap the
throughput: figures to report, no target). Rounds in a fresh random order;
medians and ranges; CPU seconds per GB of the two clients and of the three
servers.

  sudo .venv/bin/python bench/stripes/bench_stripes_hosts.py --build build/main [--json OUT]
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

CASES = (0, 1, 2, 4, 8)  # 0: one connection, unstriped


def cpu_s(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def with_stripes(endpoint: str, stripes: int) -> str:
    return f"{endpoint}?stripes={stripes}" if stripes else endpoint


def run_case(cluster, exe: Path, stripes: int, seconds: float, name: str) -> dict:
    env = cluster.client_env()
    sub = subprocess.Popen(["ip", "netns", "exec", cluster.hosts[1], str(exe), "sub",
                            with_stripes(cluster.endpoint(2, name), stripes)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = sub.stderr.readline()
    if "ready" not in line:
        raise RuntimeError(f"subscriber did not start: {line}{sub.communicate()[1]}")
    time.sleep(1.0)  # the subscriptions' interest crosses the routes
    servers = [p.pid for p in cluster.servers.values()]
    before = sum(cpu_s(pid) for pid in servers)
    pub = subprocess.run(["ip", "netns", "exec", cluster.hosts[0], str(exe), "pub",
                          with_stripes(cluster.endpoint(1, name), stripes), str(seconds)],
                         capture_output=True, text=True, env=env, timeout=120)
    out, err = sub.communicate(timeout=120)
    server_cpu = sum(cpu_s(pid) for pid in servers) - before
    if pub.returncode != 0 or sub.returncode != 0:
        raise RuntimeError(f"a side failed: {pub.stderr}{err}")
    sent, pub_cpu = pub.stdout.split()
    received, elapsed, missing, sub_cpu = out.split()
    gb = float(received) / 1e9
    return {"gb_per_s": gb / float(elapsed) if float(elapsed) > 0 else 0.0,
            "client_cpu_per_gb": (float(pub_cpu) + float(sub_cpu)) / gb if gb else 0.0,
            "server_cpu_per_gb": server_cpu / gb if gb else 0.0, "missing": int(missing)}


def summary(values: list[float], digits: int) -> str:
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/main", type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--json", type=Path, help="also write the table rows here")
    args = parser.parse_args()
    build = args.build if args.build.is_absolute() else ROOT / args.build
    os.environ.setdefault("DP_LIBRARY", str(build / "wfm_sink.so"))
    import conftest  # the cluster harness of the tests
    reason = conftest.unavailable_reason()
    if reason:
        print(f"bench_stripes_hosts: skipped: {reason}", file=sys.stderr)
        return 0
    exe = build / "bench" / "stripes" / "bench_stripes"
    cluster = conftest.Cluster()
    runs: dict[int, list[dict]] = {n: [] for n in CASES}
    try:
        cluster.bring_up()
        order = list(CASES)
        for rnd in range(args.rounds):
            random.shuffle(order)
            for n in order:
                print(f"bench_stripes_hosts: round {rnd + 1}/{args.rounds}, stripes {n}", file=sys.stderr)
                runs[n].append(run_case(cluster, exe, n, args.seconds, f"bs{rnd}x{n}"))
    finally:
        cluster.destroy()
    rows = []
    for n in CASES:
        ratios = [r["gb_per_s"] / p["gb_per_s"] for r, p in zip(runs[n], runs[0]) if p["gb_per_s"] > 0]
        rows.append({"stripes": n,
                     "gb_per_s": summary([r["gb_per_s"] for r in runs[n]], 3),
                     "ratio": summary(ratios, 2),
                     "client_cpu_s_per_gb": f"{statistics.median(r['client_cpu_per_gb'] for r in runs[n]):.2f}",
                     "server_cpu_s_per_gb": f"{statistics.median(r['server_cpu_per_gb'] for r in runs[n]):.2f}",
                     "missing_blocks": sum(r["missing"] for r in runs[n])})
    for row in rows:
        print(row)
    if args.json:
        args.json.write_text(json.dumps(rows, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
