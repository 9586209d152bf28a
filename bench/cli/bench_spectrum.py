"""`vantrel spectrum` over a 512 MiB ci16 recording against a plain NumPy
Welch over the same file, measured in the same run.

    .venv/bin/python bench/cli/bench_spectrum.py [--json out.json] [--reps 5] [--dir DIR]

Every side is a process of its own, timed from start to exit, with its peak
resident memory (VmHWM polled from here):

- vantrel spectrum FILE --csv OUT --fft N --duration (the whole file), with
  its FFTs on up to 4 worker threads, and the same on one thread (the
  module's worker count set to 1 before the command runs), for reference;
- the peer: NumPy alone, the file read in chunks of whole segments,
  converted to complex64, periodic Hann window, 50 % overlap, every segment
  averaged, the same FFT size;
- SciPy's signal.welch over the same chunks, averaged (reference only).

The sides alternate in each repetition (the order rotating), so a drift of
the machine's load favours none; figures are medians with their ranges, a
ratio is the median of the per-repetition ratios. A benchmark, not a test:
it prints the figures and never fails on them.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

FILE_BYTES = 512 << 20
RATE = 10e6
NFFT = 1024
REPS = 5

# vantrel spectrum with its FFTs on one thread.
ONE_THREAD = """
import sys
from vantrel.cli import main, spectrum_welch
spectrum_welch.WORKERS = 1
sys.exit(main(sys.argv[1:]))
"""

# The peers, run as `python -c PEER path nfft out.npy`. Each reads the file in
# chunks of whole segments that overlap by half a segment, as vantrel does.
COMMON = """
import sys, numpy as np
path, nfft, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
step = nfft // 2
raw = np.memmap(path, dtype="<i2", mode="r").reshape(-1, 2)
n = len(raw)
per_chunk = (1 << 20) // step * step
window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(nfft) / nfft)).astype(np.float32)
def chunks():
    for a in range(0, n - nfft + 1, per_chunk):
        b = min(n, a + per_chunk + step)
        yield (raw[a:b].astype(np.float32) / 32768).view(np.complex64).ravel()
"""
NUMPY_PEER = COMMON + """
from numpy.lib.stride_tricks import sliding_window_view
total, count = np.zeros(nfft), 0
for x in chunks():
    segs = sliding_window_view(x, nfft)[::step]
    p = np.abs(np.fft.fft(segs * window, axis=1)) ** 2
    total += p.sum(axis=0)
    count += len(segs)
np.save(out, np.fft.fftshift(total / count / window.sum() ** 2))
"""
SCIPY_PEER = COMMON + """
from scipy import signal
total, count = np.zeros(nfft), 0
for x in chunks():
    k = (len(x) - nfft) // step + 1
    _, p = signal.welch(x, fs=1.0, window=window.astype(np.float64), nperseg=nfft, noverlap=step,
                        detrend=False, return_onesided=False, scaling="spectrum", average="mean")
    total += p * k
    count += k
