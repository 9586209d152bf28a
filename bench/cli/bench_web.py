"""`vantrel web`: the server's CPU per stream with 1 and 10 viewers, and the
rows per second the viewers get, beside `vantrel spectrum`'s own FFT
throughput measured in the same run.

    .venv/bin/python bench/cli/bench_web.py [--json out.json] [--reps 5]

For each rate (2.4, 10 and 61.44 Msps ci16, `vantrel gen` in real time
through a nats-server this script starts) one `vantrel web` process serves
the stream; repetitions alternate 1 and 10 viewers (WebSocket readers in
this process), and each measures the web process's CPU time over a window
from /proc; after them a headless Chromium page (where there is one) counts
the rows it gets. The ratio of the viewer counts is CPU(1) / CPU(10) (the target:
ten viewers within 1.2x of one, a ratio >= 0.83). Beside it, the cores
`vantrel spectrum`'s Welch FFT (spectrum.welch, FFT 2048, the same window)
would need to transform every sample of the stream, from its throughput
measured between the repetitions. A benchmark, not a test: it prints the
figures and never fails on them.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

from natsfixture import NatsServer  # noqa: E402

from vantrel.cli import spectrum  # noqa: E402

RATES_HZ = tuple(float(r) for r in __import__("os").environ.get("BENCH_WEB_RATES", "2.4e6,10e6,61.44e6").split(","))
VIEWER_COUNTS = (1, 10)
WINDOW_S = 5.0
WARMUP_S = 1.0
ROWS_PER_S = 25.0
FFT = 2048
VANTREL = [sys.executable, "-m", "vantrel"]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> tuple[float, float]:
    """(user, system) CPU seconds of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS


