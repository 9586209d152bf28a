"""Waterfall rows of `vantrel web`: windowed FFTs of one stream, averaged,
in dBFS, quantised to 8 bits and packed as the binary frames the page reads.

A row averages `average` FFTs of `fft` samples at 50 % overlap (Welch, as
`vantrel spectrum` does, with the same scale: a tone on a bin centre reads
its own power in dBFS). Rows start every `interval` samples of the stream,
at most `rows_per_s` a second of stream time; the samples between rows are
passed over, so the cost of a row is the same at any sample rate.
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from ..sigmf_io import FULL_SCALE

# The choices the page offers; anything else is refused.
FFT_SIZES = (512, 1024, 2048, 4096, 8192)
AVERAGES = (1, 4, 16)


def _hann(n: int) -> np.ndarray:
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)


def _blackman_harris(n: int) -> np.ndarray:
    t = 2.0 * np.pi * np.arange(n) / n
    return 0.35875 - 0.48829 * np.cos(t) + 0.14128 * np.cos(2 * t) - 0.01168 * np.cos(3 * t)


def _rectangular(n: int) -> np.ndarray:
    return np.ones(n)


WINDOWS: dict[str, Callable[[int], np.ndarray]] = {
    "hann": _hann, "blackman-harris": _blackman_harris, "rectangular": _rectangular}

# Row frame: magic, bins, row number, centre Hz, rate Hz, dB of code 0,
# dB per code step, timestamp of the row's first sample (ns); then one byte
# per bin, lowest frequency first. Little-endian, 48 bytes.
ROW_HEADER = struct.Struct("<4sIQddffQ")
ROW_MAGIC = b"VWR1"

# Complex wire types and the scale of their integers (the floats are full
# scale already).
COMPLEX_TYPES = ("ci8", "ci16", "ci32", "cf32", "cf64")


@dataclass(frozen=True)
class Settings:
    fft: int = 2048
    window: str = "hann"
    average: int = 4

    @classmethod
    def from_message(cls, message: dict[str, Any]) -> "Settings":
        """The settings a page asked for; ValueError with the reason for one
        outside the presets."""
        fft = message.get("fft", cls.fft)
        window = message.get("window", cls.window)
        average = message.get("average", cls.average)
        if fft not in FFT_SIZES:
            raise ValueError(f"fft {fft!r} is not one of {', '.join(map(str, FFT_SIZES))}")
        if window not in WINDOWS:
            raise ValueError(f"window {window!r} is not one of {', '.join(WINDOWS)}")
        if average not in AVERAGES:
            raise ValueError(f"average {average!r} is not one of {', '.join(map(str, AVERAGES))}")
        return cls(int(fft), str(window), int(average))

    @property
    def samples_per_row(self) -> int:
        return self.fft + (self.average - 1) * (self.fft // 2)

    def as_dict(self) -> dict[str, Any]:
        return {"fft": self.fft, "window": self.window, "average": self.average}


def quantise(db: np.ndarray) -> tuple[np.ndarray, float, float]:
    """dB values as codes 0..255 with (dB of code 0, dB per step): the row's
    own range, whole dB at both ends, so that no row loses its peak or floor."""
    lo = math.floor(float(db.min()))
    hi = max(math.ceil(float(db.max())), lo + 1)
    step = (hi - lo) / 255.0
    codes = np.rint((db - lo) / step)
    return codes.astype(np.uint8), float(lo), step


def pack_row(number: int, center_hz: float, rate_hz: float, timestamp_ns: int, db: np.ndarray) -> bytes:
    codes, lo, step = quantise(db)
    return ROW_HEADER.pack(ROW_MAGIC, len(codes), number, center_hz, rate_hz, lo, step,
                           max(0, timestamp_ns)) + codes.tobytes()


def unpack_row(frame: bytes) -> tuple[dict[str, Any], np.ndarray]:
    """The header fields and the dB per bin of a row frame (for tests and tools)."""
    magic, bins, number, center, rate, lo, step, ts = ROW_HEADER.unpack_from(frame)
    if magic != ROW_MAGIC or len(frame) != ROW_HEADER.size + bins:
        raise ValueError("not a row frame")
    codes = np.frombuffer(frame, np.uint8, bins, ROW_HEADER.size)
    header = {"bins": bins, "row": number, "center_hz": center, "rate_hz": rate, "db0": lo,
              "db_step": step, "timestamp_ns": ts}
    return header, lo + codes.astype(np.float64) * step


class RowMaker:
    """Rows of one stream, block by block. Owned by one thread (the
    receive thread of `vantrel web`); `settings` is replaced there only."""

    def __init__(self, settings: Settings, rows_per_s: float):
        self.rows_per_s = rows_per_s
        self.rows = 0
        self._format: tuple[str, float, float] | None = None  # sample type, rate, centre
        self.apply(settings)

    def apply(self, settings: Settings) -> None:
        """New settings: the row being gathered starts over."""
        self.settings = settings
        window = WINDOWS[settings.window](settings.fft)
        self._window = window.astype(np.float32)
        self._norm = 1.0 / float(window.sum()) ** 2
        self._buf = np.zeros(settings.samples_per_row, np.complex64)
        self._restart()

    def _restart(self) -> None:
        self._have = 0
        self._skip = 0
        self._first_ts = 0

    def gap(self) -> None:
        """Samples are missing: a row never spans a hole."""
        self._restart()

    def _interval(self, rate_hz: float) -> int:
        need = self.settings.samples_per_row
        return max(need, int(rate_hz / self.rows_per_s))

    def take(self, samples: np.ndarray, sample_type: str, rate_hz: float, center_hz: float,
             timestamp_ns: int) -> list[bytes]:
        """The rows this block completes. samples: the block's wire layout
        (N x 2 integers, or complex floats)."""
        if sample_type not in COMPLEX_TYPES or not (rate_hz > 0 and math.isfinite(rate_hz)):
            return []
        if self._format != (sample_type, rate_hz, center_hz):
            self._format = (sample_type, rate_hz, center_hz)
            self._restart()
        need = self.settings.samples_per_row
        scale = 1.0 / FULL_SCALE.get(sample_type, 1.0)
        pairs = self._buf.view(np.float32).reshape(-1, 2)
        out: list[bytes] = []
        n = len(samples)
        pos = 0
        while pos < n:
            if self._skip:
                d = min(self._skip, n - pos)
                self._skip -= d
                pos += d
                continue
            take = min(need - self._have, n - pos)
            if self._have == 0:
                self._first_ts = timestamp_ns + round(pos * 1e9 / rate_hz)
            part = samples[pos:pos + take]
            if sample_type in FULL_SCALE:
                np.multiply(part, scale, out=pairs[self._have:self._have + take], casting="unsafe")
            else:
                self._buf[self._have:self._have + take] = part
            self._have += take
            pos += take
            if self._have == need:
                out.append(pack_row(self.rows, center_hz, rate_hz, self._first_ts, self.spectrum_db()))
                self.rows += 1
                self._have = 0
                self._skip = self._interval(rate_hz) - need
        return out

    def spectrum_db(self) -> np.ndarray:
        """The averaged power per bin of the gathered samples, dBFS, lowest frequency first."""
        s = self.settings
        segments = np.lib.stride_tricks.sliding_window_view(self._buf, s.fft)[:: s.fft // 2][: s.average]
        spectra = np.fft.fft(segments * self._window, axis=1)
        power = (spectra.real ** 2 + spectra.imag ** 2).mean(axis=0) * self._norm
        return np.fft.fftshift(10.0 * np.log10(np.maximum(power, 1e-20)))
