"""Waveform sink from Python: conversion beside the NumPy expression a user
would write instead, and StreamSink.send beside the native publisher.

    .venv/bin/python bench/wfm/bench_wfm_python.py [--native build/X/bench/wfm/bench_wfm_convert]

With --native the Google Benchmark binary is run for the native conversion
figures (JSON) and printed side by side with NumPy and memcpy. The send
comparison starts its own nats-server (tests/python/natsfixture.py) and
publishes the same cf32 blocks through StreamSink.send (unity gain: the
array goes to the publisher without a copy) and through dp_pub_send_cf32
called with ctypes on the same shared object. A benchmark, not a test:
it prints figures and the ratios against the targets, and never fails on them.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import vantrel.wfm.wfm_sink as wfm_sink
from vantrel.wfm import StreamSink

REPO = Path(__file__).resolve().parents[2]
MIB = 1 << 20
SIZES_MIB = (1, 64)


def best_time_s(fn, min_total_s: float = 0.5, min_runs: int = 5) -> float:
    """Smallest wall time of repeated calls (the least disturbed run)."""
    times = []
    started = time.perf_counter()
    while len(times) < min_runs or time.perf_counter() - started < min_total_s:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def signal(nbytes: int) -> np.ndarray:
    rng = np.random.default_rng(1)
    floats = rng.normal(0.0, 0.4, nbytes // 4).astype(np.float32)
    return floats.view(np.complex64)


# What a user would write without the sink: scale, round, clip, cast.
def numpy_ci16(iq):
    return np.clip(np.round(iq.view(np.float32) * 32768.0), -32768, 32767).astype(np.int16)


def numpy_ci8(iq):
    return np.clip(np.round(iq.view(np.float32) * 128.0), -128, 127).astype(np.int8)


def numpy_ci32(iq):
    v = iq.view(np.float32).astype(np.float64) * 2147483648.0
    return np.clip(np.round(v), -2147483648, 2147483647).astype(np.int32)


NUMPY = {"ci16": numpy_ci16, "ci8": numpy_ci8, "ci32": numpy_ci32}
FULL_SCALE = {"ci16": 32767 / 32768, "ci8": 127 / 128, "ci32": 1.0}


def numpy_with_meters(stype, iq):
    """The conversion plus what the sink also measures: peak and clip count."""
    x = iq.view(np.float32)
    out = NUMPY[stype](iq)
    peak = np.abs(x).max()
    clipped = np.count_nonzero((x > FULL_SCALE[stype]) | (x < -1.0))
    return out, peak, clipped


def native_figures(binary: str) -> dict[tuple[str, int], float]:
    """Seconds per block from the Google Benchmark binary, keyed (name, MiB)."""
    out = subprocess.run(
        [binary, "--benchmark_format=json",
         "--benchmark_filter=memcpy|convert_best/ci(16|8|32)_best/MiB:[0-9]+/track:0",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        mib = int(name.split("MiB:")[1].split("/")[0])
        key = "memcpy" if name.startswith("memcpy") else name.split("/")[1].split("_")[0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
        figures[(key, mib)] = b["real_time"] * scale
    return figures


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f} ms"


def conversion_table(native: dict[tuple[str, int], float] | None) -> list[dict]:
    rows = []
    print("conversion cf32 -> wire type (time per block; lower is better)")
    print(f"{'type':>5} {'block':>7} {'numpy':>10} {'+meters':>10} {'native':>10} {'memcpy':>10} "
          f"{'numpy/native':>13} {'+meters/native':>15} {'native/memcpy':>14}")
    for mib in SIZES_MIB:
        iq = signal(mib * MIB)
        for stype in ("ci16", "ci8", "ci32"):
            t_numpy = best_time_s(lambda: NUMPY[stype](iq))
            t_metered = best_time_s(lambda: numpy_with_meters(stype, iq))
            line = f"{stype:>5} {mib:>4}MiB {t_numpy * 1e3:>8.3f}ms {t_metered * 1e3:>8.3f}ms"
            if native:
                t_native = native[(stype, mib)]
                t_memcpy = native[("memcpy", mib)]
                line += (f" {t_native * 1e3:>8.3f}ms {t_memcpy * 1e3:>8.3f}ms "
                         f"{t_numpy / t_native:>12.1f}x {t_metered / t_native:>14.1f}x "
                         f"{t_native / t_memcpy:>13.2f}x")
                rows.append(dict(name=f"numpy/{stype}/{mib}", label=f"{stype} {mib} MiB", ours=ms(t_native),
                                 peer_label="NumPy scale, round, clip, astype", peer=ms(t_numpy),
                                 peer_s=t_numpy,
                                 ratio=t_numpy / t_native, target=">= 5", target_value=5.0))
                rows.append(dict(name=f"numpy_meters/{stype}/{mib}", label=f"{stype} {mib} MiB",
                                 ours=ms(t_native), peer_label="NumPy, plus peak and clip count",
                                 peer=ms(t_metered), ratio=t_metered / t_native,
                                 target="reference only", target_value=None))
            print(line)
    print("targets: numpy/native >= 5x, native/memcpy <= 2x\n")
    return rows


def send_table(blocks_per_run: int) -> list[dict]:
    rows = []
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from natsfixture import NatsServer  # the tests' server fixture

    lib = ctypes.CDLL(wfm_sink.__file__)
    lib.dp_pub_create.restype = ctypes.c_void_p
    lib.dp_pub_create.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    lib.dp_pub_send_cf32.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.c_double, ctypes.c_double]
    lib.dp_pub_destroy.argtypes = [ctypes.c_void_p]

    server = NatsServer().start()
    try:
        print("send of cf32 blocks at unity gain (time per block, includes the publish)")
        print(f"{'block':>7} {'StreamSink.send':>16} {'dp_pub_send_cf32':>17} {'python/native':>14}")
        for mib in SIZES_MIB:
            iq = signal(mib * MIB)
            n = iq.size
            ptr = iq.ctypes.data
            sink = StreamSink(server.endpoint("bench_py"), "cf32")
            pub = lib.dp_pub_create(server.endpoint("bench_native").encode(), 0x4643)
            runs = 5 if mib == 1 else 3
            count = blocks_per_run if mib == 1 else max(2, blocks_per_run // 32)

            def python_run():
                for _ in range(count):
                    sink.send(iq, 1e6, 1e8)

            def native_run():
                for _ in range(count):
                    lib.dp_pub_send_cf32(pub, ptr, n, 1e6, 1e8)

            # Interleave the two so that both see the same server and machine state.
            py_times, native_times = [], []
            for _ in range(runs):
                py_times.append(best_time_s(python_run, 0.0, 1) / count)
                native_times.append(best_time_s(native_run, 0.0, 1) / count)
            t_py, t_native = statistics.median(py_times), statistics.median(native_times)
            print(f"{mib:>4}MiB {t_py * 1e3:>14.3f}ms {t_native * 1e3:>15.3f}ms "
                  f"{t_native / t_py:>13.2f}x")
            rows.append(dict(name=f"send/{mib}", label=f"StreamSink.send, cf32 unity gain, {mib} MiB blocks",
                             ours=ms(t_py), peer_label="native dp_pub_send_cf32", peer=ms(t_native),
                             ratio=t_native / t_py, target=">= 0.9", target_value=0.9))
            sink.close()
            lib.dp_pub_destroy(pub)
        print("python/native is the throughput ratio; target >= 0.9x")
    finally:
        server.cleanup()
    return rows


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", help="path of the bench_wfm_convert binary")
    parser.add_argument("--blocks", type=int, default=64, help="1 MiB blocks per send run")
    parser.add_argument("--json", help="also write the comparisons to this file (for the report)")
    args = parser.parse_args(argv)
    rows = conversion_table(native_figures(args.native) if args.native else None)
    rows += send_table(args.blocks)
    if args.json:
        Path(args.json).write_text(json.dumps({"benchmarks": rows}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
