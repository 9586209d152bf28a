"""vantrel spectrum: the averaged power spectrum and a waterfall of a stream or a recording."""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

from .. import sigmf_io, sigmf_types, sigmf_window
from . import common, spectrum_file, spectrum_plot, spectrum_welch

NAME = "spectrum"

EXAMPLE = """\
example:
  vantrel spectrum nats://127.0.0.1:4222/radio1 --out radio1.png --fft 2048 --duration 2
  vantrel spectrum capture.sigmf-meta --out capture.png --csv capture.csv
  vantrel spectrum sweep.sigmf-meta --out sweep.png --start 1.5 --duration 10 --utc
  vantrel spectrum sweep.sigmf-meta --out c2.png --capture 2 --start 480000samples

  Averages Hann-windowed FFTs with 50 % overlap (Welch); a pure tone on a bin
  centre reads its own power in dBFS; RBW in the title is the window's noise
  bandwidth (1.5 bins). A recording is read in bounded chunks over the whole
  file and across captures, each at its own centre frequency; the waterfall
  keeps the peak of the bins and segments under each pixel. The picture
  needs matplotlib (pip install 'vantrel[plot]'); --csv alone does not.
"""


@dataclass
class Analysis:
    """What was read and computed, ready for the CSV and the picture."""
    what: str                     # the source as the title names it
    sample_rate: float
    welch: spectrum_welch.Welch
    samples: int                  # samples analysed
    freq_lo_hz: float
    freq_hi_hz: float
    t_start_s: float = 0.0        # picture time of the first sample
    boundaries: list[tuple[float, str]] = field(default_factory=list)
    boxes: list[spectrum_plot.Box] = field(default_factory=list)
    utc_ns: Callable[[float], int | None] | None = None
    read: str = ""                # which part of a recording, said in the summary line

    @property
    def bands(self) -> list[spectrum_welch.Band]:
        return [self.welch.bands[fc] for fc in sorted(self.welch.bands)]


def frequency_span(freqs: list[float], nfft: int, rate: float) -> tuple[float, float]:
    """The picture's frequency axis: from the lowest bin's lower edge to the highest bin's upper edge."""
    bins = [spectrum_welch.bin_freqs_hz(nfft, rate, fc) for fc in freqs]
    half = rate / nfft / 2
    return min(float(b[0]) for b in bins) - half, max(float(b[-1]) for b in bins) + half


