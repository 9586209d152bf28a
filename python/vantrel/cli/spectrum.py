"""vantrel spectrum: the averaged power spectrum and a waterfall of a stream or a recording."""

from __future__ import annotations

import argparse
import math
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import sigmf_io, sigmf_types
from . import common

NAME = "spectrum"
WATERFALL_ROWS = 400          # at most this many lines in the picture
PASS_SAMPLES = 1 << 21        # FFT about this many samples at a time (bounded memory)

EXAMPLE = """\
example:
  vantrel spectrum nats://127.0.0.1:4222/radio1 --out radio1.png --fft 2048 --duration 2
  vantrel spectrum capture.sigmf-meta --out capture.png --csv capture.csv

  Averages Hann-windowed FFTs with 50 % overlap (Welch); a pure tone on a bin
  centre reads its own power in dBFS. The picture needs matplotlib
  (pip install 'vantrel[plot]'); --csv alone does not.
"""


@dataclass
class Spectrum:
    freqs_hz: np.ndarray      # absolute frequency of each bin, ascending
    power: np.ndarray         # averaged power per bin, full-scale units
    waterfall: np.ndarray     # rows of power per bin, time down
    row_seconds: float        # time covered by one waterfall row
    segments: int
    sample_rate: float
    center_freq: float

    @property
    def power_dbfs(self) -> np.ndarray:
        return to_dbfs(self.power)


def to_dbfs(power: np.ndarray) -> np.ndarray:
    return 10.0 * np.log10(np.maximum(power, 1e-30))


def hann(n: int) -> np.ndarray:
    """Periodic Hann window: the one whose shifted copies at 50 % overlap add up flat."""
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)