def start(args: list[str], wait_for: str) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([*VANTREL, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    assert proc.stderr is not None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if wait_for in line:
            threading.Thread(target=proc.stderr.read, daemon=True).start()  # keep the pipe drained
            return proc, line
        if not line and proc.poll() is not None:
            break
    proc.kill()
    raise RuntimeError(f"vantrel {args[0]} did not say {wait_for!r}")


class Viewers:
    """N WebSocket readers counting the row frames they receive."""

    def __init__(self, url: str, count: int):
        import websocket

        self.sockets = [websocket.create_connection(url, timeout=10) for _ in range(count)]
        self.rows = [0] * count
        self._stop = False
        self.threads = [threading.Thread(target=self._read, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def _read(self, i: int) -> None:
        ws = self.sockets[i]
        while not self._stop:
            try:
                if isinstance(ws.recv(), bytes):
                    self.rows[i] += 1
            except Exception:  # closed at the end
                return

    def close(self) -> None:
        self._stop = True
        for ws in self.sockets:
            ws.close()


def spectrum_msps(seconds_of_signal: float = 0.5) -> float:
    """Samples per CPU second that spectrum.welch transforms (ci16 in, as
    `vantrel spectrum` converts a stream's blocks)."""
    n = int(2.4e6 * seconds_of_signal)
    raw = np.random.default_rng(1).integers(-3000, 3000, (n, 2), dtype=np.int16)
    started = time.process_time()
    x = spectrum.to_complex(raw, "ci16")
    spectrum.welch(x, FFT, 2.4e6, 0.0)
    return n / (time.process_time() - started) / 1e6


def measure(web_pid: int, ws_url: str, viewers: int) -> tuple[float, float, float]:
    """(cores the web process used, of which in the kernel, the slowest viewer's rows per second)."""
    readers = Viewers(ws_url, viewers)
    try:
        time.sleep(WARMUP_S)
        rows0, (u0, s0), t0 = list(readers.rows), cpu_seconds(web_pid), time.monotonic()
        time.sleep(WINDOW_S)
        rows1, (u1, s1), t1 = list(readers.rows), cpu_seconds(web_pid), time.monotonic()
    finally:
        readers.close()
    seconds = t1 - t0
    return ((u1 - u0) + (s1 - s0)) / seconds, (s1 - s0) / seconds, \
        min(b - a for a, b in zip(rows0, rows1)) / seconds


def page_rows_per_s(url: str) -> float | None:
    """Rows per second a headless Chromium page of the server counts
    (window.vantrelView.rows), or None where there is no Chromium."""
    try:
        from browser import Browser

        browser = Browser()
    except BaseException as error:  # pytest's skip where Chromium is missing
        print(f"bench_web: no page measured: {error}", file=sys.stderr)
        return None
    try:
        page = browser.open(url)
        page.wait_for("window.vantrelView.rows >= 5")
        rows0, t0 = page.view()["rows"], time.monotonic()
        time.sleep(WINDOW_S)
        return (page.view()["rows"] - rows0) / (time.monotonic() - t0)
    finally:
        browser.close()


def median_range(values: list[float], fmt: str) -> str:
    return f"{format(statistics.median(values), fmt)} ({format(min(values), fmt)}–{format(max(values), fmt)})"


def bench_rate(server: NatsServer, rate_hz: float, reps: int) -> list[dict]:
    name = f"web{int(rate_hz)}"
    endpoint = server.endpoint(name)
    web, line = start(["web", endpoint, "--listen", "127.0.0.1:0", "--rows-per-s", str(ROWS_PER_S)],
                      "serving http://")
    base = line.split("serving ", 1)[1].strip().rstrip("/")
    gen = subprocess.Popen([*VANTREL, "gen", endpoint, "--rate", str(rate_hz), "--tone", f"{rate_hz / 8}",
                            "--noise", "-60", "--block", "65536"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cores: dict[int, list[float]] = {n: [] for n in VIEWER_COUNTS}
    kernel: dict[int, list[float]] = {n: [] for n in VIEWER_COUNTS}
    rows: dict[int, list[float]] = {n: [] for n in VIEWER_COUNTS}
    fft_msps: list[float] = []   # spectrum's throughput, between the repetitions
    spectrum_msps(0.1)           # the first call pays for page faults and FFT set-up
    try:
        time.sleep(1.0)
        for rep in range(reps):
            order = VIEWER_COUNTS if rep % 2 == 0 else VIEWER_COUNTS[::-1]
            for n in order:
                c, k, r = measure(web.pid, base.replace("http://", "ws://") + "/ws", n)
                cores[n].append(c)
                kernel[n].append(k)
                rows[n].append(r)
                print(f"{rate_hz / 1e6:g} Msps, {n} viewers, rep {rep}: {c:.3f} cores ({k:.3f} in the kernel), "
                      f"{r:.1f} rows/s", file=sys.stderr)
            fft_msps.append(spectrum_msps())
        page_rate = page_rows_per_s(base + "/")
        with urllib.request.urlopen(base + "/status.json", timeout=10) as reply:
            status = json.loads(reply.read())
    finally:
        gen.send_signal(signal.SIGINT)
        web.send_signal(signal.SIGINT)
        gen.wait(20)
        web.wait(20)
    stream = next(s for s in status["streams"] if s["name"] == name)
    lost = f"{stream['gaps_total']} blocks lost, {status['dropped']} dropped by the client"
    msps = rate_hz / 1e6
    ratios = [a / b for a, b in zip(cores[1], cores[10])]
    spectrum_cores = [msps / m for m in fft_msps]
    label = f"{msps:g} Msps ci16, FFT {FFT}, average 4, {ROWS_PER_S:g} rows/s ({reps} reps; {lost})"
    user = {n: [c - k for c, k in zip(cores[n], kernel[n])] for n in VIEWER_COUNTS}
    user_ratios = [a / b for a, b in zip(user[1], user[10])]
    page_row = [] if page_rate is None else [
        dict(name=f"web/{name}/page_rows", label=f"rows per second in a headless Chromium page: {label}",
             ours=f"{page_rate:.1f} rows/s (one window of {WINDOW_S:g} s)", peer_label="the rows asked",
             peer=f"{ROWS_PER_S:g} rows/s", ratio=page_rate / ROWS_PER_S,
             ratio_text=f"{page_rate / ROWS_PER_S:.2f}", target=">= 0.95", target_value=0.95)]
    return page_row + [
        dict(name=f"web/{name}/viewers", label=f"server CPU, 10 viewers against 1: {label}",
             ours=median_range(cores[10], ".3f") + f" cores (kernel {median_range(kernel[10], '.3f')})",
             peer_label="the same server with 1 viewer",
             peer=median_range(cores[1], ".3f") + f" cores (kernel {median_range(kernel[1], '.3f')})",
             ratio=statistics.median(ratios),
             ratio_text=median_range(ratios, ".2f"), target=">= 0.83 (10 viewers within 1.2x of 1)",
             target_value=1 / 1.2),
        dict(name=f"web/{name}/viewers_user", label=f"server CPU outside the kernel, 10 viewers against 1: {label}",
             ours=median_range(user[10], ".3f") + " cores", peer_label="the same server with 1 viewer",
             peer=median_range(user[1], ".3f") + " cores", ratio=statistics.median(user_ratios),
             ratio_text=median_range(user_ratios, ".2f"), target="reference", target_value=None),
        dict(name=f"web/{name}/spectrum", label=f"server CPU with 1 viewer against an FFT of every sample: {label}",
             ours=median_range(cores[1], ".3f") + " cores",
             peer_label="cores vantrel spectrum's Welch FFT needs for every sample (its throughput, same run)",
             peer=median_range(spectrum_cores, ".3f") + f" cores ({median_range(fft_msps, '.1f')} Msps a core)",
             ratio=statistics.median(s / c for s, c in zip(spectrum_cores, cores[1])),
             ratio_text=median_range([s / c for s, c in zip(spectrum_cores, cores[1])], ".2f"),
             target="reference", target_value=None),
        dict(name=f"web/{name}/rows", label=f"rows per second at the slowest of 10 viewers: {label}",
             ours=median_range(rows[10], ".1f") + " rows/s", peer_label="the rows asked",
             peer=f"{ROWS_PER_S:g} rows/s", ratio=statistics.median(rows[10]) / ROWS_PER_S,
             ratio_text=median_range([r / ROWS_PER_S for r in rows[10]], ".2f"), target=">= 0.95",
             target_value=0.95),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="also write the rows to this file (for the report)")
    parser.add_argument("--reps", type=int, default=5, help="repetitions of each viewer count (default 5)")
    args = parser.parse_args()
    server = NatsServer().start()
    rows: list[dict] = []
    try:
        for rate in RATES_HZ:
            rows += bench_rate(server, rate, args.reps)
    finally:
        server.cleanup()
    for row in rows:
        print(f"{row['label']}: {row['ours']} | {row['peer_label']}: {row['peer']} | ratio {row['ratio_text']}")
    if args.json:
        Path(args.json).write_text(json.dumps({"benchmarks": rows}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
