"""SigMF recordings of vantrel streams: a `.sigmf-data` file of raw samples
in the wire type's layout beside a `.sigmf-meta` JSON file.

`Recording` writes one while blocks arrive (metadata built with the `sigmf`
package, replaced atomically so that the pair on disk is valid at every
moment, and validated against the schema when the recording is closed); `open_recording` reads one back for playing or
for a spectrum: a pair of files or a `.sigmf` archive (read in place, never
extracted), of any SigMF datatype, converted to a wire type by
`sigmf_types` (one channel of several). What cannot be read is refused with
`SigMFFormatError`.
"""

from __future__ import annotations

import collections
import datetime as _dt
import json
import math
import os
import stat
import tarfile
import threading
import time
import warnings
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Any, Iterator

import numpy as np

from . import sigmf_types

# Wire type -> SigMF datatype. Wire integers and floats are little-endian.
SIGMF_DATATYPE = sigmf_types.SIGMF_DATATYPE

# One complex sample of each wire type in bytes.
SAMPLE_BYTES = {"ci8": 2, "ci16": 4, "ci32": 8, "cf32": 8, "cf64": 16}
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
    comment: str | None
    lost_blocks: int | None = None
    count: int | None = 0          # samples it spans; None: no core:sample_count
    to_end: bool = False           # spans the recording to its end, however long it grows
    fields: dict[str, Any] = field(default_factory=dict)  # carried from elsewhere (labels, ...)

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {**self.fields, "core:sample_start": self.sample_start}
        if self.comment is not None:
            out["core:comment"] = self.comment
        if self.lost_blocks is not None:
            out[LOST_BLOCKS_KEY] = self.lost_blocks
        return out


