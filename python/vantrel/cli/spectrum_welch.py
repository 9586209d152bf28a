"""Welch's averaged power spectrum and a peak-hold waterfall, computed while
samples arrive, in bounded memory.

Samples come in runs (a capture of a recording, a live stream): segments of
`nfft` samples with 50 % overlap never cross from one run into the next.
Each segment is Hann-windowed (periodic) and its |FFT|^2 / (sum of the
window)^2 is summed per centre frequency (a `Band`), so a tone of power P on
a bin centre reads P. The waterfall is a grid of picture cells: rows divide
the window's samples, columns divide absolute frequency, and each cell
holds the largest power of the segments and bins that fall in it (peak
hold), so no carrier narrower than a cell and no burst shorter than a row
is lost however many bins or segments share a pixel.

FFTs run on a few worker threads (NumPy's FFT releases the interpreter
lock); at most 2 batches per worker are in flight, which bounds memory.
"""

from __future__ import annotations

import collections
import inspect
import os
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
from numpy.lib.stride_tricks import as_strided

WORKERS = max(1, min(4, os.cpu_count() or 1))
GATHER_SAMPLES = 1 << 18      # gather about this many samples of a run before FFTs start on them
TASK_SAMPLES = 1 << 17        # the segments of one worker task span about this many samples
# NumPy 2 writes an FFT into a given array; 1.26 makes a new one.
FFT_TAKES_OUT = "out" in inspect.signature(np.fft.fft).parameters


def hann(n: int) -> np.ndarray:
    """Periodic Hann window: the one whose shifted copies at 50 % overlap add up flat."""
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)


def bin_freqs_hz(nfft: int, sample_rate: float, center_freq: float) -> np.ndarray:
    """Absolute frequency of each bin, ascending (FFT-shifted order)."""
    return center_freq + np.fft.fftshift(np.fft.fftfreq(nfft, 1.0 / sample_rate))


def resolution_bandwidth_hz(nfft: int, sample_rate: float) -> float:
    """Equivalent noise bandwidth of one bin: 1.5 bins for the Hann window."""
    w = hann(nfft)
    return float(sample_rate * np.sum(w * w) / np.sum(w) ** 2)


@dataclass
class Grid:
    """The waterfall's cells: `rows` of `row_samples` samples each from the
    window's start, `columns` over [freq_lo_hz, freq_hi_hz). When samples
    come past the last row (a stream of unknown length), neighbouring rows
    are merged by their peak and `row_samples` doubles: nothing is lost."""
    rows: int
    columns: int
    row_samples: int
    freq_lo_hz: float
    freq_hi_hz: float


@dataclass
class Band:
    """Everything averaged at one centre frequency."""
    center_freq: float
    freqs_hz: np.ndarray              # ascending
    power_sum: np.ndarray             # float64, FFT order, window-normalised
    segments: int = 0
    columns: tuple[int, int] = (0, 0)  # the waterfall columns it covers, [first, last)
    column_bins: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.intp))

    @property
    def power(self) -> np.ndarray:
        """Averaged power per bin, ascending frequency."""
        return np.fft.fftshift(self.power_sum / max(self.segments, 1))


