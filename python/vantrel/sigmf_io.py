"""SigMF recordings of vantrel streams: a `.sigmf-data` file of raw samples
in the wire type's layout beside a `.sigmf-meta` JSON file.

`Recording` writes one while blocks arrive (metadata built with the `sigmf`
package, replaced atomically so that the pair on disk is valid at every
moment, and validated against the schema when the recording is closed); `open_recording` reads one back for playing or
for a spectrum. Only the five complex little-endian types of the wire are
supported; anything else is refused with `SigMFFormatError`.
"""

from __future__ import annotations

import collections
import datetime as _dt
import json
import math
import os
import stat
import threading
import time
import warnings
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Any, Iterator

import numpy as np

# Wire type -> SigMF datatype. Wire integers and floats are little-endian.
SIGMF_DATATYPE = {
    "ci8": "ci8",
    "ci16": "ci16_le",
    "ci32": "ci32_le",
    "cf32": "cf32_le",
    "cf64": "cf64_le",
}
WIRE_TYPE = {v: k for k, v in SIGMF_DATATYPE.items()}
WIRE_TYPE["ci8_le"] = "ci8"  # one byte per part: the suffix changes nothing

# One complex sample in bytes, and how NumPy sees the data file.
SAMPLE_BYTES = {"ci8": 2, "ci16": 4, "ci32": 8, "cf32": 8, "cf64": 16}
_FILE_DTYPE: dict[str, Any] = {"ci8": np.int8, "ci16": np.dtype("<i2"), "ci32": np.dtype("<i4"),
               "cf32": np.dtype("<c8"), "cf64": np.dtype("<c16")}
# Integers are in units of 2^(bits-1) full scale, as the library's mean power.
FULL_SCALE = {"ci8": 128.0, "ci16": 32768.0, "ci32": 2147483648.0}

EXTENSION = {"name": "vantrel", "version": "1.0.0", "optional": True}
TIMESTAMP_KEY = "vantrel:timestamp_ns"
SAMPLE_COUNT_KEY = "vantrel:sample_count"
LOST_BLOCKS_KEY = "vantrel:lost_blocks"
METADATA_REFRESH_S = 1.0

# What the SigMF schema allows for core:sample_rate (above 0) and
# core:frequency (either sign); a value outside cannot be written as SigMF.
MAX_SAMPLE_RATE = 1e12
MAX_FREQUENCY = 1e12
# Stream timestamps are unsigned 64-bit nanoseconds since 1970.
TIMESTAMP_LIMIT_NS = 1 << 64
# Below this rate one sample lasts longer than the 64-bit clock spans.
MIN_SAMPLE_RATE = 1e9 / TIMESTAMP_LIMIT_NS

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class SigMFFormatError(ValueError):
    """The file is missing, not SigMF, or holds what cannot be played."""


def rate_problem(rate: float) -> str | None:
    """Why a sample rate cannot go into SigMF metadata, or None."""
    if not math.isfinite(rate) or not 0 < rate <= MAX_SAMPLE_RATE:
        return f"sample rate {rate:.10g} Hz is not a finite rate above 0 and up to {MAX_SAMPLE_RATE:g} Hz"
    return None


def frequency_problem(frequency: float) -> str | None:
    """Why a centre frequency cannot go into SigMF metadata, or None."""
    if not math.isfinite(frequency) or abs(frequency) > MAX_FREQUENCY:
        return f"centre frequency {frequency:.10g} Hz is not a finite frequency within ±{MAX_FREQUENCY:g} Hz"
    return None


def exact_rate(rate: float) -> Fraction:
    """The rate as the exact rational its float holds: sample times computed
    from it stay exact to the nanosecond however far from 1970 or the
    capture start, where a float step reaches hundreds of nanoseconds."""
    return Fraction(rate)


def samples_to_ns(count: int, rate: Fraction) -> Fraction:
    """The exact duration of `count` samples in nanoseconds."""
    return count * 1_000_000_000 / rate


def data_and_meta_paths(path: str | os.PathLike[str]) -> tuple[Path, Path]:
    """PATH, PATH.sigmf-meta or PATH.sigmf-data -> (data path, meta path)."""
    p = Path(path)
    name = p.name
    for suffix in (".sigmf-meta", ".sigmf-data"):
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    base = p.with_name(name)
    return base.with_name(name + ".sigmf-data"), base.with_name(name + ".sigmf-meta")


