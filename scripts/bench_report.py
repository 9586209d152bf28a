"""Run every benchmark and write docs/benchmarks.md.

    .venv/bin/python scripts/bench_report.py [--build build/main] [--out docs/benchmarks.md]

Each table puts this project's figure beside the peer measured in the same
run (raw nats.c, NumPy, memcpy, Boost's SPSC queue, ZeroMQ) with the ratio
and the target. Every figure comes from this run; none is typed in.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# Native benchmark programs, relative to the build tree.
NATIVE = [
    "bench/core/bench_mean_power",
    "bench/transport/bench_transport",
    "bench/transport/bench_work_queue",
    "bench/transport/bench_publisher_cost",
    "bench/telemetry/bench_tlm_ring",
    "bench/wfm/bench_wfm_convert",
    "bench/zmq/bench_zmq",
    "bench/shm/bench_shm",
]
REPETITIONS = 3
# The kernel benchmarks are set against memcpy of the same run, the ring
# against Boost's queue, the publisher's CPU and the subscriber's memory
# against raw nats.c: more repetitions, interleaved at random so that both
# sides meet the same moments of a shared machine.
INTERLEAVED_BENCHES = {"bench/core/bench_mean_power", "bench/wfm/bench_wfm_convert",
                       "bench/telemetry/bench_tlm_ring", "bench/transport/bench_publisher_cost"}
INTERLEAVED_REPETITIONS = 7
ROOFLINE_TARGET = 1.3


@dataclass
class Row:
    label: str      # what is measured
    ours: str       # regex of our benchmark's name
    peer: str       # regex of the peer's benchmark's name
    peer_label: str
    metric: str     # "rate" (bytes/s) or "items" (items/s), higher is better; "time" or
                    # "rss" (counter peak_rss_growth_mib), lower is better; "counter:NAME"
                    # (a benchmark counter in µs), lower is better
    target: str     # how the ratio is judged, in words
    target_value: float | None  # the ratio must be at least this; None: no target


# ratio: for rates ours/peer (>1 means we are faster); for times peer/ours
# (>1 means we are faster too), so every ratio reads the same way.
TABLES: dict[str, list[Row]] = {
    "Mean power (`dp_mean_power`) against memcpy of the same bytes": [
        Row(f"{t} {size} MiB", rf"^BM_MeanPower/{t}/{size}$", rf"^BM_Memcpy/{size}$", "memcpy",
            "time", ">= 0.67 (at most 1.5x memcpy's time)", 1 / 1.5)
        for t in ("ci16", "cf32", "cf64") for size in (1, 64)
    ],
    "Transport: publisher to subscriber, end to end, same server": [
        Row("whole blocks (1,048,512-byte payload, one message each)", r"^BM_Api_WholeBlock",
            r"^BM_Raw_WholeBlock", "raw nats.c, same bytes", "rate", ">= 0.95", 0.95),
        Row("8 MiB blocks (fragmented)", r"^BM_Api_Fragmented8MiB", r"^BM_Raw_Fragmented8MiB",
            "raw nats.c, same bytes as 1 MiB messages", "rate", ">= 0.90", 0.90),
        Row("whole blocks, through a NATS server", r"^BM_Api_WholeBlock",
            r"^zmq_push_pull/block_bytes/1048576", "ZeroMQ PUSH/PULL over TCP loopback, 1 MiB, brokerless",
            "rate", "reference only", None),
        Row("8 MiB blocks, through a NATS server", r"^BM_Api_Fragmented8MiB",
            r"^zmq_push_pull/block_bytes/8388608", "ZeroMQ PUSH/PULL over TCP loopback, 8 MiB, brokerless",
            "rate", "reference only", None),
    ],
    "Work queue: pipelined push and batched pull, end to end, same server": [
        Row(f"{label} items, window 256 + batch 64", rf"^BM_WorkQueue_Api/item:{size}/window:256/batch:64/",
            rf"^BM_WorkQueue_Api/item:{size}/window:1/batch:1/", "this project, window 1 + batch 1",
            "items", target, value)
        for label, size, target, value in (("4 KiB", 4096, ">= 10", 10.0), ("256 KiB", 262144, ">= 1.3", 1.3))
    ] + [
        Row(f"{label} items, window 256 + batch 64", rf"^BM_WorkQueue_Api/item:{size}/window:256/batch:64/",
            rf"^BM_WorkQueue_RawAsync/item:{size}/send_asap:0/",
            "raw nats.c js_PublishAsync (256 pending) + Fetch of 64", "items", target, value)
        for label, size, target, value in (("4 KiB", 4096, ">= 0.9", 0.9), ("256 KiB", 262144, "reference only", None))
    ] + [
        Row(f"{label} items, window 1 + batch 1", rf"^BM_WorkQueue_Api/item:{size}/window:1/batch:1/",
            rf"^BM_WorkQueue_RawSync/item:{size}/send_asap:0/", "raw nats.c js_Publish + Fetch of 1",
            "items", "reference only", None)
        for label, size in (("4 KiB", 4096), ("256 KiB", 262144))
    ],
    "Client write coalescing (natsOptions_SetSendAsap) on raw nats.c: on against off": [
        Row("request/reply round trip (publish + flush each side)", r"^BM_RequestReply_Raw/send_asap:1",
            r"^BM_RequestReply_Raw/send_asap:0", "SendAsap off", "time", "reference only", None),
        Row("work queue 4 KiB, synchronous publish + Fetch of 1", r"^BM_WorkQueue_RawSync/item:4096/send_asap:1/",
            r"^BM_WorkQueue_RawSync/item:4096/send_asap:0/", "SendAsap off", "items", "reference only", None),
        Row("work queue 4 KiB, 256 pending + Fetch of 64", r"^BM_WorkQueue_RawAsync/item:4096/send_asap:1/",
            r"^BM_WorkQueue_RawAsync/item:4096/send_asap:0/", "SendAsap off", "items", "reference only", None),
        Row("work queue 256 KiB, 256 pending + Fetch of 64", r"^BM_WorkQueue_RawAsync/item:262144/send_asap:1/",
            r"^BM_WorkQueue_RawAsync/item:262144/send_asap:0/", "SendAsap off", "items", "reference only", None),
        Row("pub/sub, 1 MiB messages", r"^BM_PubSub_Raw/send_asap:1", r"^BM_PubSub_Raw/send_asap:0",
            "SendAsap off", "rate", "reference only", None),
    ],
    "Publisher CPU time per byte and subscriber memory against raw nats.c": [
        Row(f"publisher, {label} blocks (bytes per CPU second)", rf"^BM_PublisherCpu_Api/block:{size}/",
            rf"^BM_PublisherCpu_RawMemcpy/block:{size}/", "raw nats.c plus one memcpy of the payload",
            "rate", ">= 1.0 (no more CPU)", 1.0)
        for label, size in (("64 KiB", 65536), ("1 MiB - 64", 1048512), ("8 MiB (fragmented)", 8388608))
    ] + [
        Row(f"publisher, {label} blocks (bytes per CPU second)", rf"^BM_PublisherCpu_Api/block:{size}/",
            rf"^BM_PublisherCpu_Raw/block:{size}/", "raw nats.c, ready-made messages",
            "rate", "reference only", None)
        for label, size in (("64 KiB", 65536), ("1 MiB - 64", 1048512), ("8 MiB (fragmented)", 8388608))
    ] + [
        Row(f"publisher, {label} blocks, sent by turns with the peer (bytes per CPU second)",
            rf"^BM_PublisherCpu_Paired/block:{size}/.*_time$", rf"^BM_PublisherCpu_Paired/block:{size}/.*/peer$",
            "raw nats.c plus one memcpy, by turns, each block flushed", "rate", ">= 1.0 (no more CPU)", 1.0)
        for label, size in (("1 MiB - 64", 1048512), ("8 MiB (fragmented)", 8388608))
    ] + [
        Row("subscriber, 8 MiB fragmented blocks (peak resident growth)", r"^BM_SubscriberRss_Api",
            r"^BM_SubscriberRss_Raw", "raw nats.c joining fragments into one buffer", "rss",
            ">= 0.77 (at most 1.3x)", 1 / 1.3),
    ],
    "Shared-memory transport (shm://): readers in processes of their own": [
        Row("1 MiB blocks, one reader", r"^shm_one_reader/MiB:1/", r"^BM_Api_WholeBlock",
            "the NATS path, whole 1 MiB blocks", "rate", ">= 10", 10.0),
        Row("8 MiB blocks, one reader", r"^shm_one_reader/MiB:8/", r"^BM_Api_Fragmented8MiB",
            "the NATS path, 8 MiB blocks (fragmented)", "rate", ">= 10", 10.0),
        Row("1 MiB blocks, one reader", r"^shm_one_reader/MiB:1/", r"^bare_memcpy_ring/MiB:1/",
            "bare memcpy ring, same mapping kind and size", "rate", ">= 0.6", 0.6),
        Row("8 MiB blocks, one reader", r"^shm_one_reader/MiB:8/", r"^bare_memcpy_ring/MiB:8/",
            "bare memcpy ring, same mapping kind and size", "rate", ">= 0.6", 0.6),
        Row("1 MiB blocks, one reader", r"^shm_one_reader/MiB:1/",
            r"^zmq_push_pull_ipc/block_bytes/1048576", "ZeroMQ PUSH/PULL over ipc, 1 MiB", "rate",
            "reference only", None),
        Row("8 MiB blocks, one reader", r"^shm_one_reader/MiB:8/",
            r"^zmq_push_pull_ipc/block_bytes/8388608", "ZeroMQ PUSH/PULL over ipc, 8 MiB", "rate",
            "reference only", None),
        Row(f"1 MiB blocks, four readers (aggregate; {os.cpu_count()} cores here)",
            r"^shm_four_readers/MiB:1/", r"^shm_one_reader/MiB:1/", "one reader", "rate",
            ">= 3 where there are 6 cores or more", 3.0 if (os.cpu_count() or 1) >= 6 else None),
        Row("64 KiB send-to-receive latency, p50", r"^shm_latency/KiB:64", r"^zmq_ipc_latency/KiB:64",
            "ZeroMQ ipc", "counter:p50_us", "reference only", None),
        Row("64 KiB send-to-receive latency, p99", r"^shm_latency/KiB:64", r"^zmq_ipc_latency/KiB:64",
            "ZeroMQ ipc", "counter:p99_us", "reference only", None),
        Row("writer CPU per byte, four readers", r"^shm_writer_cost/readers:4",
            r"^shm_writer_cost/readers:0", "the same writer with no reader", "rate",
            ">= 0.83 (cost within 1.2x)", 1 / 1.2),
    ],
    "Telemetry ring against boost::lockfree::spsc_queue": [
        Row("emission, consumer reading concurrently (ns per call)", r"^BM_TlmEmit_ConcurrentReader",
            r"^BM_BoostPush_ConcurrentReader", "Boost push", "time", ">= 1.0 (no slower)", 1.0),
        Row("emission, idle consumer (ns per call)", r"^BM_TlmEmit_IdleConsumer",
            r"^BM_BoostPush_IdleConsumer", "Boost push", "time", ">= 1.0 (no slower)", 1.0),
        Row("512-record batched reads", r"^BM_TlmRead_Batch512", r"^BM_BoostPop_Batch512",
            "Boost batched pop", "time", ">= 0.91 (within 1.1x)", 1 / 1.1),
    ],
    "Waveform sink conversion (cf32 to wire type) against memcpy of the same bytes": [
        Row(f"{t} {size} MiB{', clip tracking on' if track else ''}",
            rf"^convert_best/{t}_best/MiB:{size}/track:{track}$", rf"^memcpy_same_bytes/MiB:{size}$", "memcpy",
            "time", "reference only" if track else ">= 0.5 (within 2x memcpy)", None if track else 0.5)
        for track in (0, 1) for t in ("ci16", "ci8", "ci32") for size in (1, 64)
    ],
}


def run_native(build: Path) -> dict[str, dict]:
    results: dict[str, dict] = {}
    for rel in NATIVE:
        exe = build / rel
        if not exe.exists():
            print(f"bench_report: {rel} not built, skipped", file=sys.stderr)
            continue
        print(f"bench_report: running {rel}", file=sys.stderr)
        args = [str(exe), "--benchmark_format=json"]
        if rel in INTERLEAVED_BENCHES:
            args += [f"--benchmark_repetitions={INTERLEAVED_REPETITIONS}",
                     "--benchmark_enable_random_interleaving=true"]
        else:
            args += [f"--benchmark_repetitions={REPETITIONS}", "--benchmark_report_aggregates_only=true"]
        out = subprocess.run(args, capture_output=True, text=True, check=True)
        reps: dict[str, list[float]] = {}
        extremes: dict[str, dict] = {}
        for bench in json.loads(out.stdout)["benchmarks"]:
            if bench.get("run_type") == "iteration" and not bench.get("error_occurred"):
                reps.setdefault(bench["run_name"], []).append(seconds(bench))
            if bench.get("aggregate_name") == "median":
                results[bench["run_name"]] = bench
            elif bench.get("aggregate_name") in ("min", "max"):
                extremes.setdefault(bench["run_name"], {})[bench["aggregate_name"]] = bench
        for name, times in reps.items():
            if name in results:
                results[name]["reps_s"] = times
        # Benchmarks that compute a range keep it beside their median.
        for name, ends in extremes.items():
            if name in results and len(ends) == 2:
                results[name]["range"] = ends
    add_paired_peers(results)
    return results


def add_paired_peers(results: dict[str, dict]) -> None:
    """A benchmark that measured its peer by turns with itself gives the peer's
    rate in its counter peer_bytes_per_second; that becomes a result of its
    own, NAME/peer, with its range where the benchmark keeps one."""
    def as_peer(bench: dict) -> dict:
        return dict(bench, bytes_per_second=bench["peer_bytes_per_second"])
    for name, bench in list(results.items()):
        if "peer_bytes_per_second" in bench:
            peer = as_peer(bench)
            if "range" in bench:
                peer["range"] = {end: as_peer(b) for end, b in bench["range"].items()}
            results[f"{name}/peer"] = peer


def run_python(build: Path) -> dict[str, dict]:
    script = ROOT / "bench" / "wfm" / "bench_wfm_python.py"
    if not script.exists():
        return {}
    print("bench_report: running bench/wfm/bench_wfm_python.py", file=sys.stderr)
    out_file = build / "bench_wfm_python.json"
    subprocess.run([sys.executable, str(script), "--native", str(build / "bench/wfm/bench_wfm_convert"),
                    "--json", str(out_file)], check=True, stdout=subprocess.DEVNULL)
    return {b["name"]: b for b in json.loads(out_file.read_text())["benchmarks"]}


def run_cli(build: Path) -> list[dict]:
    """The vantrel command (record, play, gen) against native peers of the same run."""
    script, native = ROOT / "bench" / "cli" / "bench_cli.py", build / "bench/cli/bench_cli_native"
    if not script.exists() or not native.exists():
        return []
    print("bench_report: running bench/cli/bench_cli.py", file=sys.stderr)
    out_file = build / "bench_cli.json"
    subprocess.run([sys.executable, str(script), "--native", str(native), "--json", str(out_file)],
                   check=True, stdout=subprocess.DEVNULL)
    return json.loads(out_file.read_text())["benchmarks"]


def run_python_roles(build: Path) -> list[dict]:
    script = ROOT / "bench" / "python" / "bench_roles.py"
    native = build / "bench" / "python" / "bench_roles_native"
    if not script.exists() or not native.exists():
        return []
    print("bench_report: running bench/python/bench_roles.py", file=sys.stderr)
    out_file = build / "bench_roles.json"
    subprocess.run([sys.executable, str(script), "--native", str(native), "--json", str(out_file)],
                   check=True, stdout=subprocess.DEVNULL)
    return json.loads(out_file.read_text())["benchmarks"]


def seconds(bench: dict) -> float:
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench.get("time_unit", "ns")]
    return bench["real_time"] * scale


def find(results: dict[str, dict], pattern: str) -> dict | None:
    for name, bench in results.items():
        if re.search(pattern, name):
            return bench
    return None


def describe(bench: dict, metric: str) -> str:
    """The median, and the range of the repetitions where the benchmark keeps one."""
    text = describe_one(bench, metric)
    ends = bench.get("range")
    if ends:
        low, high = sorted(ends.values(), key=lambda b: describe_value(b, metric))
        text += f" (range {describe_one(low, metric)} to {describe_one(high, metric)})"
    return text


def describe_value(bench: dict, metric: str) -> float:
    if metric.startswith("counter:"):
        return bench[metric.split(":", 1)[1]]
    if metric == "rate" and "bytes_per_second" in bench:
        return bench["bytes_per_second"]
    if metric == "rss" and "peak_rss_growth_mib" in bench:
        return bench["peak_rss_growth_mib"]
    return seconds(bench)


def describe_one(bench: dict, metric: str) -> str:
    if metric.startswith("counter:"):
        return f"{bench[metric.split(':', 1)[1]]:.1f} µs"
    if metric == "rate" and "bytes_per_second" in bench:
        return f"{bench['bytes_per_second'] / 1e6:,.0f} MB/s"
    if metric == "items" and "items_per_second" in bench:
        return f"{bench['items_per_second']:,.0f} items/s"
    if metric == "rss" and "peak_rss_growth_mib" in bench:
        return f"{bench['peak_rss_growth_mib']:.1f} MiB"
    t = seconds(bench)
    if t < 1e-6:
        return f"{t * 1e9:.1f} ns"
    if t < 1e-3:
        return f"{t * 1e6:.1f} µs"
    return f"{t * 1e3:.2f} ms"


def ratio(ours: dict, peer: dict, metric: str) -> float:
    if metric.startswith("counter:"):
        name = metric.split(":", 1)[1]
        return peer[name] / ours[name]
    if metric == "rate":
        return ours["bytes_per_second"] / peer["bytes_per_second"]
    if metric == "items":
        return ours["items_per_second"] / peer["items_per_second"]
    if metric == "rss":
        return peer["peak_rss_growth_mib"] / ours["peak_rss_growth_mib"]
    return seconds(peer) / seconds(ours)


def cpu_flags() -> set[str]:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def last_level_cache() -> str:
    best = (0, "")
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            if (index / "type").read_text().strip() == "Instruction":
                continue
            level = int((index / "level").read_text())
            if level > best[0]:
                best = (level, f"L{level} {(index / 'size').read_text().strip()}")
        except (OSError, ValueError):
            continue
    return best[1] or "unknown"


def machine() -> list[str]:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    flags = cpu_flags()
    vector = ", ".join(f for f in ("sse2", "avx2", "fma", "avx512f", "avx512bw", "avx512vl")
                       if f in flags) or "none reported"
    mem_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}",
        f"- CPU: {cpu}, {os.cpu_count()} logical cores; memory {mem_gib:.0f} GiB",
        f"- Vector extensions: {vector}; largest cache: {last_level_cache()}",
        f"- System: {platform.platform()}; load average at the end: {load}",
        f"- Each native figure is the median of {REPETITIONS} repetitions (Google Benchmark); the "
        f"kernel, telemetry ring, publisher CPU and subscriber memory benchmarks take "
        f"{INTERLEAVED_REPETITIONS}, interleaved at random with their peer (those with a range show it).",
    ]


# Kernels against the memory roofline: the time to move the kernel's bytes
# (input read plus output written) at the bandwidth of memcpy of the same
# block size in the same run, 2 x size / t_memcpy. Conversions read cf32
# (4 bytes a component) and write the wire type; mean power only reads.
CONVERSION_OUT_BYTES = {"ci16": 2, "ci8": 1, "ci32": 4}
MEAN_POWER_TYPES = ("ci8", "ci16", "ci32", "cf32", "cf64")


@dataclass
class RooflineRow:
    label: str
    kernel: str       # exact benchmark name
    memcpy: str       # exact benchmark name of memcpy of the same size
    size_bytes: int   # the memcpy's size
    moved_bytes: int  # what the kernel reads and writes
    numpy_key: str | None  # bench_wfm_python.py row with NumPy's time


def roofline_rows() -> list[RooflineRow]:
    rows = []
    for t, out_bytes in CONVERSION_OUT_BYTES.items():
        for mib in (1, 64):
            size = mib << 20
            rows.append(RooflineRow(f"cf32 to {t}, {mib} MiB in", f"convert_best/{t}_best/MiB:{mib}/track:0",
                                    f"memcpy_same_bytes/MiB:{mib}", size, size + size * out_bytes // 4,
                                    f"numpy/{t}/{mib}"))
    for t in MEAN_POWER_TYPES:
        for mib in (1, 64):
            size = mib << 20
            rows.append(RooflineRow(f"mean power {t}, {mib} MiB", f"BM_MeanPower/{t}/{mib}",
                                    f"BM_Memcpy/{mib}", size, size, None))
    return rows


def time_text(t: float) -> str:
    return f"{t * 1e6:,.1f} µs" if t < 1e-3 else f"{t * 1e3:.2f} ms"


def spread(bench: dict) -> str:
    reps = bench.get("reps_s") or [seconds(bench)]
    return f"{time_text(seconds(bench))} ({time_text(min(reps))} – {time_text(max(reps))})"


def render_roofline(results: dict[str, dict], python_by_name: dict[str, dict]) -> list[str]:
    lines = ["", "## Kernels against the memory roofline", "",
             "Roofline time: the bytes a kernel reads and writes at the bandwidth of memcpy of the "
             "same block size in the same run (2 x size / memcpy time). Kernel and memcpy times are "
             f"medians with the range of the repetitions; the ratio is kernel time / roofline time "
             f"(lower is better), target at most {ROOFLINE_TARGET}. NumPy: the same conversion "
             "written as scale, round, clip, astype (best of its runs).", "",
             "| case | kernels | kernel time (range) | memcpy (range) | roofline time | kernel / roofline "
             "| target | met | NumPy |",
             "|---|---|---|---|---|---|---|---|---|"]
    for row in roofline_rows():
        kernel, copy = results.get(row.kernel), results.get(row.memcpy)
        numpy = python_by_name.get(row.numpy_key) if row.numpy_key else None
        numpy_text = time_text(numpy["peer_s"]) if numpy and "peer_s" in numpy else ""
        if kernel is None or copy is None:
            lines.append(f"| {row.label} | | not measured | | | | <= {ROOFLINE_TARGET} | | {numpy_text} |")
            continue
        roof = row.moved_bytes * seconds(copy) / (2 * row.size_bytes)
        r = seconds(kernel) / roof
        met = "yes" if r <= ROOFLINE_TARGET else "**no**"
        lines.append(f"| {row.label} | {kernel.get('label', '')} | {spread(kernel)} | {spread(copy)} | "
                     f"{time_text(roof)} | {r:.2f} | <= {ROOFLINE_TARGET} | {met} | {numpy_text} |")
    return lines


def run_across_hosts(build: Path) -> list[dict]:
    """Rows of the three-simulated-hosts benchmark; none where it cannot run."""
    out_file = build / "bench_across_hosts.json"
    out_file.unlink(missing_ok=True)
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "hosts" / "bench_across_hosts.py"),
                           "--build", str(build), "--json", str(out_file)],
                          stdout=subprocess.DEVNULL)
    if done.returncode != 0:
        print("bench_report: the across-hosts benchmark failed; its table is left out",
              file=sys.stderr)
    return json.loads(out_file.read_text()) if done.returncode == 0 and out_file.exists() else []


def render(results: dict[str, dict], python_results: list[dict],
           host_results: list[dict] | None = None,
           roles_results: list[dict] | None = None, cli_results: list[dict] | None = None) -> str:
    lines = ["# Benchmarks", "",
             "Written by `scripts/bench.sh` (`scripts/bench_report.py`): every figure below was",
             "measured in one run on the machine described here; ratios read the same way",
             "everywhere: above 1 means this project is faster than the peer.", "", "## Machine", ""]
    lines += machine()
    for title, rows in TABLES.items():
        lines += ["", f"## {title}", "",
                  "| case | this project | peer | peer figure | ratio | target | met |",
                  "|---|---|---|---|---|---|---|"]
        for row in rows:
            ours, peer = find(results, row.ours), find(results, row.peer)
            if ours is None or peer is None:
                lines.append(f"| {row.label} | not measured | {row.peer_label} | | | {row.target} | |")
                continue
            r = ratio(ours, peer, row.metric)
            met = "" if row.target_value is None else ("yes" if r >= row.target_value else "**no**")
            lines.append(f"| {row.label} | {describe(ours, row.metric)} | {row.peer_label} | "
                         f"{describe(peer, row.metric)} | {r:.2f} | {row.target} | {met} |")
    lines += render_roofline(results, {row["name"]: row for row in python_results})
    if python_results:
        lines += ["", "## From Python: conversion against NumPy, StreamSink.send against the native send", "",
                  "| case | this project | peer | peer figure | ratio | target | met |",
                  "|---|---|---|---|---|---|---|"]
        for row in python_results:
            met = "" if row.get("target_value") is None else (
                "yes" if row["ratio"] >= row["target_value"] else "**no**")
            lines.append(f"| {row['label']} | {row['ours']} | {row['peer_label']} | {row['peer']} | "
                         f"{row['ratio']:.2f} | {row.get('target', '')} | {met} |")
    if host_results:
        lines += ["", "## Across three simulated hosts (TLS, 3 ms +- 1 ms links): pub->sub", "",
                  "| case | this project | peer | peer figure | ratio |", "|---|---|---|---|---|"]
        for row in host_results:
            lines.append(f"| {row['label']} | {row['ours']} | {row['peer_label']} | "
                         f"{row['peer']} | {row['ratio']:.2f} |")
    if roles_results:
        lines += ["", "## From Python: the role types against the same loops in C", "",
                  "Each case ran repeatedly with the native peer interleaved; the ratio is the median",
                  "over the repetitions, with its range.", "",
                  "| case | this project | peer | peer figure | ratio (range) | target | met |",
                  "|---|---|---|---|---|---|---|"]
        for row in roles_results:
            met = "" if row.get("target_value") is None else (
                "yes" if row["ratio"] >= row["target_value"] else "**no**")
            spread = f" ({row['ratio_range']})" if row.get("ratio_range") else ""
            lines.append(f"| {row['label']} | {row['ours']} | {row['peer_label']} | {row['peer']} | "
                         f"{row['ratio']:.2f}{spread} | {row.get('target', '')} | {met} |")
    if cli_results:
        lines += ["", "## The vantrel command: record, play and gen against native peers", "",
                  "Medians of alternating repetitions with their ranges; the ratio is the median of the",
                  "per-repetition ratios.", "",
                  "| case | this project | peer | peer figure | ratio (range) | target | met |",
                  "|---|---|---|---|---|---|---|"]
        for row in cli_results:
            met = "" if row.get("target_value") is None else (
                "yes" if row["ratio"] >= row["target_value"] else "**no**")
            lines.append(f"| {row['label']} | {row['ours']} | {row['peer_label']} | {row['peer']} | "
                         f"{row['ratio_text']} | {row.get('target', '')} | {met} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/main", type=Path)
    parser.add_argument("--out", default="docs/benchmarks.md", type=Path)
    args = parser.parse_args()
    build = (ROOT / args.build) if not args.build.is_absolute() else args.build
    results = run_native(build)
    python_rows = list(run_python(build).values())
    roles_rows = run_python_roles(build)
    cli_rows = run_cli(build)
    out = ROOT / args.out if not args.out.is_absolute() else args.out
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(render(results, python_rows, run_across_hosts(build), roles_rows, cli_rows))
    print(f"bench_report: wrote {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
