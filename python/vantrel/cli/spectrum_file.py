"""The recording side of `vantrel spectrum`: which samples the window holds
(--start, --capture, --duration over the whole file and across captures),
where its captures begin, its annotations as boxes, and the captures'
datetimes for --utc. The samples themselves come from sigmf_window."""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass
from typing import Any

from .. import sigmf_io
from . import common
from .spectrum_plot import Box

LABEL_CHARS = 40   # an annotation's label is cut to this in the picture


@dataclass(frozen=True)
class StartAt:
    """--start: seconds, or a sample index (written Nsamples)."""
    seconds: float | None = None
    sample: int | None = None

    def sample_index(self, rate: float) -> int:
        if self.sample is not None:
            return self.sample
        want = (self.seconds or 0.0) * rate
        return round(want) if math.isfinite(want) else 1 << 62


def start_at(text: str) -> StartAt:
    """argparse type of --start: 1.5, 1.5s, 250k (seconds) or 480000samples."""
    import argparse

    t = text.strip()
    if t.endswith("samples"):
        digits = t[: -len("samples")].strip()
        if not digits.isdigit():
            raise argparse.ArgumentTypeError(f"not a whole number of samples: {text!r}")
        return StartAt(sample=int(digits))
    value = common.number(t[:-1] if t.endswith("s") else t)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return StartAt(seconds=value)


@dataclass
class Window:
    recording: sigmf_io.SigMFRecording
    start: int                 # first sample, index in the data file
    stop: int                  # one past the last
    asked: int                 # samples --duration asked for
    segments: list[int]        # indexes into recording.segments that it touches
    numbers: list[int]         # the captures' indexes in the metadata, per recording segment

    @property
    def samples(self) -> int:
        return self.stop - self.start

    @property
    def rate(self) -> float:
        return self.recording.sample_rate

    def frequencies(self) -> list[float]:
        return sorted({self.recording.segments[i].frequency for i in self.segments})

    def describe(self) -> str:
        rate = self.rate
        caps = [self.numbers[i] for i in self.segments]
        which = f"capture {caps[0]}" if len(caps) == 1 else f"captures {caps[0]} to {caps[-1]}"
        text = (f"{self.samples / rate:.6g} s from {self.start / rate:.6g} s (samples {self.start} to {self.stop}), "
                f"{which} of {len(self.recording.metadata.get('captures') or [0])}")
        if self.samples < self.asked:
            text += f"; the {'capture' if len(caps) == 1 else 'recording'} ends there, " \
                    f"{(self.asked - self.samples) / rate:.6g} s short of --duration"
        return text

    def boundaries(self) -> list[tuple[float, str]]:
        """(time, label) of each capture that begins inside the window."""
        out = []
        for i in self.segments:
            seg = self.recording.segments[i]
            if seg.start > self.start:
                out.append((seg.start / self.rate, f"capture {self.numbers[i]}: {common.si(seg.frequency, 'Hz')}"))
        return out

    def boxes(self) -> list[Box]:
        return [box for a in self.recording.metadata.get("annotations") or [] if (box := self._box(a)) is not None]

    def _box(self, annotation: Any) -> Box | None:
        try:
            first = int(annotation["core:sample_start"])
            count = int(annotation.get("core:sample_count", 0))
        except (KeyError, TypeError, ValueError):
            return None
        last = first + max(count, 0)
        if last < self.start or first >= self.stop or (count and last == self.start):
            return None
        seg = self.recording.segments[self._segment_of(first)]
        lo = annotation.get("core:freq_lower_edge", seg.frequency - self.rate / 2)
        hi = annotation.get("core:freq_upper_edge", seg.frequency + self.rate / 2)
        if not all(isinstance(v, (int, float)) and math.isfinite(v) for v in (lo, hi)):
            return None
        text = next((annotation[k] for k in ("core:label", "core:comment", "core:description")
                     if isinstance(annotation.get(k), str) and annotation[k]), "")
        if len(text) > LABEL_CHARS:
            text = text[: LABEL_CHARS - 1] + "…"
        clip_first, clip_last = max(first, self.start), min(last, self.stop)
        return Box(clip_first / self.rate, clip_last / self.rate, float(lo), float(hi), text)

    def _segment_of(self, sample: int) -> int:
        starts = [s.start for s in self.recording.segments]
        return max(0, bisect.bisect_right(starts, sample) - 1)

    def utc_ns(self, t_s: float) -> int | None:
        """The capture datetime of the sample at picture time t_s; captures
        without one go on from the one before, as `play` times them."""
        sample = int(round(t_s * self.rate))
        index = self._segment_of(sample)
        for seg in reversed(self.recording.segments[: index + 1]):
            if seg.timestamp_ns is not None:
                ns = seg.timestamp_ns + sigmf_io.samples_to_ns(sample - seg.start,
                                                               sigmf_io.exact_rate(self.rate))
                return round(ns)
        return None

    def has_datetime(self) -> bool:
        return any(self.recording.segments[i].timestamp_ns is not None for i in self.segments) \
            or self.utc_ns(self.start / self.rate) is not None


def open_window(path: str, start: StartAt | None, capture: int | None, duration_s: float,
                channel: int | None = None) -> Window:
    """The window the options ask for (of `channel` of a multi-channel
    recording); UsageError (exit 2) for what cannot be."""
    try:
        rec = sigmf_io.open_recording(path, channel)
    except sigmf_io.SigMFFormatError as error:
        raise common.UsageError(str(error)) from None
    numbers = _capture_numbers(rec)
    rate = rec.sample_rate
    first, limit = 0, rec.num_samples
    if capture is not None:
        total = len(rec.metadata.get("captures") or [])
        if not 0 <= capture < max(total, 1):
            raise common.UsageError(f"--capture {capture}: {rec.meta_path.name} has "
                                    f"{common.counted(max(total, 1), 'capture')} (0 to {max(total, 1) - 1})")
        if capture not in numbers or rec.segments[numbers.index(capture)].end <= \
                rec.segments[numbers.index(capture)].start:
            raise common.UsageError(f"--capture {capture}: the capture holds no samples")
        seg = rec.segments[numbers.index(capture)]
        first, limit = seg.start, seg.end
    offset = start.sample_index(rate) if start is not None else 0
    begin = first + offset
    if begin >= limit:
        where = f"capture {capture}" if capture is not None else rec.meta_path.name
        raise common.UsageError(f"--start is past the end of {where} "
                                f"({(limit - first) / rate:.6g} s, {limit - first} samples)")
    asked = samples_in(duration_s, rate)
    stop = min(limit, begin + asked)
    touched = [i for i, seg in enumerate(rec.segments) if seg.start < stop and seg.end > begin]
    return Window(rec, begin, stop, asked, touched, numbers)


def _capture_numbers(rec: sigmf_io.SigMFRecording) -> list[int]:
    """For each segment of the recording, its capture's index in the
    metadata (empty captures have no segment)."""
    caps = rec.metadata.get("captures") or [{"core:sample_start": 0}]
    starts = [min(int(c["core:sample_start"]), rec.num_samples) for c in caps]
    out = []
    for seg in rec.segments:
        # the last capture starting there: an earlier one at the same sample is empty
        out.append(max(i for i, s in enumerate(starts) if s == seg.start))
    return out


def samples_in(duration_s: float, rate: float) -> int:
    """At least one; a product beyond a float's range (--duration 1e300) is simply a lot."""
    want = duration_s * rate
    return max(1, math.floor(want)) if math.isfinite(want) else 1 << 62