def iso_datetime(timestamp_ns: int) -> str:
    """ISO 8601 UTC to the microsecond, the form the sigmf package parses."""
    when = _EPOCH + _dt.timedelta(microseconds=timestamp_ns // 1000)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def parse_datetime_ns(text: str) -> int:
    """Raises ValueError for text that is not an ISO 8601 time."""
    from sigmf.utils import parse_iso8601_datetime

    if not isinstance(text, str):
        raise ValueError(f"{text!r} is not a string")
    when = parse_iso8601_datetime(text)
    if when.tzinfo is None:
        when = when.replace(tzinfo=_dt.timezone.utc)
    return ((when - _EPOCH) // _dt.timedelta(microseconds=1)) * 1000


def file_dtype(wire_type: str) -> np.dtype:
    return np.dtype(_FILE_DTYPE[wire_type])


def as_wire_layout(raw: np.ndarray, wire_type: str) -> np.ndarray:
    """Data-file elements as the publisher takes them: (n, 2) integers, or complex (n,)."""
    if wire_type in FULL_SCALE:
        return raw.reshape(-1, 2)
    return raw


def validate_metadata(metadata: dict[str, Any]) -> None:
    """Check against the SigMF schema with the sigmf package (raises its ValidationError)."""
    from sigmf import validate

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        validate.validate(metadata)


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------

@dataclass
class Capture:
    sample_start: int
    frequency: float
    timestamp_ns: int

    def to_json(self) -> dict[str, Any]:
        return {"core:sample_start": self.sample_start, "core:frequency": self.frequency,
                "core:datetime": iso_datetime(self.timestamp_ns), TIMESTAMP_KEY: self.timestamp_ns}


@dataclass
class Annotation:
    sample_start: int
    comment: str
    lost_blocks: int | None = None

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"core:sample_start": self.sample_start, "core:sample_count": 0,
                               "core:comment": self.comment}
        if self.lost_blocks is not None:
            out[LOST_BLOCKS_KEY] = self.lost_blocks
        return out


class Recording:
    """An open SigMF recording. `write()` appends whole samples; the
    metadata is put in place atomically at the first capture, by
    `refresh_metadata()` after new captures or annotations, and at `close()`."""

    def __init__(self, path: str | os.PathLike[str], wire_type: str, sample_rate: float,
                 *, force: bool = False, recorder: str = "vantrel record",
                 description: str = "", max_bytes: int | None = None):
        if wire_type not in SIGMF_DATATYPE:
            raise SigMFFormatError(f"sample type {wire_type!r} cannot be recorded as SigMF")
        problem = rate_problem(float(sample_rate))
        if problem:
            raise SigMFFormatError(f"{problem}: it cannot be recorded as SigMF")
        self.data_path, self.meta_path = data_and_meta_paths(path)
        self.wire_type = wire_type
        self.sample_rate = float(sample_rate)
        self.sample_bytes = SAMPLE_BYTES[wire_type]
        self.recorder = recorder
        self.description = description
        self.max_bytes = max_bytes
        self.captures: list[Capture] = []
        self.annotations: list[Annotation] = []
        self.samples_written = 0
        self.lost_blocks = 0
        self._closed = False
        self._dirty = True
        self._written_at = -math.inf
        self._count_written = -1  # the sample count the metadata on disk gives
        if not force:
            for p in (self.data_path, self.meta_path):
                if p.exists():
                    raise FileExistsError(f"{p} exists (use --force to replace it)")
        mode = "wb" if force else "xb"
        # Unbuffered: one write per block straight from the received view.
        self._data = open(self.data_path, mode, buffering=0)  # noqa: SIM115 -- closed in close()
        self._writer = _BackgroundWriter(self._data)

    @property
    def bytes_written(self) -> int:
        return self.samples_written * self.sample_bytes

    @property
    def full(self) -> bool:
        return self.max_bytes is not None and self.bytes_written + self.sample_bytes > self.max_bytes

    def room_samples(self) -> int | None:
        if self.max_bytes is None:
            return None
        return max(0, (self.max_bytes - self.bytes_written) // self.sample_bytes)

    def write(self, samples: Any, keep: Any = None) -> int:
        """Append whole samples (an array in the wire layout); returns how
        many were taken, fewer than given only at the byte limit. The bytes
        are written by a background thread, in order, while the caller goes
        on receiving; `keep` (a received Block) is held until they are
        written, so its memory stays valid. `samples_written` counts what
        was taken; a write failure is raised by a later call or by close()."""
        self._writer.check()
        view = memoryview(samples).cast("B")
        n = len(view) // self.sample_bytes
        room = self.room_samples()
        if room is not None and n > room:
            n = room
        if n:
            self._writer.put(view[: n * self.sample_bytes], keep)
        self.samples_written += n
        return n

    def add_capture(self, frequency: float, timestamp_ns: int, start: int | None = None) -> None:
        """A capture from sample `start` (by default the next one written),
        which lies at or after the last capture's start."""
        problem = frequency_problem(float(frequency))
        if problem:
            raise SigMFFormatError(f"{problem}: it cannot be recorded as SigMF")
        self._dirty = True
        start = self.samples_written if start is None else start
        if self.captures and self.captures[-1].sample_start == start:
            self.captures[-1] = Capture(start, float(frequency), int(timestamp_ns))
        else:
            self.captures.append(Capture(start, float(frequency), int(timestamp_ns)))

    def add_annotation(self, comment: str, lost_blocks: int | None = None) -> None:
        self._dirty = True
        self.annotations.append(Annotation(self.samples_written, comment, lost_blocks))
        if lost_blocks:
            self.lost_blocks += lost_blocks

    def metadata(self, validate: bool = True) -> dict[str, Any]:
        from sigmf import SigMFFile

        # What is on disk now: while writes are pending, a snapshot leaves
        # out the captures and annotations of samples not written yet.
        on_disk = self._writer.written // self.sample_bytes
        info: dict[str, Any] = {
            "core:datatype": SIGMF_DATATYPE[self.wire_type],
            "core:sample_rate": self.sample_rate,
            "core:recorder": self.recorder,
            "core:extensions": [dict(EXTENSION)],
            SAMPLE_COUNT_KEY: on_disk,
            LOST_BLOCKS_KEY: sum(a.lost_blocks or 0 for a in self.annotations if a.sample_start <= on_disk),
        }
        if self.description:
            info["core:description"] = self.description
        meta = SigMFFile(global_info=info)  # fills core:version and the defaults
        for i, capture in enumerate(self.captures):
            if i == 0 or capture.sample_start < on_disk:
                meta.add_capture(capture.sample_start, capture.to_json())
        for annotation in self.annotations:
            if annotation.sample_start <= on_disk:
                meta.add_annotation(annotation.sample_start, 0, annotation.to_json())
        if validate:
            meta.validate()
        return meta.ordered_metadata()

    def write_metadata(self, validate: bool = True) -> None:
        count = self._writer.written // self.sample_bytes
        # Never NaN or Infinity: they are not JSON, and SigMF readers choke on them.
        text = (json.dumps(self.metadata(validate), indent=4, allow_nan=False) + "\n").encode()
        tmp = self.meta_path.with_name(self.meta_path.name + ".tmp")
        try:
            with open(tmp, "wb") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.meta_path)
        except OSError:
            # A full disk has no room for a second copy: overwrite the
            # metadata in place, in the blocks the file already holds.
            tmp.unlink(missing_ok=True)
            if not self.meta_path.exists():
                raise
            with open(self.meta_path, "r+b") as f:
                f.write(text)
                f.truncate()
                f.flush()
                os.fsync(f.fileno())
        self._dirty = False
        self._written_at = time.monotonic()
        self._count_written = count

    def refresh_metadata(self) -> None:
        """Rewrite the metadata if captures or annotations were added or
        more samples reached the data file, at most once per
        METADATA_REFRESH_S: a process killed outright (SIGKILL, the OOM
        killer) leaves metadata that counts what the data file held a moment
        before, not nothing. Validating the growing metadata each time would
        cost more than writing the samples; the schema check runs at
        close(). The data on disk past the last capture written belongs to
        that capture, so the pair stays valid."""
        if time.monotonic() - self._written_at < METADATA_REFRESH_S:
            return
        if self._dirty or self._writer.written // self.sample_bytes != self._count_written:
            self.write_metadata(validate=False)

    def close(self) -> None:
        """Write what is pending, flush the data to disk and write the final
        metadata. After a write failure the data file is cut to the whole
        samples written, the metadata says so, and the failure is raised."""
        if self._closed:
            return
        self._closed = True
        failure = self._writer.finish()
        try:
            if failure is not None:
                self._data.truncate(self._writer.written - self._writer.written % self.sample_bytes)
            os.fsync(self._data.fileno())
        finally:
            self._data.close()
            self.samples_written = self._writer.written // self.sample_bytes
            self.write_metadata()
        if failure is not None:
            raise failure

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _BackgroundWriter:
    """Writes queued views to the data file in order, on its own thread (the
    write releases the interpreter lock, so receiving and writing overlap).
    At most QUEUE_BYTES wait at once; put() blocks beyond that.

    A second thread flushes the file to disk every FLUSH_BYTES while writing
    goes on. Left alone, the kernel keeps gigabytes dirty and writes them
    only at the final fsync, which then costs as long as the whole recording
    again; flushing as we go keeps the disk busy from the start and bounds
    what a crash could lose."""

    QUEUE_BYTES = 256 << 20
    FLUSH_BYTES = 32 << 20

    def __init__(self, file: Any):
        self._file = file
        self._queue: collections.deque[tuple[memoryview, Any]] = collections.deque()
        self._queued_bytes = 0
        self._cond = threading.Condition()
        self._done = False
        self.failure: OSError | None = None
        self.written = 0  # bytes written; read by other threads (an int, updated by one thread)
        self._flushed = 0
        self._threads = [threading.Thread(target=self._run, name="sigmf-writer", daemon=True),
                         threading.Thread(target=self._flush_run, name="sigmf-flusher", daemon=True)]
        for t in self._threads:
            t.start()

    def check(self) -> None:
        if self.failure is not None:
            raise self.failure

    def put(self, view: memoryview, keep: Any) -> None:
        with self._cond:
            while self._queued_bytes and self._queued_bytes + len(view) > self.QUEUE_BYTES \
                    and self.failure is None:
                self._cond.wait()
            self._queue.append((view, keep))
            self._queued_bytes += len(view)
            self._cond.notify_all()

    def _run(self) -> None:
        while True:
            with self._cond:
                while not self._queue and not self._done:
                    self._cond.wait()
                if not self._queue:
                    return
                view, _keep = self._queue[0]
            try:
                if self.failure is None:
                    done = 0
                    while done < len(view):
                        k = self._file.write(view[done:])
                        done += k
                        self.written += k
            except OSError as error:
                self.failure = error
            finally:
                with self._cond:
                    self._queue.popleft()
                    self._queued_bytes -= len(view)
                    self._cond.notify_all()
                del view, _keep

    def _flush_run(self) -> None:
        while True:
            with self._cond:
                while not self._done and self.written - self._flushed < self.FLUSH_BYTES:
                    self._cond.wait()
                if self._done:
                    return
                mark = self.written
            try:
                os.fdatasync(self._file.fileno())
            except OSError as error:
                self.failure = self.failure or error
                return
            with self._cond:
                self._flushed = mark

    def finish(self) -> OSError | None:
        """Wait until every queued view is written; returns a write failure."""
        with self._cond:
            while self._queue and self.failure is None:
                self._cond.wait()
            self._done = True
            self._cond.notify_all()
        for t in self._threads:
            t.join()
        return self.failure


# --------------------------------------------------------------------------
# Reading
# --------------------------------------------------------------------------

@dataclass
class Segment:
    """One capture of a recording: samples [start, end) at one centre
    frequency, with the time of its first sample (None if unknown)."""
    start: int
    end: int
    frequency: float
    timestamp_ns: int | None


@dataclass
class SigMFRecording:
    meta_path: Path
    data_path: Path
    wire_type: str
    sample_rate: float
    samples: np.ndarray          # read-only memory map in the wire layout
    segments: list[Segment] = field(default_factory=list)
    metadata: dict[str, Any] = field(default_factory=dict)
    trailing_bytes: int = 0      # a partial sample at the end, not played

    @property
    def num_samples(self) -> int:
        return int(self.samples.shape[0])

    def _segment_times(self, first_timestamp_ns: int) -> Iterator[tuple[Segment, int, int]]:
        """(segment, anchor time, anchor sample) per segment: captures
        without a time continue from the one before, or from `first_timestamp_ns`."""
        anchor_ns, anchor_sample = first_timestamp_ns, 0
        for seg in self.segments:
            if seg.timestamp_ns is not None:
                anchor_ns, anchor_sample = seg.timestamp_ns, seg.start
            yield seg, anchor_ns, anchor_sample

    def check_timestamps(self, first_timestamp_ns: int, loops: int = 1) -> None:
        """Raise SigMFFormatError unless every sample's time, over `loops`
        passes that follow on from one another, fits a stream timestamp
        (unsigned 64-bit ns since 1970)."""
        rate = exact_rate(self.sample_rate)
        shift = (loops - 1) * self.loop_ns()
        for seg, anchor_ns, anchor_sample in self._segment_times(first_timestamp_ns):
            first = anchor_ns + round(samples_to_ns(seg.start - anchor_sample, rate))
            last = anchor_ns + round(samples_to_ns(max(seg.end - 1, seg.start) - anchor_sample, rate)) + shift
            if first < 0 or last >= TIMESTAMP_LIMIT_NS:
                raise SigMFFormatError(
                    f"{self.meta_path}: the capture at sample {seg.start} has times from {first} to {last} ns, "
                    "outside what a stream timestamp holds (0 to 2^64-1 ns since 1970)")

    def loop_ns(self) -> int:
        """The duration of the whole recording, to the nanosecond."""
        return round(samples_to_ns(self.num_samples, exact_rate(self.sample_rate)))

    def blocks(self, block: int, first_timestamp_ns: int) -> Iterator[tuple[np.ndarray, float, int]]:
        """(samples, centre frequency, timestamp of the first sample) per
        block; blocks never cross a capture boundary. Captures without a
        time continue from the one before, or from `first_timestamp_ns`."""
        rate = exact_rate(self.sample_rate)
        sample_bytes = SAMPLE_BYTES[self.wire_type]
        # Read into one buffer, reused: each yielded block is valid until the
        # next one (a publisher has sent it by then), and reading a file is
        # cheaper than touching a fresh memory map page by page.
        raw = np.empty(block * sample_bytes, dtype=np.uint8)
        dtype = file_dtype(self.wire_type)
        with open(self.data_path, "rb", buffering=0) as f:
            for seg, anchor_ns, anchor_sample in self._segment_times(first_timestamp_ns):
                f.seek(seg.start * sample_bytes)
                for a in range(seg.start, seg.end, block):
                    nbytes = (min(a + block, seg.end) - a) * sample_bytes
                    view = memoryview(raw)[:nbytes]
                    got = 0
                    while got < nbytes:
                        k = f.readinto(view[got:])
                        if not k:
                            raise SigMFFormatError(f"{self.data_path}: shorter than when it was opened")
                        got += k
                    samples = as_wire_layout(raw[:nbytes].view(dtype), self.wire_type)
                    yield samples, seg.frequency, anchor_ns + round(samples_to_ns(a - anchor_sample, rate))


def _no_json_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON number")


def open_recording(path: str | os.PathLike[str]) -> SigMFRecording:
    """Read a recording's metadata and map its data file. Raises
    SigMFFormatError saying what is wrong (missing, not SigMF, unsupported,
    values no stream can carry); nothing else for any file content."""
    data_path, meta_path = data_and_meta_paths(path)
    try:
        text = meta_path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise SigMFFormatError(f"{meta_path}: no such file") from None
    except UnicodeDecodeError as error:
        raise SigMFFormatError(f"{meta_path}: not SigMF metadata (not UTF-8 text: {error.reason} "
                               f"at byte {error.start})") from None
    except OSError as error:
        raise SigMFFormatError(f"{meta_path}: {error.strerror or error}") from None
    try:
        # NaN and Infinity are not JSON, although Python's reader takes them.
        metadata = json.loads(text, parse_constant=_no_json_constant)
    except RecursionError:
        raise SigMFFormatError(f"{meta_path}: not SigMF metadata (JSON nested too deeply)") from None
    except ValueError as error:  # JSONDecodeError included
        raise SigMFFormatError(f"{meta_path}: not SigMF metadata (not JSON: {error})") from None
    if not isinstance(metadata, dict) or not isinstance(metadata.get("global"), dict) \
            or "core:datatype" not in metadata["global"]:
        raise SigMFFormatError(f"{meta_path}: not SigMF metadata (no global core:datatype)")
    metadata.setdefault("captures", [])
    metadata.setdefault("annotations", [])
    import jsonschema

    try:
        validate_metadata(metadata)
    except jsonschema.ValidationError as error:
        where = "/".join(str(part) for part in error.absolute_path)
        raise SigMFFormatError(f"{meta_path}: not valid SigMF: {where + ': ' if where else ''}{error.message}") from None
    except RecursionError:
        raise SigMFFormatError(f"{meta_path}: not valid SigMF (nested too deeply to check)") from None

    glob = metadata["global"]
    datatype = glob["core:datatype"]
    wire_type = WIRE_TYPE.get(datatype)
    if wire_type is None:
        raise SigMFFormatError(
            f"{meta_path}: datatype {datatype!r} is not supported "
            f"(supported: {', '.join(sorted(SIGMF_DATATYPE.values()))})")
    channels = glob.get("core:num_channels", 1)
    if channels != 1:
        raise SigMFFormatError(f"{meta_path}: {channels} channels; only single-channel recordings are supported")
    if "core:dataset" in glob or any("core:header_bytes" in c for c in metadata["captures"]):
        raise SigMFFormatError(f"{meta_path}: non-conforming datasets are not supported")
    rate = glob.get("core:sample_rate")
    if isinstance(rate, bool) or not isinstance(rate, (int, float)) or not rate > 0:
        raise SigMFFormatError(f"{meta_path}: no positive core:sample_rate")
    problem = rate_problem(float(rate))
    if problem:
        raise SigMFFormatError(f"{meta_path}: core:sample_rate: {problem}")
    if rate < MIN_SAMPLE_RATE:
        raise SigMFFormatError(f"{meta_path}: core:sample_rate {rate:.10g} Hz is too low: one sample lasts "
                               "longer than a 64-bit nanosecond timestamp spans")
    try:
        info = os.stat(data_path)
    except FileNotFoundError:
        raise SigMFFormatError(f"{data_path}: no such file") from None
    except OSError as error:
        raise SigMFFormatError(f"{data_path}: {error.strerror or error}") from None
    if not stat.S_ISREG(info.st_mode):
        raise SigMFFormatError(f"{data_path}: not a regular file")
    size = info.st_size
    sample_bytes = SAMPLE_BYTES[wire_type]
    n = size // sample_bytes
    dtype = file_dtype(wire_type)
    raw: np.ndarray
    try:
        if n:
            raw = np.memmap(data_path, dtype=dtype, mode="r", shape=(n * (2 if wire_type in FULL_SCALE else 1),))
        else:
            with open(data_path, "rb"):  # readable, even when empty
                pass
            raw = np.zeros(0, dtype=dtype)
    except OSError as error:
        raise SigMFFormatError(f"{data_path}: {error.strerror or error}") from None
    samples = as_wire_layout(raw, wire_type)

    segments: list[Segment] = []
    captures = metadata["captures"] or [{"core:sample_start": 0}]
    for i, cap in enumerate(captures):
        start = int(cap["core:sample_start"])
        end = int(captures[i + 1]["core:sample_start"]) if i + 1 < len(captures) else n
        start, end = min(start, n), min(end, n)
        ts = cap.get(TIMESTAMP_KEY)
        if isinstance(ts, bool) or not isinstance(ts, int):
            ts = None  # not ours: core:datetime says when
        elif not 0 <= ts < TIMESTAMP_LIMIT_NS:
            raise SigMFFormatError(f"{meta_path}: captures/{i}/{TIMESTAMP_KEY}: {ts!r} is not a whole number "
                                   "of nanoseconds since 1970 from 0 to 2^64-1")
        if ts is None and "core:datetime" in cap:
            try:
                ts = parse_datetime_ns(cap["core:datetime"])
            except (ValueError, OverflowError) as error:
                raise SigMFFormatError(f"{meta_path}: captures/{i}/core:datetime: not an ISO 8601 time "
                                       f"({error})") from None
        if start == end and i + 1 < len(captures):
            continue
        segments.append(Segment(start, end, float(cap.get("core:frequency", 0.0)), ts))
    return SigMFRecording(meta_path, data_path, wire_type, float(rate), samples, segments,
                          metadata, size - n * sample_bytes)