def make_welch(nfft: int, rate: float, freqs: list[float], window_samples: int | None,
               picture: bool) -> tuple[spectrum_welch.Welch, float, float]:
    """A window of known length is divided into the picture's rows (one
    segment each at least); one of unknown length (a stream, which may end
    at any time) starts at one segment a row and merges rows as it grows."""
    lo, hi = frequency_span(freqs, nfft, rate)
    grid = None
    if picture:
        columns, rows = spectrum_plot.waterfall_pixels()
        step = nfft // 2
        row_samples = step if window_samples is None else max(step, -(-window_samples // rows))
        grid = spectrum_welch.Grid(rows, columns, row_samples, lo, hi)
    return spectrum_welch.Welch(nfft, rate, grid), lo, hi


def write_csv(analysis: Analysis, path: Path) -> None:
    """frequency_hz,power_dbfs per bin; with several centre frequencies, the
    bins of each in turn, lowest centre first."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("frequency_hz,power_dbfs\n")
        for band in analysis.bands:
            for hz, db in zip(band.freqs_hz, spectrum_plot.to_dbfs(band.power)):
                f.write(f"{hz:.6f},{db:.4f}\n")


def analyse_file(args: argparse.Namespace, picture: bool) -> Analysis:
    """The window the options ask for, read in bounded chunks across captures."""
    win = spectrum_file.open_window(args.source, args.start, args.capture, args.duration, args.channel)
    if args.utc and not win.has_datetime():
        raise common.UsageError(f"--utc: the captures of {win.recording.meta_path.name} have no core:datetime")
    rate = win.rate
    if win.samples < args.fft:
        raise common.UsageError(f"{win.samples} samples are fewer than one FFT of {args.fft}")
    welch, lo, hi = make_welch(args.fft, rate, win.frequencies(), win.samples, picture)
    try:
        last_capture = None
        for piece in sigmf_window.window(win.recording, win.start, win.stop):
            welch.add(piece.samples, piece.first_sample - win.start, piece.frequency,
                      new_run=piece.capture != last_capture)
            last_capture = piece.capture
        welch.finish()
    except sigmf_io.SigMFFormatError as error:
        raise common.CliError(str(error)) from None
    finally:
        welch.close()
    if not welch.segments:
        raise common.UsageError(f"no capture in the window holds one FFT of {args.fft} samples")
    rec = win.recording
    return Analysis(f"{rec.meta_path.name} ({rec.metadata['global']['core:datatype']})", rate, welch,
                    win.samples, lo, hi, win.start / rate, win.boundaries(), win.boxes(),
                    win.utc_ns if args.utc else None, win.describe())


def analyse_stream(args: argparse.Namespace, picture: bool, prog: str,
                   lost: list[str] | None = None) -> Analysis:
    """Analyse `--duration` seconds of signal from the first sample type
    seen, block by block as it arrives; stops early at end-of-stream or
    when the rate or centre frequency changes. Blocks missing by sequence
    number and blocks the library refused are said in `lost`: the spectrum
    is drawn, but over a signal with holes."""
    endpoint, duration_s, timeout_s = args.source, args.duration, args.timeout
    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, endpoint)
    common.say(prog, f"reading {common.redact(endpoint)}")
    welch: spectrum_welch.Welch | None = None
    lo = hi = 0.0
    have = want = 0
    rate = fc = None
    first_ns = 0
    stype = ""
    refused = 0  # blocks with a rate or frequency no spectrum can be drawn over
    last_seq: int | None = None
    gaps = 0
    invalid = common.Invalid(prog)
    last_block = time.monotonic()
    try:
        while rate is None or have < want:
            block = common.receive(api, sub, 200, prog, invalid.take)
            if block is None:
                if time.monotonic() - last_block > timeout_s:
                    if not have:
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
                first_ns = block.timestamp_ns
                want = spectrum_file.samples_in(duration_s, rate)
                welch, lo, hi = make_welch(args.fft, rate, [fc], None, picture)
            elif block.sample_type != stype:
                continue
            elif (block.sample_rate, block.center_freq) != (rate, fc):
                common.say(prog, "sample rate or centre frequency changed; using the samples before it")
                break
            if last_seq is not None and block.seq > last_seq + 1:
                gaps += block.seq - last_seq - 1
            last_seq = block.seq
            samples = block.complex64()[: want - have]
            assert welch is not None and fc is not None
            welch.add(samples, have, fc)
            have += len(samples)
        if welch is not None:
            welch.finish()
    except api.StreamError as error:
        raise common.CliError(str(error)) from None
    finally:
        sub.close()
        if welch is not None:
            welch.close()
    if lost is not None:
        if gaps:
            lost.append(f"{common.counted(gaps, 'block')} lost")
        if invalid.count:
            lost.append(invalid.text())
        if refused:
            lost.append(f"{common.counted(refused, 'block')} passed over")
    if welch is None or rate is None or fc is None:
        raise common.CliError(f"the stream at {common.redact(endpoint)} ended before any sample block")
    if have < args.fft:
        raise common.UsageError(f"{have} samples are fewer than one FFT of {args.fft}")
    start_ns, rate_hz = first_ns, float(rate)
    return Analysis(f"{common.redact(endpoint)} ({stype})", rate_hz, welch, have, lo, hi, 0.0,
                    utc_ns=(lambda t: start_ns + round(t * 1e9)) if args.utc else None)


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="draw the spectrum and waterfall of a stream or recording",
                       description=__doc__.split(":", 1)[1].strip() + "\n\n"
                       + common.wrapped(sigmf_types.CONVERSIONS_HELP),
                       epilog=common.epilog(EXAMPLE),
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source", help=f"an endpoint ({common.ENDPOINT_HELP}), a .sigmf-meta file "
                                  "or a .sigmf archive")
    p.add_argument("--out", type=Path, metavar="FILE.png", help="the picture to write")
    p.add_argument("--fft", type=common.positive_int, default=1024, help="FFT length in samples (default 1024)")
    p.add_argument("--duration", type=common.positive_number, default=2.0, metavar="S",
                   help="seconds of signal to analyse (default 2)")
    p.add_argument("--start", type=spectrum_file.start_at, metavar="T",
                   help="recordings: begin T seconds in (or at sample N, written Nsamples); "
                        "within --capture, counted from its start (default 0)")
    p.add_argument("--capture", type=capture_index, metavar="N",
                   help="recordings: only capture N of the metadata (0 is the first)")
    p.add_argument("--utc", action="store_true",
                   help="absolute UTC time on the waterfall (the captures' datetimes, a stream's timestamps)")
    p.add_argument("--csv", type=Path, metavar="FILE", help="also write the averaged spectrum as frequency_hz,power_dbfs")
    p.add_argument("--channel", type=common.non_negative_int, metavar="N",
                   help="the channel of a multi-channel recording (0 is the first; required there)")
    p.add_argument("--timeout", type=common.positive_number, default=10.0, metavar="S",
                   help="give up on a stream that sends nothing for this long (default 10)")
    p.set_defaults(run=run)


def capture_index(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a capture number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def title(analysis: Analysis, nfft: int) -> str:
    rate = analysis.sample_rate
    freqs = [b.center_freq for b in analysis.bands]
    centre = (f"centre {common.si(freqs[0], 'Hz')}" if len(freqs) == 1
              else f"centres {common.si(freqs[0], 'Hz')} to {common.si(freqs[-1], 'Hz')}")
    rbw = float(f"{spectrum_welch.resolution_bandwidth_hz(nfft, rate):.4g}")
    return (f"{analysis.what}: {analysis.samples / rate:.3g} s at {common.si(rate, 'sps')}, {centre}, "
            f"FFT {nfft}, RBW {common.si(rbw, 'Hz')}, {analysis.welch.segments} segments averaged")


def picture_of(analysis: Analysis, nfft: int) -> spectrum_plot.Picture:
    welch = analysis.welch
    wf = welch.waterfall[: welch.rows_filled] if welch.waterfall is not None else None
    grid = welch.grid
    row_seconds = grid.row_samples / analysis.sample_rate if grid is not None else 0.0
    return spectrum_plot.Picture(title(analysis, nfft), analysis.bands, wf, analysis.freq_lo_hz,
                                 analysis.freq_hi_hz, analysis.t_start_s, row_seconds, analysis.boundaries,
                                 analysis.boxes, analysis.utc_ns)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    if args.out is None and args.csv is None:
        raise common.UsageError("nothing to write: give --out FILE.png and/or --csv FILE")
    if args.fft < 16:
        raise common.UsageError(f"--fft {args.fft} is too short (at least 16)")
    lost: list[str] = []
    picture = args.out is not None
    if "://" in args.source:
        try:
            common.endpoint(args.source)
        except argparse.ArgumentTypeError as error:
            raise common.UsageError(str(error)) from None
        for option, value in (("--start", args.start), ("--capture", args.capture)):
            if value is not None:
                raise common.UsageError(f"{option} applies to recordings, not to a stream")
        if args.channel is not None:
            raise common.UsageError("--channel picks a channel of a recording; a stream has one")
        analysis = analyse_stream(args, picture, prog, lost)
    else:
        analysis = analyse_file(args, picture)
    try:
        if args.csv is not None:
            write_csv(analysis, args.csv)
        if args.out is not None:
            spectrum_plot.draw(picture_of(analysis, args.fft), args.out)
    except OSError as error:
        raise common.UsageError(f"cannot write {error.filename or 'the output'}: {error.strerror or error}") from None
    band, peak = max(((b, int(np.argmax(b.power))) for b in analysis.bands), key=lambda bp: bp[0].power[bp[1]])
    common.say(prog, f"{analysis.welch.segments} segments of {args.fft}; "
                     f"peak {spectrum_plot.to_dbfs(band.power)[peak]:.2f} dBFS "
                     f"at {common.si(float(band.freqs_hz[peak]), 'Hz')}"
                     f"{'; read ' + analysis.read if analysis.read else ''}"
                     f"{'; the signal has holes: ' + ', '.join(lost) if lost else ''}")
    return common.EXIT_FAILURE if lost else common.EXIT_OK