class Welch:
    """add() samples run by run, then finish(); the results are `bands` and,
    with a grid, `waterfall[:rows_filled]`. `workers` defaults to WORKERS."""

    def __init__(self, nfft: int, sample_rate: float, grid: Grid | None, workers: int | None = None):
        workers = WORKERS if workers is None else workers
        self.nfft = nfft
        self.step = nfft // 2
        self.sample_rate = sample_rate
        self.grid = grid
        self._window = hann(nfft)
        self._norm = 1.0 / float(self._window.sum()) ** 2
        self.bands: dict[float, Band] = {}
        self.waterfall = (np.full((grid.rows, grid.columns), np.nan, dtype=np.float32)
                          if grid is not None else None)
        self.rows_filled = 0
        self._parts: list[np.ndarray] = []
        self._parts_len = 0
        self._parts_offset = 0
        self._parts_band: Band | None = None
        self._pool = ThreadPoolExecutor(workers, thread_name_prefix="welch") if workers > 1 else None
        self._max_pending = 2 * workers
        self._pending: collections.deque[tuple[Band, Future]] = collections.deque()
        self._scratch_of = threading.local()

    @property
    def segments(self) -> int:
        return sum(b.segments for b in self.bands.values())

    def add(self, samples: np.ndarray, offset: int, center_freq: float, new_run: bool = False) -> None:
        """complex64 samples whose first lies `offset` samples after the
        window's start, at `center_freq`. They continue the run before them
        unless `new_run` (or the frequency changed)."""
        band = self._band(center_freq)
        if new_run or band is not self._parts_band:
            self._flush_parts(final=True)
            self._parts_band = band
            self._parts_offset = offset
        if len(samples):
            self._parts.append(samples)
            self._parts_len += len(samples)
        if self._parts_len >= max(GATHER_SAMPLES, self.nfft):
            self._flush_parts(final=False)

    def finish(self) -> None:
        """Compute what is gathered and wait for every batch."""
        self._flush_parts(final=True)
        while self._pending:
            self._merge(*self._pending.popleft())
        if self._pool is not None:
            self._pool.shutdown()

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)

    # ---- internals ------------------------------------------------------

    def _band(self, center_freq: float) -> Band:
        band = self.bands.get(center_freq)
        if band is None:
            freqs = bin_freqs_hz(self.nfft, self.sample_rate, center_freq)
            band = Band(center_freq, freqs, np.zeros(self.nfft))
            if self.grid is not None:
                band.columns, band.column_bins = _columns_of(freqs, self.sample_rate / self.nfft, self.grid)
            self.bands[center_freq] = band
        return band

    def _flush_parts(self, final: bool) -> None:
        """FFT the whole segments gathered; keep the overlap for the next
        samples of the run unless `final`."""
        if not self._parts:
            return
        buf = self._parts[0] if len(self._parts) == 1 else np.concatenate(self._parts)
        count = (len(buf) - self.nfft) // self.step + 1 if len(buf) >= self.nfft else 0
        band = self._parts_band
        assert band is not None
        if count:
            self._submit(band, buf, count, self._parts_offset)
        used = count * self.step
        if final:
            self._parts, self._parts_len = [], 0
        else:
            rest = buf[used:].copy()
            self._parts, self._parts_len = [rest], len(rest)
            self._parts_offset += used

    def _submit(self, band: Band, buf: np.ndarray, count: int, offset: int) -> None:
        """Tasks of at most TASK_SAMPLES worth of segments each: what a
        worker holds at once (windowed copy, spectra, power) stays small."""
        itemsize = buf.strides[0]
        segs = as_strided(buf, shape=(count, self.nfft), strides=(itemsize * self.step, itemsize),
                          writeable=False)
        rows = None
        if self.grid is not None:
            last_start = offset + (count - 1) * self.step
            while last_start // self.grid.row_samples >= self.grid.rows:
                self._halve_rows()
            rows = (offset + np.arange(count, dtype=np.int64) * self.step) // self.grid.row_samples
        per_task = max(1, TASK_SAMPLES // self.nfft)
        for first in range(0, count, per_task):
            part = slice(first, first + per_task)
            task_rows = rows[part] if rows is not None else None
            if self._pool is None:
                self._merge(band, _done(self._batch(band, segs[part], task_rows)))
                continue
            while len(self._pending) >= self._max_pending:
                self._merge(*self._pending.popleft())
            self._pending.append((band, self._pool.submit(self._batch, band, segs[part], task_rows)))

    def _batch(self, band: Band, segs: np.ndarray, rows: np.ndarray | None):
        """On a worker: (power summed over the segments in FFT order,
        segment count, waterfall rows touched, their cells)."""
        windowed, spectra, power = self._scratch(len(segs))
        np.multiply(segs, self._window, out=windowed)
        if FFT_TAKES_OUT:
            np.fft.fft(windowed, axis=1, out=spectra)
        else:
            spectra = np.fft.fft(windowed, axis=1)
        np.abs(spectra, out=power)
        np.multiply(power, power, out=power)
        total = power.sum(axis=0) * self._norm
        if rows is None:
            return total, len(segs), None, None
        firsts = np.flatnonzero(np.r_[True, rows[1:] != rows[:-1]])
        ends = np.r_[firsts[1:], len(rows)]
        if len(firsts) == len(rows):
            peaks = power.copy()
        else:  # a max over whole rows of the array is far faster than reduceat down its columns
            peaks = np.stack([power[a:b].max(axis=0) for a, b in zip(firsts, ends)])
        per_row = np.fft.fftshift(peaks, axes=1)
        first_col, last_col = band.columns
        if last_col <= first_col:
            return total, len(segs), rows[firsts], None
        cells = np.maximum.reduceat(per_row, band.column_bins, axis=1) * self._norm
        return total, len(segs), rows[firsts], cells

    def _halve_rows(self) -> None:
        """Merge rows pairwise by their peak, each now twice as long; the
        batches in flight were placed on the old rows, so they land first."""
        while self._pending:
            self._merge(*self._pending.popleft())
        assert self.grid is not None and self.waterfall is not None
        wf = self.waterfall
        half = (len(wf) + 1) // 2
        pairs = np.full((half * 2, wf.shape[1]), np.nan, dtype=wf.dtype)
        pairs[: len(wf)] = wf
        wf[:] = np.nan
        wf[:half] = np.fmax(pairs[0::2], pairs[1::2])
        self.grid.row_samples *= 2
        self.rows_filled = (self.rows_filled + 1) // 2

    def _scratch(self, count: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """This thread's buffers for `count` segments, reused from task to
        task: fresh ones would cost the kernel's page faults every time."""
        mine = self._scratch_of.__dict__
        if mine.get("count", 0) < count:
            mine["count"] = count
            # Double precision: NumPy's FFT of complex128 runs faster than of complex64.
            mine["windowed"] = np.empty((count, self.nfft), dtype=np.complex128)
            mine["spectra"] = np.empty((count, self.nfft), dtype=np.complex128)
            mine["power"] = np.empty((count, self.nfft), dtype=np.float64)
        return mine["windowed"][:count], mine["spectra"][:count], mine["power"][:count]

    def _merge(self, band: Band, future: Future) -> None:
        total, count, rows, cells = future.result()
        band.power_sum += total
        band.segments += count
        if rows is None or self.waterfall is None:
            return
        self.rows_filled = max(self.rows_filled, int(rows[-1]) + 1)
        if cells is not None:
            first_col, last_col = band.columns
            view = self.waterfall[rows, first_col:last_col]
            self.waterfall[rows, first_col:last_col] = np.fmax(view, cells)


class _done(Future):
    """A future already holding its result (the single-threaded path)."""

    def __init__(self, result):
        super().__init__()
        self.set_result(result)


def _columns_of(freqs_hz: np.ndarray, bin_hz: float, grid: Grid) -> tuple[tuple[int, int], np.ndarray]:
    """The waterfall columns a band covers, [first, last), and for each the
    first of the bins whose maximum it shows: the bin under the column's
    left edge. A column narrower than a bin shows that one bin."""
    width_hz = (grid.freq_hi_hz - grid.freq_lo_hz) / grid.columns
    lo_edge, hi_edge = float(freqs_hz[0]) - bin_hz / 2, float(freqs_hz[-1]) + bin_hz / 2
    first = max(0, int(np.floor((lo_edge - grid.freq_lo_hz) / width_hz)))
    last = min(grid.columns, int(np.ceil((hi_edge - grid.freq_lo_hz) / width_hz)))
    if last <= first:
        return (0, 0), np.zeros(0, dtype=np.intp)
    left_edges = grid.freq_lo_hz + np.arange(first, last) * width_hz
    bins = np.clip(np.floor((left_edges - lo_edge) / bin_hz), 0, len(freqs_hz) - 1).astype(np.intp)
    return (first, last), bins