np.save(out, np.fft.fftshift(total / count))
"""


def make_recording(base: Path) -> Path:
    """Two tones in noise, ci16, written in 16 MiB pieces."""
    import spectrum_scenes as scenes

    samples = FILE_BYTES // 4
    piece = 1 << 22
    rng = np.random.default_rng(5)
    with open(f"{base}.sigmf-data", "wb") as f:
        for first in range(0, samples, piece):
            k = np.arange(first, min(first + piece, samples))
            x = 0.1 * np.exp(2j * np.pi * 0.125 * k) + 0.01 * np.exp(-2j * np.pi * 0.3 * k)
            x += 0.003 * (rng.standard_normal(len(k)) + 1j * rng.standard_normal(len(k)))
            f.write(np.round(np.stack([x.real, x.imag], axis=1) * 32767).astype("<i2").tobytes())
    meta = {"global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": RATE},
            "captures": [{"core:sample_start": 0, "core:frequency": 0.0,
                          "core:datetime": scenes.iso(scenes.T0_NS)}], "annotations": []}
    path = Path(f"{base}.sigmf-meta")
    path.write_text(json.dumps(meta))
    return path


def timed(cmd: list[str]) -> tuple[float, int]:
    """(seconds from start to exit, peak resident KiB); raises on failure."""
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    status = Path(f"/proc/{proc.pid}/status")
    peak = 0
    while proc.poll() is None:
        try:
            for line in status.read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.01)
    seconds = time.perf_counter() - started
    err = proc.stderr.read().decode() if proc.stderr else ""
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[:4]} failed: {err}")
    return seconds, peak


def spread(values: list[float], unit: str, digits: int = 2) -> str:
    return f"{statistics.median(values):.{digits}f} {unit} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def ratio_text(values: list[float]) -> str:
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def check_same(ours_csv: Path, peer_npy: Path) -> float:
    """Largest difference in dB between our CSV and a peer's spectrum."""
    ours = np.loadtxt(ours_csv, delimiter=",", skiprows=1)[:, 1]
    peer = 10 * np.log10(np.maximum(np.load(peer_npy), 1e-30))
    return float(np.max(np.abs(ours - peer)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="also write the rows to this file (for the report)")
    parser.add_argument("--dir", help="where to write the recording (default: a folder under build/)")
    parser.add_argument("--reps", type=int, default=REPS)
    args = parser.parse_args()
    try:
        import scipy  # noqa: F401
        have_scipy = True
    except ImportError:
        have_scipy = False
        print("bench_spectrum: SciPy is not installed; its row is left out", file=sys.stderr)

    tmp = Path(tempfile.mkdtemp(prefix="bench-spectrum-", dir=args.dir or REPO / "build"))
    try:
        meta = make_recording(tmp / "source")
        data = tmp / "source.sigmf-data"
        py = sys.executable
        sides = {
            "vantrel": [py, "-m", "vantrel", "spectrum", str(meta), "--csv", str(tmp / "ours.csv"),
                        "--fft", str(NFFT), "--duration", "1e9"],
            "vantrel_1thread": [py, "-c", ONE_THREAD, "spectrum", str(meta), "--csv", str(tmp / "ours1.csv"),
                                "--fft", str(NFFT), "--duration", "1e9"],
            "vantrel_png": [py, "-m", "vantrel", "spectrum", str(meta), "--csv", str(tmp / "ours_png.csv"),
                            "--out", str(tmp / "ours.png"), "--fft", str(NFFT), "--duration", "1e9"],
            "numpy": [py, "-c", NUMPY_PEER, str(data), str(NFFT), str(tmp / "numpy.npy")],
        }
        if have_scipy:
            sides["scipy"] = [py, "-c", SCIPY_PEER, str(data), str(NFFT), str(tmp / "scipy.npy")]
        times: dict[str, list[float]] = {k: [] for k in sides}
        rss: dict[str, list[int]] = {k: [] for k in sides}
        names = list(sides)
        for rep in range(args.reps):
            order = names[rep % len(names):] + names[: rep % len(names)]
            for name in order:
                seconds, peak = timed(sides[name])
                times[name].append(seconds)
                rss[name].append(peak)
            print(f"rep {rep}: " + ", ".join(f"{n} {times[n][-1]:.2f} s" for n in names), file=sys.stderr)
        agree = {"numpy": check_same(tmp / "ours.csv", tmp / "numpy.npy")}
        if have_scipy:
            agree["scipy"] = check_same(tmp / "ours.csv", tmp / "scipy.npy")
    finally:
        import shutil

        shutil.rmtree(tmp, ignore_errors=True)

    mib = FILE_BYTES >> 20
    samples = FILE_BYTES // 4

    def rate(name: str) -> list[float]:
        return [samples / t / 1e6 for t in times[name]]

    def memory(name: str) -> str:
        return f"peak RSS {statistics.median(rss[name]) / 1024:.0f} MiB"

    def row(name: str, ours: str, peer: str, label: str, peer_label: str, target: float | None) -> dict:
        ratios = [p / o for o, p in zip(times[ours], times[peer])]
        return dict(name=name, label=label, ours=f"{spread(rate(ours), 'Msps', 1)}, {memory(ours)}",
                    peer_label=peer_label, peer=f"{spread(rate(peer), 'Msps', 1)}, {memory(peer)}",
                    ratio=statistics.median(ratios), ratio_text=ratio_text(ratios),
                    target=">= 1.0" if target else "reference", target_value=target)

    what = f"{mib} MiB ci16, FFT {NFFT}, every segment ({args.reps} runs, whole processes)"
    rows = [row("cli/spectrum", "vantrel", "numpy", f"vantrel spectrum --csv (FFTs on up to 4 threads), {what}",
                f"plain NumPy Welch in complex64, same file (spectra agree within {agree['numpy']:.3f} dB)", 1.0),
            row("cli/spectrum_1thread", "vantrel_1thread", "numpy",
                f"vantrel spectrum --csv with its FFTs on one thread, {what}",
                "plain NumPy Welch in complex64, same file", None),
            row("cli/spectrum_png", "vantrel_png", "numpy", f"vantrel spectrum --csv --out (with the picture), {what}",
                "plain NumPy Welch in complex64, same file", None)]
    if have_scipy:
        rows.append(row("cli/spectrum_scipy", "vantrel", "scipy", f"vantrel spectrum --csv against SciPy, {what}",
                        f"scipy.signal.welch over the same chunks (agree within {agree['scipy']:.3f} dB)", None))
    for r in rows:
        print(f"{r['label']}: {r['ours']} vs {r['peer_label']} {r['peer']}: ratio {r['ratio_text']} "
              f"(target {r['target']})")
    if args.json:
        Path(args.json).write_text(json.dumps({"benchmarks": rows}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