class Recording:
    """An open SigMF recording. `write()` appends whole samples; the
    metadata is put in place atomically at the first capture, by
    `refresh_metadata()` after new captures or annotations, and at `close()`."""

    def __init__(self, path: str | os.PathLike[str], wire_type: str, sample_rate: float,
                 *, force: bool = False, recorder: str = "vantrel record",
                 description: str = "", max_bytes: int | None = None,
                 global_fields: dict[str, Any] | None = None, extensions: list[dict[str, Any]] | None = None):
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
        # Global fields of the signal (author, hardware, ...) and the
        # extensions they need; set_global() may change them while recording.
        self.global_fields: dict[str, Any] = dict(global_fields or {})
        self.extensions: list[dict[str, Any]] = list(extensions or [])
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

    def add_annotation(self, comment: str | None, lost_blocks: int | None = None, *, start: int | None = None,
                       count: int | None = 0, to_end: bool = False, fields: dict[str, Any] | None = None) -> None:
        """An annotation from sample `start` (by default the next one written)."""
        self._dirty = True
        start = self.samples_written if start is None else start
        self.annotations.append(Annotation(start, comment, lost_blocks, count, to_end, dict(fields or {})))
        if lost_blocks:
            self.lost_blocks += lost_blocks

    def set_global(self, fields: dict[str, Any], extensions: list[dict[str, Any]]) -> None:
        self._dirty = True
        self.global_fields = dict(fields)
        self.extensions = list(extensions)

    def position_ns(self, timestamp_ns: int) -> int:
        """The sample index that time falls on, by the captures so far
        (negative: before the recording began)."""
        rate = exact_rate(self.sample_rate)
        cap = next((c for c in reversed(self.captures) if c.timestamp_ns <= timestamp_ns), self.captures[0])
        return cap.sample_start + round((timestamp_ns - cap.timestamp_ns) * rate / 1_000_000_000)

    def metadata(self, validate: bool = True) -> dict[str, Any]:
        from sigmf import SigMFFile

        # What is on disk now: while writes are pending, a snapshot leaves
        # out the captures and annotations of samples not written yet.
        on_disk = self._writer.written // self.sample_bytes
        extensions = [dict(EXTENSION)] + [e for e in self.extensions if e.get("name") != EXTENSION["name"]]
        info: dict[str, Any] = {
            **self.global_fields,
            "core:datatype": SIGMF_DATATYPE[self.wire_type],
            "core:sample_rate": self.sample_rate,
            "core:recorder": self.recorder,
            "core:extensions": extensions,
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
                room = on_disk - annotation.sample_start
                count = room if annotation.to_end else annotation.count
                meta.add_annotation(annotation.sample_start, None if count is None else min(count, room),
                                    annotation.to_json())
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

ARCHIVE_SUFFIX = ".sigmf"
# Metadata is read whole; a member beyond this is no metadata anyone wrote.
MAX_METADATA_BYTES = 256 << 20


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
    meta_path: Path              # as shown in messages (an archive's member: ARCHIVE/MEMBER)
    data_path: Path
    wire_type: str
    sample_rate: float
    raw: np.ndarray              # read-only memory map of the data: (samples, layout.frame_bytes) uint8
    layout: sigmf_types.Layout   # the file's datatype and channel choice
    segments: list[Segment] = field(default_factory=list)
    metadata: dict[str, Any] = field(default_factory=dict)
    trailing_bytes: int = 0      # a partial sample at the end, not played
    data_file: Path | None = None  # the file holding the data (the archive itself for one)
    data_offset: int = 0         # where the data starts in data_file

    @property
    def num_samples(self) -> int:
        return int(self.raw.shape[0])

    @property
    def channel(self) -> int:
        return self.layout.channel

    @property
    def samples(self) -> np.ndarray:
        """The whole recording in the wire layout: a view of the map where the
        file is already in it, else converted (a copy); read() takes a part."""
        return self.layout.convert(self.raw)

    def read(self, start: int, count: int) -> np.ndarray:
        """Samples [start, start + count) in the wire layout (fewer at the end)."""
        return self.layout.convert(self.raw[start:start + count])

    def _segment_times(self, first_timestamp_ns: int) -> Iterator[tuple[Segment, int, int]]:
        """(segment, anchor time, anchor sample) per segment: captures
        without a time continue from the one before, or from `first_timestamp_ns`."""
        anchor_ns, anchor_sample = first_timestamp_ns, 0
        for seg in self.segments:
            if seg.timestamp_ns is not None:
                anchor_ns, anchor_sample = seg.timestamp_ns, seg.start
            yield seg, anchor_ns, anchor_sample

    def sample_time_ns(self, sample: int, first_timestamp_ns: int) -> int:
        """The stream timestamp blocks() gives sample `sample` (of pass one)."""
        rate = exact_rate(self.sample_rate)
        found = first_timestamp_ns, 0
        for seg, anchor_ns, anchor_sample in self._segment_times(first_timestamp_ns):
            if seg.start <= sample:
                found = anchor_ns, anchor_sample
        return found[0] + round(samples_to_ns(sample - found[1], rate))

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
        """(samples in the wire layout, centre frequency, timestamp of the
        first sample) per block; blocks never cross a capture boundary.
        Captures without a time continue from the one before, or from
        `first_timestamp_ns`."""
        rate = exact_rate(self.sample_rate)
        frame_bytes = self.layout.frame_bytes
        # Read into one buffer, reused: each yielded block is valid until the
        # next one (a publisher has sent it by then), and reading a file is
        # cheaper than touching a fresh memory map page by page.
        raw = np.empty(block * frame_bytes, dtype=np.uint8)
        with open(self.data_file or self.data_path, "rb", buffering=0) as f:
            for seg, anchor_ns, anchor_sample in self._segment_times(first_timestamp_ns):
                f.seek(self.data_offset + seg.start * frame_bytes)
                for a in range(seg.start, seg.end, block):
                    nbytes = (min(a + block, seg.end) - a) * frame_bytes
                    view = memoryview(raw)[:nbytes]
                    got = 0
                    while got < nbytes:
                        k = f.readinto(view[got:])
                        if not k:
                            raise SigMFFormatError(f"{self.data_path}: shorter than when it was opened")
                        got += k
                    samples = self.layout.convert(raw[:nbytes])
                    yield samples, seg.frequency, anchor_ns + round(samples_to_ns(a - anchor_sample, rate))


def _no_json_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON number")


@dataclass
class _Source:
    """Where a recording's two parts are: the metadata text, and the data as
    (file, offset, size). `meta_label`/`data_label` are how messages name them."""
    meta_label: Path
    data_label: Path
    meta_text: str
    data_file: Path
    data_offset: int
    data_size: int


def _decode_metadata(raw: bytes, label: Path) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise SigMFFormatError(f"{label}: not SigMF metadata (not UTF-8 text: {error.reason} "
                               f"at byte {error.start})") from None


def _pair_source(path: str | os.PathLike[str]) -> _Source:
    data_path, meta_path = data_and_meta_paths(path)
    try:
        with open(meta_path, "rb") as f:
            text = _decode_metadata(f.read(), meta_path)
    except FileNotFoundError:
        raise SigMFFormatError(f"{meta_path}: no such file") from None
    except OSError as error:
        raise SigMFFormatError(f"{meta_path}: {error.strerror or error}") from None
    return _Source(meta_path, data_path, text, data_path, 0, -1)


def _archive_source(path: Path) -> _Source:
    """A SigMF archive: a plain (uncompressed) tar holding NAME.sigmf-meta
    and NAME.sigmf-data. Its members are read where they lie in the
    archive: nothing is extracted, so a member's name (../x, /etc/x) never
    reaches the filesystem, and only regular members are taken (a link
    could point anywhere)."""
    try:
        archive = tarfile.open(path, "r:")  # noqa: SIM115 -- closed below
    except FileNotFoundError:
        raise SigMFFormatError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise SigMFFormatError(f"{path}: a directory, not a SigMF archive") from None
    except OSError as error:
        raise SigMFFormatError(f"{path}: {error.strerror or error}") from None
    except tarfile.TarError as error:
        raise SigMFFormatError(f"{path}: not a SigMF archive (not an uncompressed tar file: {error})") from None
    with archive:
        try:
            members = archive.getmembers()
        except (tarfile.TarError, OSError, EOFError) as error:
            raise SigMFFormatError(f"{path}: not a SigMF archive (a broken tar file: {error})") from None
        metas = [m for m in members if m.name.endswith(".sigmf-meta")]
        if not metas:
            raise SigMFFormatError(f"{path}: a tar file without a .sigmf-meta member, not a SigMF archive")
        if len({m.name for m in metas}) > 1:
            names = ", ".join(sorted({m.name for m in metas})[:5])
            raise SigMFFormatError(f"{path}: holds {len(metas)} recordings ({names}); only archives of "
                                   "one recording are read")
        meta = metas[-1]  # a name given twice in a tar: the later member is the file
        data_name = meta.name[: -len(".sigmf-meta")] + ".sigmf-data"
        data = [m for m in members if m.name == data_name]
        meta_label, data_label = path / meta.name, path / data_name
        for member, label in ((meta, meta_label), *((m, data_label) for m in data[-1:])):
            if not member.isreg() or member.issparse():
                raise SigMFFormatError(f"{label}: not a regular file in the archive (a link or special member)")
        if not data:
            raise SigMFFormatError(f"{data_label}: no such member in the archive")
        if meta.size > MAX_METADATA_BYTES:
            raise SigMFFormatError(f"{meta_label}: {meta.size} bytes, too large for SigMF metadata")
        reader = archive.extractfile(meta)
        assert reader is not None  # a regular member
        text = _decode_metadata(reader.read(), meta_label)
        return _Source(meta_label, data_label, text, path, data[-1].offset_data, data[-1].size)


def _source(path: str | os.PathLike[str]) -> _Source:
    p = Path(path)
    if p.name.endswith(ARCHIVE_SUFFIX):
        return _archive_source(p)
    return _pair_source(p)


def _parse_metadata(source: _Source) -> dict[str, Any]:
    meta_path = source.meta_label
    try:
        # NaN and Infinity are not JSON, although Python's reader takes them.
        metadata = json.loads(source.meta_text, parse_constant=_no_json_constant)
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
    return metadata


def _layout(glob: dict[str, Any], meta_path: Path, channel: int | None) -> sigmf_types.Layout:
    channels = glob.get("core:num_channels", 1)
    if channel is None:
        if channels != 1 and isinstance(channels, int) and not isinstance(channels, bool) and channels > 1:
            raise SigMFFormatError(f"{meta_path}: {channels} channels; choose one with --channel "
                                   f"(0 to {channels - 1})")
        channel = 0
    try:
        return sigmf_types.layout(glob["core:datatype"], channels, channel)
    except sigmf_types.DatatypeRefused as error:
        raise SigMFFormatError(f"{meta_path}: {error}") from None


def _map_data(source: _Source, frame_bytes: int) -> tuple[np.ndarray, int]:
    """The data as a read-only (samples, frame_bytes) uint8 map, and the
    bytes of a partial sample at its end."""
    label = source.data_label
    if source.data_size < 0:  # a file of its own
        try:
            info = os.stat(source.data_file)
        except FileNotFoundError:
            raise SigMFFormatError(f"{label}: no such file") from None
        except OSError as error:
            raise SigMFFormatError(f"{label}: {error.strerror or error}") from None
        if not stat.S_ISREG(info.st_mode):
            raise SigMFFormatError(f"{label}: not a regular file")
        size = info.st_size
    else:
        size = source.data_size
    n = size // frame_bytes
    raw: np.ndarray
    try:
        if n:
            raw = np.memmap(source.data_file, dtype=np.uint8, mode="r", offset=source.data_offset,
                            shape=(n, frame_bytes))
        else:
            with open(source.data_file, "rb"):  # readable, even when empty
                pass
            raw = np.zeros((0, frame_bytes), dtype=np.uint8)
    except OSError as error:
        raise SigMFFormatError(f"{label}: {error.strerror or error}") from None
    except ValueError as error:  # an archive cut short: the member runs past its end
        raise SigMFFormatError(f"{label}: {error}") from None
    return raw, size - n * frame_bytes


def open_recording(path: str | os.PathLike[str], channel: int | None = None) -> SigMFRecording:
    """Read a recording's metadata and map its data (PATH.sigmf-meta,
    PATH.sigmf-data, PATH, or an archive PATH.sigmf). `channel` picks one of
    several; None is channel 0 of a single-channel recording and refuses a
    multi-channel one. Raises SigMFFormatError saying what is wrong
    (missing, not SigMF, unsupported, values no stream can carry); nothing
    else for any file content."""
    source = _source(path)
    meta_path = source.meta_label
    metadata = _parse_metadata(source)
    glob = metadata["global"]
    layout = _layout(glob, meta_path, channel)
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
    raw, trailing = _map_data(source, layout.frame_bytes)
    n = raw.shape[0]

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
    return SigMFRecording(meta_path, source.data_label, layout.wire_type, float(rate), raw, layout, segments,
                          metadata, trailing, source.data_file, source.data_offset)
