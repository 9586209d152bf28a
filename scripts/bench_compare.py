"""Compare the native benchmarks of two build trees, interleaved in one run.

    .venv/bin/python scripts/bench_compare.py --before OLD_BUILD --after NEW_BUILD \
        [--rounds 5] [--filter REGEX] [--out FILE.md]

Each round runs every benchmark program once from each tree, in alternating
order (before first in odd rounds, after first in even ones), so that both
trees meet the same moments of a shared machine. The table gives, per
benchmark, the median of each tree over the rounds with its range, and the
ratio after/before of the medians for rates (higher is better) or
before/after for times, so that a ratio above 1 always means "after is
faster". A change of a refactoring should stay within the ranges.
"""

from __future__ import annotations

import argparse
import json
import re
import statistics
import subprocess
import sys
from pathlib import Path

PROGRAMS = [
    "bench/core/bench_mean_power",
    "bench/transport/bench_transport",
    "bench/transport/bench_publisher_cost",
    "bench/telemetry/bench_tlm_ring",
    "bench/wfm/bench_wfm_convert",
    "bench/shm/bench_shm",
]


def figure(bench: dict) -> tuple[float, str]:
    """One benchmark's figure: bytes/s when it reports a rate, else seconds
    per iteration."""
    if "bytes_per_second" in bench:
        return float(bench["bytes_per_second"]), "rate"
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench.get("time_unit", "ns")]
    return float(bench["real_time"]) * scale, "time"


def run_once(exe: Path, pattern: str | None) -> dict[str, tuple[float, str]]:
    args = [str(exe), "--benchmark_format=json"]
    if pattern:
        args.append(f"--benchmark_filter={pattern}")
    out = subprocess.run(args, capture_output=True, text=True)
    if out.returncode != 0:
        print(f"bench_compare: {exe} failed: {out.stderr.strip()[-300:]}", file=sys.stderr)
        return {}
    found = {}
    for bench in json.loads(out.stdout)["benchmarks"]:
        if bench.get("run_type") == "iteration" and not bench.get("error_occurred"):
            found[bench["name"]] = figure(bench)
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", type=Path, required=True)
    parser.add_argument("--after", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--filter", default=None, help="benchmark name regex (Google Benchmark filter)")
    parser.add_argument("--programs", nargs="*", default=PROGRAMS)
    parser.add_argument("--out", type=Path, default=None)
    args = parser.parse_args()

    samples: dict[tuple[str, str], dict[str, list[float]]] = {}
    kinds: dict[tuple[str, str], str] = {}
    for round_index in range(args.rounds):
        order = ("before", "after") if round_index % 2 == 0 else ("after", "before")
        for program in args.programs:
            for side in order:
                exe = (args.before if side == "before" else args.after) / program
                if not exe.exists():
                    continue
                print(f"bench_compare: round {round_index + 1}/{args.rounds} {side} {program}",
                      file=sys.stderr)
                for name, (value, kind) in run_once(exe, args.filter).items():
                    key = (program, name)
                    samples.setdefault(key, {"before": [], "after": []})[side].append(value)
                    kinds[key] = kind

    lines = ["| benchmark | before (median, range) | after (median, range) | after vs before |",
             "|---|---|---|---|"]

    def show(values: list[float], kind: str) -> str:
        if kind == "rate":
            return (f"{statistics.median(values) / 1e9:.3g} GB/s "
                    f"({min(values) / 1e9:.3g}–{max(values) / 1e9:.3g})")
        return (f"{statistics.median(values) * 1e6:.4g} µs "
                f"({min(values) * 1e6:.4g}–{max(values) * 1e6:.4g})")

    for (program, name), sides in sorted(samples.items()):
        if not sides["before"] or not sides["after"]:
            continue
        kind = kinds[(program, name)]
        before = statistics.median(sides["before"])
        after = statistics.median(sides["after"])
        ratio = after / before if kind == "rate" else before / after
        short = re.sub(r"^bench/", "", program)
        lines.append(f"| {short}: `{name}` | {show(sides['before'], kind)} | "
                     f"{show(sides['after'], kind)} | {ratio:.2f}x |")
    text = "\n".join(lines) + "\n"
    if args.out:
        args.out.write_text(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
