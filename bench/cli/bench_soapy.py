"""Capture-and-publish from the driver=vantrel SoapySDR module against
SoapySDRUtil's rate test reading the same device, in the same run.

    .venv/bin/python bench/cli/bench_soapy.py [--rate 61.44M] [--seconds S] [--reps R] [--json OUT]

`vantrel gen` publishes ci16 at the rate, paced, to a shm:// stream. The
module presents that stream as a device, and two readers open it at once:
vantrel-capture (the streaming program behind `vantrel capture`) with
driver=vantrel,stream=... publishing to a second shm:// stream that a
subscriber in another process counts, and `SoapySDRUtil --args=...
--rate=... --direction=RX`. Figures: the capture's per-second rate (median
of its lines after the first) and SoapySDRUtil's (median of its lines, one
every 5 s), the capture's overflows and gaps, SoapySDRUtil's overflow
marks, and the share of the capture's samples the downstream subscriber
got. A benchmark, not a test: it prints the figures and never fails on them.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

from vantrel.cli import common  # noqa: E402
from vantrel.cli.capture import program as capture_program  # noqa: E402

CAPTURE_LINE = re.compile(r"vantrel-capture: ([0-9.]+) MS/s")
SUMMARY = re.compile(r"sent (\d+) samples .*; (\d+) overflows, (\d+) timeouts, (\d+) blocks dropped, (\d+) gaps")
UTIL_LINE = re.compile(rb"([0-9.]+) Msps\t")


def count(endpoint: str) -> int:
    """Samples on the stream until its end (the counting subscriber's --count)."""
    import vantrel

    got = 0
    with vantrel.Subscriber(endpoint) as sub:
        print("ready", flush=True)
        while True:
            try:
                block = sub.recv(timeout_ms=30_000)
            except vantrel.StreamTimeout:
                return got
            if block.kind == "eos":
                return got
            if block.kind == "samples":
                got += block.num_samples


def one_run(rate_hz: float, seconds: float, rep: int, env: dict[str, str]) -> dict:
    tag = f"{os.getpid()}_{rep}"
    src, dst = f"shm://soapybench_src_{tag}", f"shm://soapybench_dst_{tag}"
    gen = subprocess.Popen([sys.executable, "-m", "vantrel", "gen", src, "--type", "ci16", "--rate", str(rate_hz),
                            "--duration", str(seconds + 10)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env)
    counter = subprocess.Popen([sys.executable, __file__, "--count", dst], stdout=subprocess.PIPE, text=True,
                               env=env)
    assert counter.stdout is not None and counter.stdout.readline().strip() == "ready"
    args = f"driver=vantrel,stream={src}"
    util = subprocess.Popen(["SoapySDRUtil", f"--args={args}", f"--rate={rate_hz}", "--direction=RX"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    program, cenv = capture_program()
    capture = subprocess.run([program, args, dst, "--duration", str(seconds)], capture_output=True, text=True,
                             env={**env, **cenv}, timeout=seconds + 60)
    util.send_signal(signal.SIGINT)
    util_out, _ = util.communicate(timeout=30)
    gen.send_signal(signal.SIGINT)
    gen.wait(30)
    counted = json.loads(counter.communicate(timeout=60)[0].strip().splitlines()[-1])
    summary = SUMMARY.search(capture.stderr)
    if capture.returncode != 0 or summary is None:
        raise RuntimeError(f"the capture failed ({capture.returncode}): {capture.stderr[-500:]}")
    sent, overflows, timeouts, dropped, gaps = map(int, summary.groups())
    util_rates = [float(x) for x in UTIL_LINE.findall(util_out)]  # one every 5 s
    # The rate test marks each overflow with an O between its figures.
    util_overflows = util_out.replace(b"Msps", b"").count(b"O")
    return dict(capture_msps=statistics.median([float(x) for x in CAPTURE_LINE.findall(capture.stderr)][1:] or [0]),
                util_msps=statistics.median(util_rates or [0]), sent=sent, delivered=counted["samples"],
                overflows=overflows, timeouts=timeouts, dropped=dropped, gaps=gaps, util_overflows=util_overflows)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rate", type=common.number, default=61.44e6)
    ap.add_argument("--seconds", type=float, default=16.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--json", type=Path)
    ap.add_argument("--count", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.count:
        print(json.dumps(dict(samples=count(args.count))), flush=True)
        return 0
    module = Path(os.environ.get("DP_LIBRARY", REPO / "build/main/wfm_sink.so")).resolve().parent / "soapy"
    if shutil.which("SoapySDRUtil") is None or not (module / "libvantrelSupport.so").exists():
        print("bench_soapy: skipped: SoapySDRUtil or the driver=vantrel module is missing", file=sys.stderr)
        return 0
    env = dict(os.environ, SOAPY_SDR_PLUGIN_PATH=str(module))
    runs = [one_run(args.rate, args.seconds, rep, env) for rep in range(args.reps)]
    ours, peer = [r["capture_msps"] for r in runs], [r["util_msps"] for r in runs]
    ratios = [o / p for o, p in zip(ours, peer) if p > 0] or [0.0]
    # Every loss (overflow, timeout, a block the publisher could not take) is one gap.
    lost = sum(r["gaps"] for r in runs)
    short = sum(r["sent"] - r["delivered"] for r in runs)
    row = dict(label=f"vantrel capture (vantrel-capture) from driver=vantrel fed by vantrel gen at {args.rate / 1e6:g} Msps ci16, "
                     f"publishing to shm:// ({len(runs)} runs of {args.seconds:g} s; "
                     f"{sum(r['overflows'] for r in runs)} overflows, {lost} gaps, "
                     f"{short} samples short downstream; SoapySDRUtil {sum(r['util_overflows'] for r in runs)} "
                     f"overflows)",
               ours=f"{statistics.median(ours):.2f} Msps ({min(ours):.2f}–{max(ours):.2f})",
               peer_label="SoapySDRUtil --rate test on the same device, same run",
               peer=f"{statistics.median(peer):.2f} Msps ({min(peer):.2f}–{max(peer):.2f})",
               ratio=statistics.median(ratios),
               ratio_text=f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})",
               target=">= 0.9, no overflow", target_value=0.9 if lost == 0 else float("inf"))
    print(f"{row['label']}: {row['ours']}; SoapySDRUtil {row['peer']}; ratio {row['ratio_text']}")
    if args.json:
        args.json.write_text(json.dumps(dict(benchmarks=[row], runs=runs), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
