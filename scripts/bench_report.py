"""Run every benchmark and write docs/benchmarks.md.

    .venv/bin/python scripts/bench_report.py [--build build/main] [--out docs/benchmarks.md]

Each table puts this project's figure beside the peer measured in the same
run (raw nats.c, NumPy, memcpy, Boost's SPSC queue, ZeroMQ) with the ratio
and the target (iceoryx2 for the shared-memory figures from Python). Every
figure comes from this run; none is typed in.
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
# Benchmarks whose cases are interleaved at random with their peer, so that
# both sides meet the same moments of a shared machine, each repeated this
# many times: the kernels against memcpy, the telemetry ring against Boost's
# queue, the publisher's CPU and the subscriber's memory against raw nats.c,
# and the shared-memory transport against a bare ring and against itself in
# other modes.
INTERLEAVED_BENCHES = {"bench/core/bench_mean_power", "bench/wfm/bench_wfm_convert",
                       "bench/telemetry/bench_tlm_ring", "bench/transport/bench_publisher_cost",
                       "bench/shm/bench_shm"}
INTERLEAVED_REPETITIONS = 7
# Counters of the shared-memory benchmarks shown beside their figures.
SHM_COUNTERS = {
    "wasted_copy_fraction": "copies thrown away after the copy, of all copies made",
    "lost_fraction": "blocks lost (skipped or overwritten), of all blocks sent",
    "writer_cuts": "times the writer stopped waiting for a lossless reader",
}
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
    ] + [
        Row(f"{mib} MiB blocks, writer flat out, one default reader (delivered)",
            rf"^shm_flat_out/MiB:{mib}/", rf"^bare_memcpy_ring/MiB:{mib}/",
            "bare memcpy ring (its writer waits for its reader)", "rate", ">= 0.8", 0.8)
        for mib in (1, 8)
    ] + [
        Row(f"{mib} MiB blocks, {n} lossless reader{'s' if n > 1 else ''} (aggregate, zero-copy view, no byte read)",
            rf"^shm_lossless/MiB:{mib}/readers:{n}/", rf"^bare_memcpy_ring/MiB:{mib}/",
            "bare memcpy ring, one reader", "rate", "reference only", None)
        for mib in (1, 8) for n in (1, 4)
    ] + [
        Row(f"{mib} MiB blocks, {n} lossless reader{'s' if n > 1 else ''} (aggregate, zero-copy view, {what})",
            rf"^shm_lossless_view/MiB:{mib}/readers:{n}/read:{mode}/", rf"^bare_memcpy_ring/MiB:{mib}/",
            "bare memcpy ring, one reader", "rate", "reference only", None)
        for mib in (1, 8) for n in (1, 4)
        for mode, what in (("one_element", "one element read"), ("copy_out", "block copied out"))
    ] + [
        Row("64 KiB send-to-receive latency, p50, spin on", r"^shm_latency/KiB:64",
            r"^shm_latency_spin_off/KiB:64", "the same with VANTREL_SHM_SPIN_US=0",
            "counter:p50_us", "reference only", None),
        Row("64 KiB send-to-receive latency, p99, spin on", r"^shm_latency/KiB:64",
            r"^shm_latency_spin_off/KiB:64", "the same with VANTREL_SHM_SPIN_US=0",
            "counter:p99_us", "reference only", None),
        Row("writer CPU per byte, four lossless readers", r"^shm_writer_cost/lossless_readers:4",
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


def run_doors(build: Path) -> list[dict]:
    """GNU Radio through the ZeroMQ door against pyzmq, and capture from the
    driver=vantrel module against SoapySDRUtil, each peer in the same run;
    none where GNU Radio or SoapySDR is missing (the scripts say so)."""
    rows = []
    for script, extra in (("bench_gnuradio.py", ["--native", str(build / "tools/bridge/vantrel-bridge")]),
                          ("bench_soapy.py", [])):
        path = ROOT / "bench" / "cli" / script
        out_file = build / script.replace(".py", ".json")
        out_file.unlink(missing_ok=True)
        print(f"bench_report: running bench/cli/{script}", file=sys.stderr)
        env = dict(os.environ, DP_LIBRARY=str(build / "wfm_sink.so"))
        subprocess.run([sys.executable, str(path), *extra, "--json", str(out_file)], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        if out_file.exists():
            rows += json.loads(out_file.read_text())["benchmarks"]
    return rows


DOORS_TITLE = "## SDR doors: GNU Radio and SoapySDR against their own tools"


def render_doors(rows: list[dict]) -> list[str]:
    if not rows:
        return []
    lines = ["", DOORS_TITLE, "",
             f"Measured {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}. Medians of repeated "
             "runs with their ranges;",
             "the ratio is the median of the per-run ratios, each run's peer reading the same messages or",
             "the same device at the same time. GNU Radio's flowgraph is unthrottled, so the pyzmq peer's",
             "figure is what the flowgraph made. The bridge's figure runs from the stream's first message",
             "(as the pyzmq peer saw it) to the vantrel subscriber's last, so a striped subscriber's wait",
             "for its first frames (reorder_ms) counts; the striped cases name the sequence gaps and the",
             "blocks out of order that the subscriber saw.", ""]
    return lines + ratio_table(rows)


def ratio_table(rows: list[dict]) -> list[str]:
    """Rows that carry their own texts (ours, peer, ratio_text) and a target, as a table."""
    lines = ["| case | this project | peer | peer figure | ratio (range) | target | met |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        met = "" if row.get("target_value") is None else (
            "yes" if row["ratio"] >= row["target_value"] else "**no**")
        lines.append(f"| {row['label']} | {row['ours']} | {row['peer_label']} | {row['peer']} | "
                     f"{row['ratio_text']} | {row.get('target', '')} | {met} |")
    return lines


def replace_section(text: str, title: str, lines: list[str]) -> str:
    """The report with one section (its title to the next) made anew, or added at the end."""
    body = text.splitlines()
    new = lines[1:] if lines and lines[0] == "" else lines
    if title in body:
        start = body.index(title)
        end = next((i for i in range(start + 1, len(body)) if body[i].startswith("## ")), len(body))
        while end > start and end < len(body) and body[end - 1] == "":
            end -= 1
        body[start:end] = new
    else:
        body += [""] + new
    return "\n".join(body).rstrip("\n") + "\n"


def run_spectrum(build: Path) -> list[dict]:
    """vantrel spectrum against a plain NumPy Welch (and SciPy's) over the same file."""
    script = ROOT / "bench" / "cli" / "bench_spectrum.py"
    if not script.exists():
        return []
    print("bench_report: running bench/cli/bench_spectrum.py", file=sys.stderr)
    out_file = build / "bench_spectrum.json"
    subprocess.run([sys.executable, str(script), "--json", str(out_file)], check=True, stdout=subprocess.DEVNULL)
    return json.loads(out_file.read_text())["benchmarks"]


SPECTRUM_TITLE = "## The vantrel command: spectrum against NumPy and SciPy"


def render_spectrum(rows: list[dict]) -> list[str]:
    if not rows:
        return []
    return ["", SPECTRUM_TITLE, "",
            "Whole processes, each started and timed from here with its peak resident memory",
            "(VmHWM); the sides alternate in every repetition. Medians with their ranges; the",
            "ratio is the median of the per-repetition ratios of the peer's time to ours. The",
            "NumPy and SciPy peers read the file through a memory map, whose pages count as",
            "resident once read.", ""] + ratio_table(rows)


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


def run_web(build: Path) -> list[dict]:
    """vantrel web's server CPU with 1 and 10 viewers, beside vantrel spectrum's FFT throughput."""
    script = ROOT / "bench" / "cli" / "bench_web.py"
    try:
        import aiohttp  # noqa: F401
        import websocket  # noqa: F401
    except ImportError as error:
        print(f"bench_report: the web benchmark needs aiohttp and websocket-client ({error}); left out",
              file=sys.stderr)
        return []
    print("bench_report: running bench/cli/bench_web.py", file=sys.stderr)
    out_file = build / "bench_web.json"
    subprocess.run([sys.executable, str(script), "--json", str(out_file)], check=True, stdout=subprocess.DEVNULL)
    return json.loads(out_file.read_text())["benchmarks"]


def run_shm_python(build: Path) -> dict:
    """shm:// from Python against iceoryx2 and ZeroMQ; rows and the reasons of skipped ones."""
    script = ROOT / "bench" / "shm" / "bench_shm_python.py"
    print("bench_report: running bench/shm/bench_shm_python.py", file=sys.stderr)
    out_file = build / "bench_shm_python.json"
    env = dict(os.environ, DP_LIBRARY=str(build / "wfm_sink.so"))
    subprocess.run([sys.executable, str(script), "--json", str(out_file)], check=True,
                   stdout=subprocess.DEVNULL, env=env)
    return json.loads(out_file.read_text())


def render_shm_counters(results: dict[str, dict]) -> list[str]:
    names = sorted(n for n in results if n.startswith(("shm_flat_out", "shm_lossless")))
    if not names:
        return []
    lines = ["", "## Shared-memory transport: what the flat-out runs lost and wasted", "",
             "Medians of the same repetitions as the figures above; "
             + "; ".join(f"`{k}`: {v}" for k, v in SHM_COUNTERS.items()) + ".", "",
             "| benchmark | " + " | ".join(SHM_COUNTERS) + " |",
             "|---|" + "---|" * len(SHM_COUNTERS)]
    for name in names:
        bench = results[name]
        cells = [f"{bench.get(k, 0):.4f}" if k != "writer_cuts" else f"{bench.get(k, 0):.0f}"
                 for k in SHM_COUNTERS]
        lines.append(f"| {name.split('/min_time')[0]} | " + " | ".join(cells) + " |")
    return lines


def render_ratio_rows(title: str, intro: list[str], rows: list[dict]) -> list[str]:
    lines = ["", f"## {title}", "", *intro,
             "| case | this project | peer | peer figure | ratio (range) | target | met |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        met = "" if row.get("target_value") is None else (
            "yes" if row["ratio"] >= row["target_value"] else "**no**")
        spread = f" ({row['ratio_range']})" if row.get("ratio_range") else ""
        lines.append(f"| {row['label']} | {row['ours']} | {row['peer_label']} | {row['peer']} | "
                     f"{row['ratio']:.2f}{spread} | {row.get('target', '')} | {met} |")
    return lines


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
        f"kernel, telemetry ring, publisher CPU, subscriber memory and shared-memory benchmarks take "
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


WEB_TITLE = "## vantrel web: server CPU per stream with 1 and 10 viewers, against vantrel spectrum's FFT"


def render_web(web_results: list[dict], own_run: bool = False) -> list[str]:
    if not web_results:
        return []
    lines = ["", WEB_TITLE, "",
             "One `vantrel web` per rate, `vantrel gen` streaming ci16 in real time through NATS; the",
             "repetitions alternate 1 and 10 viewers (WebSocket readers). CPU is the web process's",
             "user + system time over the window; the kernel's share is mostly the loopback TCP",
             "delivery to each viewer, which the sender pays on loopback. Medians with ranges.", ""]
    if own_run:
        lines += [f"Measured on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC} in a run "
                  "of its own (`scripts/bench_report.py --only web`), on the machine above.", ""]
    return lines + ratio_table(web_results)


# 4 stripes against one connection, on loopback, with at least 8 cores.
STRIPES_TARGET = 2.5
STRIPES_TARGET_CORES = 8


def run_stripes(build: Path) -> dict:
    """The stripes benchmark: interleaved rounds on loopback, then the
    sustained 60 s 1 GB/s run (which skips itself on fewer than 8 cores)."""
    exe = build / "bench" / "stripes" / "bench_stripes"
    if not exe.exists():
        return {}
    rounds_file, sustain_file = build / "bench_stripes.json", build / "bench_stripes_sustain.json"
    for f in (rounds_file, sustain_file):
        f.unlink(missing_ok=True)
    subprocess.run([str(exe), "--seconds", "3", "--rounds", "7", "--json", str(rounds_file)],
                   stdout=subprocess.DEVNULL, check=False)
    sustained = subprocess.run([str(exe), "sustain", "--seconds", "60", "--rate", "1e9", "--stripes", "4",
                                "--json", str(sustain_file)], capture_output=True, text=True, check=False)
    out = json.loads(rounds_file.read_text()) if rounds_file.exists() else {}
    hosts_file = build / "bench_stripes_hosts.json"
    hosts_file.unlink(missing_ok=True)
    subprocess.run([sys.executable, str(ROOT / "bench" / "stripes" / "bench_stripes_hosts.py"),
                    "--build", str(build), "--json", str(hosts_file)], stdout=subprocess.DEVNULL, check=False)
    if hosts_file.exists():
        out["hosts"] = json.loads(hosts_file.read_text())
    if sustain_file.exists():
        out["sustain"] = json.loads(sustain_file.read_text())
    else:
        out["sustain_note"] = sustained.stdout.strip() or sustained.stderr.strip()
    return out


STRIPES_TITLE = "## Striped streams: 1 MiB blocks over N connections against one connection, loopback"


def render_stripes(figures: dict) -> list[str]:
    if not figures.get("cases"):
        return []
    cores = figures["cores"]
    lines = ["", STRIPES_TITLE, "",
             f"One nats-server, a native producer and a striped subscriber in one process; "
             f"{figures['rounds']} rounds of {figures['seconds']:.0f} s each, the cases in a fresh random "
             "order every round; medians with their ranges; the ratio is the median of the per-round "
             "ratios to the one connection of the same round. CPU: seconds per GB received, of the client "
             "process (producer and subscriber) and of the server.", "",
             "| case | GB/s (range) | ratio to one connection (range) | client CPU s/GB | server CPU s/GB "
             "| blocks missing | target | met |", "|---|---|---|---|---|---|---|---|"]
    for case in figures["cases"]:
        label = "one connection (unstriped)" if case["stripes"] == 0 else f"{case['stripes']} stripes"
        target, met = "", ""
        if case["stripes"] == 4:
            target = f">= {STRIPES_TARGET} with >= {STRIPES_TARGET_CORES} cores"
            met = (f"skipped ({cores} cores)" if cores < STRIPES_TARGET_CORES
                   else ("yes" if case["ratio"] >= STRIPES_TARGET else "**no**"))
        lines.append(f"| {label} | {case['gb_per_s']:.3f} ({case['gb_per_s_range']}) | {case['ratio']:.2f} "
                     f"({case['ratio_range']}) | {case['client_cpu_s_per_gb']:.2f} | "
                     f"{case['server_cpu_s_per_gb']:.2f} | {case['missing_blocks']} | {target} | {met} |")
    sustain = figures.get("sustain")
    if sustain:
        met = "yes" if sustain["missing_blocks"] == 0 and sustain["ended"] and sustain["gb_per_s"] >= 0.99 * (
            sustain["rate_asked"] / 1e9) else "**no**"
        lines += ["", f"Sustained: {sustain['seconds']:.0f} s paced at {sustain['rate_asked'] / 1e9:.2f} GB/s "
                  f"(250 Msps ci16) over {sustain['stripes']} stripes: {sustain['gb_per_s']:.3f} GB/s received, "
                  f"{sustain['missing_blocks']} blocks missing, client CPU {sustain['client_cpu_s_per_gb']:.2f} "
                  f"s/GB, server CPU {sustain['server_cpu_s_per_gb']:.2f} s/GB; target: no gap at the rate "
                  f"asked; met: {met}."]
    elif figures.get("sustain_note"):
        lines += ["", f"Sustained 1 GB/s run: {figures['sustain_note']}"]
    if figures.get("hosts"):
        lines += ["", "### The same across three simulated hosts (TLS, 3 ms +- 1 ms userspace links)", "",
                  "Host 1 to host 2, both naming all three servers; the userspace delay links cap the "
                  "throughput, so these are figures without a target. CPU: the two clients together, "
                  "the three servers together.", "",
                  "| case | GB/s (range) | ratio to one connection (range) | client CPU s/GB | server CPU s/GB "
                  "| blocks missing |", "|---|---|---|---|---|---|"]
        for case in figures["hosts"]:
            label = "one connection (unstriped)" if case["stripes"] == 0 else f"{case['stripes']} stripes"
            lines.append(f"| {label} | {case['gb_per_s']} | {case['ratio']} | {case['client_cpu_s_per_gb']} | "
                         f"{case['server_cpu_s_per_gb']} | {case['missing_blocks']} |")
    return lines


def render(results: dict[str, dict], python_results: list[dict],
           host_results: list[dict] | None = None,
           roles_results: list[dict] | None = None, cli_results: list[dict] | None = None,
           door_results: list[dict] | None = None, web_results: list[dict] | None = None,
           spectrum_results: list[dict] | None = None, stripes_figures: dict | None = None,
           shm_python: dict | None = None) -> str:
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
    lines += render_shm_counters(results)
    if shm_python:
        intro = ["bench/shm/bench_shm_python.py: Python to Python on one host, every block delivered",
                 "(ours: `shm://NAME?lossless`, whose blocks are zero-copy views into the ring;",
                 "iceoryx2: safe overflow off, the publisher retries until delivered, a sample pool",
                 "as large as our ring; its subscriber polls). Each worker has one OpenBLAS thread.",
                 "Each case ran ours and the peer back to back in random order, repeated; the ratio",
                 "is the median with its range.", ""]
        intro += [f"- {reason}" for reason in shm_python.get("skipped", [])]
        lines += render_ratio_rows("Shared memory from Python: against iceoryx2 and ZeroMQ ipc", intro,
                                   shm_python.get("benchmarks", []))
    lines += render_roofline(results, {row["name"]: row for row in python_results})
    lines += render_stripes(stripes_figures or {})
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
        lines += render_ratio_rows("From Python: the role types against the same loops in C",
                                   ["Each case ran repeatedly with the native peer interleaved; the ratio is the median",
                                    "over the repetitions, with its range.", ""], roles_results)
    if cli_results:
        lines += ["", "## The vantrel command: record, play and gen against native peers", "",
                  "Medians of alternating repetitions with their ranges; the ratio is the median of the",
                  "per-repetition ratios.", ""]
        lines += ratio_table(cli_results)
    lines += render_doors(door_results or [])
    lines += render_web(web_results or [])
    lines += render_spectrum(spectrum_results or [])
    return "\n".join(lines) + "\n"


# Sections that `--only NAME` runs alone, each (its title, what makes its lines).
SECTIONS = {
    "doors": (DOORS_TITLE, lambda build: render_doors(run_doors(build))),
    "web": (WEB_TITLE, lambda build: render_web(run_web(build), own_run=True)),
    "spectrum": (SPECTRUM_TITLE, lambda build: render_spectrum(run_spectrum(build))),
    "stripes": (STRIPES_TITLE, lambda build: render_stripes(run_stripes(build))),
}


SHM_SECTION_PREFIXES = ("Shared-memory transport", "Shared memory from Python")


def sections(text: str) -> list[tuple[str, str]]:
    """A report as (title, body) pairs in order; the first title is "" (the preamble)."""
    parts = re.split(r"^## ", text, flags=re.M)
    out = [("", parts[0])]
    for part in parts[1:]:
        title, _, body = part.partition("\n")
        out.append((title, body))
    return out


def update_shm_sections(build: Path, out: Path) -> int:
    """Measure the shared-memory figures alone and put their sections into the report."""
    global NATIVE
    NATIVE = [rel for rel in NATIVE if rel in ("bench/shm/bench_shm", "bench/zmq/bench_zmq")]
    fresh = sections(render(run_native(build), [], shm_python=run_shm_python(build)))
    stamp = (f"\n(Measured alone with `scripts/bench_report.py --only shm` on "
             f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}, load average "
             + ", ".join(f"{x:.1f}" for x in os.getloadavg()) + "; rows whose peer is the NATS path "
             "are measured by the full run.)\n")
    new = {t: b for t, b in fresh if t.startswith(SHM_SECTION_PREFIXES)}
    old = sections(out.read_text()) if out.exists() else [("", "# Benchmarks\n\n")]
    # A row this run could not measure (its peer is the NATS path) keeps the
    # full run's figures, marked as such.
    old_rows = {}
    for title, body in old:
        for line in body.splitlines():
            cells = line.split(" | ")
            if title in new and line.startswith("| ") and len(cells) > 2 and "not measured" not in line:
                old_rows[(title, cells[0], cells[2])] = line
    for title in new:
        kept = []
        for line in new[title].splitlines():
            cells = line.split(" | ")
            if "| not measured |" in line and (title, cells[0], cells[2]) in old_rows:
                line = old_rows[(title, cells[0], cells[2])].replace(" | ", " (from the last full run) | ", 1)
            kept.append(line)
        new[title] = "\n".join(kept) + "\n"
    merged, placed = [], set()
    for title, body in old:
        if title.startswith(SHM_SECTION_PREFIXES):
            if title in new:
                merged.append((title, new[title].rstrip("\n") + "\n" + stamp + "\n"))
                placed.add(title)
            continue
        merged.append((title, body))
    for title, body in new.items():
        if title not in placed:
            merged.append((title, body.rstrip("\n") + "\n" + stamp + "\n"))
    text = merged[0][1] + "".join(f"## {t}\n{b}" for t, b in merged[1:])
    out.write_text(text)
    print(f"bench_report: updated the shared-memory sections of {out}", file=sys.stderr)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/main", type=Path)
    parser.add_argument("--out", default="docs/benchmarks.md", type=Path)
    parser.add_argument("--only", choices=sorted([*SECTIONS, "shm"]),
                        help="run only this benchmark and replace its section of the existing report "
                             "(shm: the shared-memory benchmarks and ZeroMQ, their peer)")
    args = parser.parse_args()
    build = (ROOT / args.build) if not args.build.is_absolute() else args.build
    out = ROOT / args.out if not args.out.is_absolute() else args.out
    if args.only == "shm":
        return update_shm_sections(build, out)
    if args.only:
        title, make = SECTIONS[args.only]
        lines = make(build)  # measured first: the report may change meanwhile
        out.write_text(replace_section(out.read_text(), title, lines))
        print(f"bench_report: wrote the {args.only} section of {out}", file=sys.stderr)
        return 0
    results = run_native(build)
    python_rows = list(run_python(build).values())
    roles_rows = run_python_roles(build)
    cli_rows = run_cli(build)
    door_rows = run_doors(build)
    spectrum_rows = run_spectrum(build)
    out.parent.mkdir(parents=True, exist_ok=True)
    web_rows = run_web(build)
    stripes_figures = run_stripes(build)
    shm_python = run_shm_python(build)
    out.write_text(render(results, python_rows, run_across_hosts(build), roles_rows, cli_rows, door_rows,
                          web_rows, spectrum_rows, stripes_figures, shm_python))
    print(f"bench_report: wrote {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