def welch(x: np.ndarray, nfft: int, sample_rate: float, center_freq: float,
          rows: int = WATERFALL_ROWS) -> Spectrum:
    """Welch estimate of complex full-scale samples x: Hann window, 50 %
    overlap, |FFT|^2 / (sum of the window)^2 per bin, so a tone of power P
    on a bin centre reads P. Segments are averaged into at most `rows`
    waterfall rows as they are computed."""
    step = nfft // 2
    if len(x) < nfft:
        raise common.UsageError(f"{len(x)} samples are fewer than one FFT of {nfft}")
    count = (len(x) - nfft) // step + 1
    window = hann(nfft)
    norm = 1.0 / window.sum() ** 2
    rows = min(rows, count)
    waterfall = np.zeros((rows, nfft))
    per_row = np.zeros(rows)
    total = np.zeros(nfft)
    row_of = (np.arange(count) * rows) // count
    per_pass = max(1, PASS_SAMPLES // nfft)
    for first in range(0, count, per_pass):
        last = min(first + per_pass, count)
        starts = np.arange(first, last) * step
        segs = x[starts[:, None] + np.arange(nfft)[None, :]]
        p = np.abs(np.fft.fft(segs * window, axis=1)) ** 2 * norm
        total += p.sum(axis=0)
        np.add.at(waterfall, row_of[first:last], p)
        np.add.at(per_row, row_of[first:last], 1)
    waterfall /= per_row[:, None]
    freqs = center_freq + np.fft.fftshift(np.fft.fftfreq(nfft, 1.0 / sample_rate))
    return Spectrum(freqs, np.fft.fftshift(total / count), np.fft.fftshift(waterfall, axes=1),
                    (count / rows) * step / sample_rate, count, sample_rate, center_freq)


def write_csv(spectrum: Spectrum, path: Path) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write("frequency_hz,power_dbfs\n")
        for hz, db in zip(spectrum.freqs_hz, spectrum.power_dbfs):
            f.write(f"{hz:.6f},{db:.4f}\n")


def plot(spectrum: Spectrum, path: Path, title: str) -> None:
    """Spectrum above, waterfall below on the same absolute-frequency axis."""
    try:
        import matplotlib
    except ImportError:
        raise common.UsageError("the picture needs matplotlib: pip install 'vantrel[plot]' "
                                "(or use --csv alone)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import EngFormatter

    db = spectrum.power_dbfs
    wf = to_dbfs(spectrum.waterfall)
    floor = float(np.percentile(wf, 5))
    top = float(wf.max())
    fig, (ax_s, ax_w) = plt.subplots(2, 1, figsize=(10, 7.5), sharex=True,
                                     gridspec_kw={"height_ratios": [1, 1.6]}, layout="constrained")
    ax_s.plot(spectrum.freqs_hz, db, lw=0.8, color="tab:blue")
    ax_s.set_ylabel("power per bin (dBFS)")
    ax_s.set_ylim(max(floor - 10, float(db.min()) - 3), float(db.max()) + 5)
    ax_s.grid(True, alpha=0.3)
    ax_s.set_title(title, fontsize=10)
    bin_hz = spectrum.sample_rate / len(spectrum.freqs_hz)
    extent = (float(spectrum.freqs_hz[0]) - bin_hz / 2, float(spectrum.freqs_hz[-1]) + bin_hz / 2,
              spectrum.row_seconds * len(wf), 0.0)
    im = ax_w.imshow(wf, aspect="auto", extent=extent, origin="upper", cmap="viridis",
                     vmin=floor, vmax=top, interpolation="nearest")
    ax_w.set_ylabel("time (s)")
    ax_w.set_xlabel("frequency")
    ax_w.xaxis.set_major_formatter(EngFormatter(unit="Hz"))
    fig.colorbar(im, ax=ax_w, label="dBFS", pad=0.01)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def samples_from_file(path: str, duration_s: float,
                      channel: int | None = None) -> tuple[np.ndarray, float, float, str]:
    try:
        rec = sigmf_io.open_recording(path, channel)
    except sigmf_io.SigMFFormatError as error:
        raise common.UsageError(str(error)) from None
    n = min(rec.num_samples, samples_in(duration_s, rec.sample_rate))
    seg = rec.segments[0] if rec.segments else sigmf_io.Segment(0, n, 0.0, None)
    n = min(n, seg.end - seg.start) if seg.end > seg.start else n
    x = to_complex(rec.read(seg.start, n), rec.wire_type)
    return x, rec.sample_rate, seg.frequency, f"{rec.meta_path.name} ({rec.metadata['global']['core:datatype']})"


def samples_in(duration_s: float, rate: float) -> int:
    """At least one; a product beyond a float's range (--duration 1e300) is simply a lot."""
    want = duration_s * rate
    return max(1, math.floor(want)) if math.isfinite(want) else 1 << 62


def to_complex(raw: np.ndarray, wire_type: str) -> np.ndarray:
    if wire_type in sigmf_io.FULL_SCALE:
        return (raw.astype(np.float64) / sigmf_io.FULL_SCALE[wire_type]).view(np.complex128).reshape(-1)
    return raw.astype(np.complex128)


def samples_from_stream(endpoint: str, duration_s: float, timeout_s: float, prog: str,
                        lost: list[str] | None = None) -> tuple[np.ndarray, float, float, str]:
    """Gather `duration_s` seconds of signal from the first sample type seen;
    stops early at end-of-stream or when the rate or centre frequency changes.
    Blocks missing by sequence number and blocks the library refused are
    said in `lost`: the spectrum is drawn, but over a signal with holes."""
    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, endpoint)
    common.say(prog, f"reading {common.redact(endpoint)}")
    parts: list[np.ndarray] = []
    have = 0
    rate = fc = None
    stype = ""
    refused = 0  # blocks with a rate or frequency no spectrum can be drawn over
    last_seq: int | None = None
    gaps = 0
    invalid = common.Invalid(prog)
    last_block = time.monotonic()
    try:
        while rate is None or have < duration_s * rate:
            block = common.receive(api, sub, 200, prog, invalid.take)
            if block is None:
                if time.monotonic() - last_block > timeout_s:
                    if not parts:
                        raise common.CliError(f"no sample block from {common.redact(endpoint)} within {timeout_s:g} s") from None
                    break
                continue
            last_block = time.monotonic()
            if block.kind == "eos":
                break
            if block.kind != "samples":
                continue
            problem = sigmf_io.rate_problem(block.sample_rate) or sigmf_io.frequency_problem(block.center_freq)
            if problem:
                if not refused:
                    common.say(prog, f"warning: block {block.seq} passed over: {problem}")
                refused += 1
                continue
            if rate is None:
                rate, fc, stype = block.sample_rate, block.center_freq, block.sample_type
            elif block.sample_type != stype:
                continue
            elif (block.sample_rate, block.center_freq) != (rate, fc):
                common.say(prog, "sample rate or centre frequency changed; using the samples before it")
                break
            if last_seq is not None and block.seq > last_seq + 1:
                gaps += block.seq - last_seq - 1
            last_seq = block.seq
            parts.append(block.complex64())
            have += block.num_samples
    except api.StreamError as error:
        raise common.CliError(str(error)) from None
    finally:
        sub.close()
    if lost is not None:
        if gaps:
            lost.append(f"{common.counted(gaps, 'block')} lost")
        if invalid.count:
            lost.append(invalid.text())
        if refused:
            lost.append(f"{common.counted(refused, 'block')} passed over")
    if not parts or rate is None or fc is None:
        raise common.CliError(f"the stream at {common.redact(endpoint)} ended before any sample block")
    x = np.concatenate(parts)[: samples_in(duration_s, rate)]
    return x.astype(np.complex128), float(rate), float(fc), f"{common.redact(endpoint)} ({stype})"


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="draw the spectrum and waterfall of a stream or recording",
                       description=__doc__.split(":", 1)[1].strip() + "\n\n"
                       + common.wrapped(sigmf_types.CONVERSIONS_HELP),
                       epilog=EXAMPLE + "\n" + common.EXIT_RULE,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source", help="an endpoint (nats://HOST:PORT/NAME or shm://NAME), a .sigmf-meta file "
                                  "or a .sigmf archive")
    p.add_argument("--out", type=Path, metavar="FILE.png", help="the picture to write")
    p.add_argument("--fft", type=common.positive_int, default=1024, help="FFT length in samples (default 1024)")
    p.add_argument("--duration", type=common.positive_number, default=2.0, metavar="S",
                   help="seconds of signal to analyse (default 2)")
    p.add_argument("--csv", type=Path, metavar="FILE", help="also write the averaged spectrum as frequency_hz,power_dbfs")
    p.add_argument("--channel", type=common.non_negative_int, metavar="N",
                   help="the channel of a multi-channel recording (0 is the first; required there)")
    p.add_argument("--timeout", type=common.positive_number, default=10.0, metavar="S",
                   help="give up on a stream that sends nothing for this long (default 10)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    if args.out is None and args.csv is None:
        raise common.UsageError("nothing to write: give --out FILE.png and/or --csv FILE")
    if args.fft < 16:
        raise common.UsageError(f"--fft {args.fft} is too short (at least 16)")
    lost: list[str] = []
    if "://" in args.source:
        try:
            common.endpoint(args.source)
        except argparse.ArgumentTypeError as error:
            raise common.UsageError(str(error)) from None
        if args.channel is not None:
            raise common.UsageError("--channel picks a channel of a recording; a stream has one")
        x, rate, fc, what = samples_from_stream(args.source, args.duration, args.timeout, prog, lost)
    else:
        x, rate, fc, what = samples_from_file(args.source, args.duration, args.channel)
    spectrum = welch(x, args.fft, rate, fc)
    try:
        if args.csv is not None:
            write_csv(spectrum, args.csv)
        if args.out is not None:
            title = (f"{what}: {len(x) / rate:.3g} s at {common.si(rate, 'sps')}, centre {common.si(fc, 'Hz')}, "
                     f"FFT {args.fft}, {spectrum.segments} segments averaged")
            plot(spectrum, args.out, title)
    except OSError as error:
        raise common.UsageError(f"cannot write {error.filename or 'the output'}: {error.strerror or error}") from None
    peak = int(np.argmax(spectrum.power))
    common.say(prog, f"{spectrum.segments} segments of {args.fft}; peak {spectrum.power_dbfs[peak]:.2f} dBFS "
                     f"at {common.si(float(spectrum.freqs_hz[peak]), 'Hz')}"
                     f"{'; the signal has holes: ' + ', '.join(lost) if lost else ''}")
    return common.EXIT_FAILURE if lost else common.EXIT_OK
