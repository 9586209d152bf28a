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
import threading
import time
import warnings
from dataclasses import dataclass, field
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

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class SigMFFormatError(ValueError):
    """The file is missing, not SigMF, or holds what cannot be played."""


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
    from sigmf.utils import parse_iso8601_datetime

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

    def add_capture(self, frequency: float, timestamp_ns: int) -> None:
        self._dirty = True
        start = self.samples_written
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
        text = (json.dumps(self.metadata(validate), indent=4) + "\n").encode()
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

    def refresh_metadata(self) -> None:
        """Rewrite the metadata if captures or annotations were added, at
        most once per METADATA_REFRESH_S: a stream whose timestamps jitter
        can start a capture at every block, and validating the growing
        metadata each time would cost more than writing the samples. The
        schema check runs at close(); the data on disk past the last
        capture written belongs to that capture, so the pair stays valid."""
        if self._dirty and time.monotonic() - self._written_at >= METADATA_REFRESH_S:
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

    def blocks(self, block: int, first_timestamp_ns: int) -> Iterator[tuple[np.ndarray, float, int]]:
        """(samples, centre frequency, timestamp of the first sample) per
        block; blocks never cross a capture boundary. Captures without a
        time continue from the one before, or from `first_timestamp_ns`."""
        period_ns = 1e9 / self.sample_rate
        anchor_ns, anchor_sample = first_timestamp_ns, 0
        sample_bytes = SAMPLE_BYTES[self.wire_type]
        # Read into one buffer, reused: each yielded block is valid until the
        # next one (a publisher has sent it by then), and reading a file is
        # cheaper than touching a fresh memory map page by page.
        raw = np.empty(block * sample_bytes, dtype=np.uint8)
        dtype = file_dtype(self.wire_type)
        with open(self.data_path, "rb", buffering=0) as f:
            for seg in self.segments:
                if seg.timestamp_ns is not None:
                    anchor_ns, anchor_sample = seg.timestamp_ns, seg.start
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
                    yield samples, seg.frequency, anchor_ns + round((a - anchor_sample) * period_ns)


def open_recording(path: str | os.PathLike[str]) -> SigMFRecording:
    """Read a recording's metadata and map its data file. Raises
    SigMFFormatError saying what is wrong (missing, not SigMF, unsupported)."""
    data_path, meta_path = data_and_meta_paths(path)
    try:
        text = meta_path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise SigMFFormatError(f"{meta_path}: no such file") from None
    except OSError as error:
        raise SigMFFormatError(f"{meta_path}: {error.strerror or error}") from None
    try:
        metadata = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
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
    if not isinstance(rate, (int, float)) or not rate > 0:
        raise SigMFFormatError(f"{meta_path}: no positive core:sample_rate")
    try:
        size = data_path.stat().st_size
    except FileNotFoundError:
        raise SigMFFormatError(f"{data_path}: no such file") from None
    sample_bytes = SAMPLE_BYTES[wire_type]
    n = size // sample_bytes
    dtype = file_dtype(wire_type)
    raw: np.ndarray
    if n:
        raw = np.memmap(data_path, dtype=dtype, mode="r", shape=(n * (2 if wire_type in FULL_SCALE else 1),))
    else:
        raw = np.zeros(0, dtype=dtype)
    samples = as_wire_layout(raw, wire_type)

    segments: list[Segment] = []
    captures = metadata["captures"] or [{"core:sample_start": 0}]
    for i, cap in enumerate(captures):
        start = int(cap["core:sample_start"])
        end = int(captures[i + 1]["core:sample_start"]) if i + 1 < len(captures) else n
        start, end = min(start, n), min(end, n)
        ts = cap.get(TIMESTAMP_KEY)
        if not isinstance(ts, int):
            ts = parse_datetime_ns(cap["core:datetime"]) if "core:datetime" in cap else None
        if start == end and i + 1 < len(captures):
            continue
        segments.append(Segment(start, end, float(cap.get("core:frequency", 0.0)), ts))
    return SigMFRecording(meta_path, data_path, wire_type, float(rate), samples, segments,
                          metadata, size - n * sample_bytes)
