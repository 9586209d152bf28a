"""vantrel record: write a stream to a SigMF recording (PATH.sigmf-data and PATH.sigmf-meta)."""

from __future__ import annotations

import argparse
import math
import time
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Callable

from .. import sigmf_io, stream_metadata
from . import common, progress

NAME = "record"
SLICE_MS = 200  # how often a quiet stream is checked for --duration and progress
CONFIRM_BLOCKS = 8  # blocks that keep to a new schedule before its capture is certain

EXAMPLE = """\
examples:
  vantrel record nats://127.0.0.1:4222/radio1 capture --duration 30 --max-bytes 2G

  Writes capture.sigmf-data and capture.sigmf-meta. A new capture segment
  starts when the centre frequency changes, after lost blocks (which also get
  an annotation) and when the frame timestamps jump by more than
  --time-tolerance and the blocks after keep to the new time; smaller
  differences (producers that stamp blocks with the clock at send time) and
  a late block that the next ones make up for carry the capture on. A
  change of sample rate or sample type ends the recording (exit status 1):
  SigMF keeps one rate per file. A block whose sample rate or centre
  frequency SigMF cannot hold (not finite, a rate of 0 or less or above
  1e12 Hz, a frequency beyond ±1e12 Hz) is left out with a warning and
  counted as a gap.

  vantrel record shm://radio1 night --rotate-seconds 600 --author me --annotate "roof antenna"

  Writes night-0000, night-0001, ... (.sigmf-data and .sigmf-meta), each a
  complete recording of 10 minutes of samples; a block that crosses the
  boundary is split, so the files together hold every sample. The metadata
  `vantrel play` carries on the stream (global fields such as core:author,
  core:hw, core:description; annotations, placed at their samples) goes
  into the recording; --author, --hw and --description win over it.
"""


class RecordingEnded(Exception):
    """The stream changed in a way one SigMF recording cannot hold."""


class TimeRule:
    """Whether a block's timestamp carries on its capture: it may differ
    from the capture's time plus the samples since at the rate by up to the
    tolerance (never less than one sample). Producers that stamp each block
    with the clock at send time jitter by far more than a sample, and a
    capture per block would make the metadata grow with every block.

    The arithmetic is exact (integer nanoseconds, the rate as the rational
    its float holds): from 2^60 ns on (2006) a float's step is 256 ns,
    longer than a sample above 3.9 Msps."""

    def __init__(self, tolerance_s: float | None):
        # None: the larger of 1 ms and the block's own duration.
        self.tolerance_ns = None if tolerance_s is None else Fraction(tolerance_s) * 1_000_000_000
        self._rate_float: float | None = None
        self._num = self._den = 1

    def departs(self, capture_ns: int, elapsed_samples: int, sample_rate: float,
                block_ns: int, block_samples: int) -> bool:
        if sample_rate != self._rate_float:
            rate = sigmf_io.exact_rate(sample_rate)
            self._rate_float, self._num, self._den = sample_rate, rate.numerator, rate.denominator
        num, den = self._num, self._den
        # |block - (capture + elapsed / rate)| > tolerance, all sides times the rate's numerator.
        off = abs((block_ns - capture_ns) * num - elapsed_samples * 1_000_000_000 * den)
        one_sample = 1_000_000_000 * den
        limit: Fraction | int
        if self.tolerance_ns is None:
            limit = max(1_000_000 * num, block_samples * one_sample)
        else:
            limit = max(self.tolerance_ns * num, Fraction(one_sample))
        return bool(off > limit)


class Recorder:
    """Turns received sample blocks into data and capture segments."""

    def __init__(self, path: str, force: bool, max_bytes: int | None, description: str,
                 tolerance_s: float | None = None, warn: Callable[[str], None] | None = None,
                 invalid: common.Invalid | None = None, own: Metadata | None = None,
                 rotation: Rotation | None = None):
        self.path = path
        self.rotation = rotation
        self.files: list[sigmf_io.Recording] = []  # closed ones of a series
        self.own = own or Metadata()
        # What the stream's producer carried (stream_metadata): global fields,
        # their extensions, and annotations by time, placed once the samples
        # they mark are written.
        self.carried_global: dict[str, Any] = {}
        self.carried_extensions: list[dict[str, Any]] = []
        self.carried_annotations: list[dict[str, Any]] = []
        self.invalid = invalid or common.Invalid("vantrel record")
        self._invalid_noted = 0
        self.force = force
        self.max_bytes = max_bytes
        self.description = description
        self.rule = TimeRule(tolerance_s)
        self.warn = warn or (lambda message: None)
        self.rec: sigmf_io.Recording | None = None
        self.last_seq: int | None = None
        self.gaps = 0
        self.blocks = 0
        self.refused = 0        # blocks whose header SigMF cannot hold
        self._refused_run = 0   # refused since the last block taken
        self._refused_why = ""
        # Where the time left the capture's schedule, not yet confirmed by
        # the blocks after it: (sample, frequency, time, blocks that kept to it).
        self._pending: tuple[int, float, int, int] | None = None
        self.first_block_at: float | None = None  # monotonic time of the first block

    def take(self, block: Any) -> None:
        # Before any other rule: a refused block neither opens the recording
        # nor counts as a change of rate.
        problem = sigmf_io.rate_problem(block.sample_rate) or sigmf_io.frequency_problem(block.center_freq)
        if problem:
            self._refuse(block, problem)
            return
        rec = self.rec
        if rec is None:
            rec = self._open_file(block.sample_type, block.sample_rate, block.center_freq, block.timestamp_ns)
            self.first_block_at = time.monotonic()
        else:
            self._check_same_stream(rec, block)
            new_capture = False
            if block.seq != self.last_seq + 1:  # type: ignore[operator]
                new_capture = True
                if not self._refused_run:  # a run of refused blocks was counted already
                    self.gaps += 1
                refused = f"; {self._refused_run} refused: {self._refused_why}" if self._refused_run else ""
                if block.seq > self.last_seq:  # type: ignore[operator]
                    lost = block.seq - self.last_seq - 1  # type: ignore[operator]
                    skipped = self._invalid_since_noted()
                    rec.add_annotation(f"{common.counted(lost, 'block')} lost "
                                       f"(sequence {self.last_seq} to {block.seq}{refused})"
                                       f"{f'; {skipped}' if skipped else ''}", lost)
                else:
                    rec.add_annotation(f"sequence restarted at {block.seq} after {self.last_seq} "
                                       f"(the producer restarted{refused})")
            elif self._refused_run:
                new_capture = True  # the refused blocks' samples are missing all the same
                rec.add_annotation(f"{common.counted(self._refused_run, 'block')} refused: {self._refused_why}",
                                   self._refused_run)
            if block.center_freq != rec.captures[-1].frequency:
                new_capture = True
            if new_capture:
                self._commit_pending(rec)
                rec.add_capture(block.center_freq, block.timestamp_ns)
            elif self.rule.tolerance_ns == 0:
                if self._departs(rec, block):  # the exact rule: at once
                    rec.add_capture(block.center_freq, block.timestamp_ns)
            else:
                self._follow_schedule(rec, block)
            self.note_invalid()
        self._refused_run = 0
        self.last_seq = block.seq
        samples = block.samples
        taken = rec.write(samples, keep=block)
        # A block that runs past a file of a series goes on in the next one:
        # no sample is lost at the seam.
        while taken < len(samples) and self.rotation is not None and not self.full:
            rec = self._next_file()
            taken += rec.write(samples[taken:], keep=block)
        self.blocks += 1
        self._place_carried()
        rec.refresh_metadata()

    def _open_file(self, sample_type: str, sample_rate: float, frequency: float, timestamp_ns: int) -> sigmf_io.Recording:
        index = len(self.files)
        path = self.path if self.rotation is None else self.rotation.file_path(self.path, index)
        room = None if self.max_bytes is None else self.max_bytes - self.bytes_before
        if self.rotation is not None:
            per_file = self.rotation.file_bytes(index, self.samples_before, sample_rate,
                                                sigmf_io.SAMPLE_BYTES.get(sample_type, 1))
            room = per_file if room is None else min(room, per_file)
        try:
            rec = self.rec = sigmf_io.Recording(
                path, sample_type, sample_rate, force=self.force,
                recorder=f"vantrel record {common.package_version()}",
                description=self._description(), max_bytes=room,
                global_fields=self._global_fields(), extensions=self.carried_extensions)
        except sigmf_io.SigMFFormatError as error:
            raise RecordingEnded(str(error)) from None
        rec.add_capture(frequency, timestamp_ns)
        for label in self.own.labels:
            rec.add_annotation(None, start=0, to_end=True, fields={"core:label": label})
        self.note_invalid()
        rec.write_metadata()
        return rec

    def _next_file(self) -> sigmf_io.Recording:
        """Close the file of a series and open the next, its first capture
        at the time and frequency the samples carry on with."""
        rec = self.rec
        assert rec is not None
        self._commit_pending(rec)
        self._place_carried()
        cap = rec.captures[-1]
        timestamp_ns = cap.timestamp_ns + round(sigmf_io.samples_to_ns(rec.samples_written - cap.sample_start,
                                                                      sigmf_io.exact_rate(rec.sample_rate)))
        self.note_invalid()
        rec.close()
        self.files.append(rec)
        return self._open_file(rec.wire_type, rec.sample_rate, cap.frequency, timestamp_ns)

    @property
    def samples_before(self) -> int:
        return sum(f.samples_written for f in self.files)

    @property
    def bytes_before(self) -> int:
        return sum(f.bytes_written for f in self.files)

    @property
    def samples_total(self) -> int:
        return self.samples_before + (self.rec.samples_written if self.rec is not None else 0)

    @property
    def bytes_total(self) -> int:
        return self.bytes_before + (self.rec.bytes_written if self.rec is not None else 0)

    @property
    def full(self) -> bool:
        """--max-bytes reached, over every file of a series."""
        rec = self.rec
        return (self.max_bytes is not None and rec is not None
                and self.bytes_total + rec.sample_bytes > self.max_bytes)

    def all_files(self) -> list[sigmf_io.Recording]:
        return self.files + ([self.rec] if self.rec is not None else [])

    def take_telemetry(self, block: Any) -> None:
        """A telemetry block: the producer's metadata if it is that."""
        message = stream_metadata.decode(block.samples)
        if message is None:
            return
        problem = stream_metadata.problem(message)
        if problem:
            # Another producer's word, not ours to trust: the recording stays valid.
            self.warn(f"warning: the metadata the stream carried is left out: {problem}")
            return
        self.carried_global.update(message["global"])
        names = {e.get("name") for e in self.carried_extensions}
        self.carried_extensions += [e for e in message.get("extensions", [])
                                    if isinstance(e, dict) and e.get("name") not in names]
        self.carried_annotations += [a for a in message["annotations"]
                                     if isinstance(a, dict) and isinstance(a.get(stream_metadata.TIME_KEY), int)]
        self.carried_annotations.sort(key=lambda a: a[stream_metadata.TIME_KEY])
        if self.rec is not None:
            self.rec.description = self._description()
            self.rec.set_global(self._global_fields(), self.carried_extensions)
            self._place_carried()

    def _description(self) -> str:
        return self.own.description or self.carried_global.get("core:description") or self.description

    def _global_fields(self) -> dict[str, Any]:
        fields = {k: v for k, v in self.carried_global.items() if k != "core:description"}
        fields.update(self.own.global_fields())
        return fields

    def _place_carried(self, final: bool = False) -> None:
        """Put the carried annotations whose first sample is written (all at
        the end) where their time falls; one that began before the recording
        keeps the part inside it."""
        rec = self.rec
        if rec is None:
            return
        while self.carried_annotations:
            fields = dict(self.carried_annotations[0])
            start = rec.position_ns(fields.pop(stream_metadata.TIME_KEY))
            if start >= rec.samples_written and not final:
                return
            self.carried_annotations.pop(0)
            count = fields.pop("core:sample_count", None)
            if start < 0:
                if not isinstance(count, int) or count + start <= 0:
                    continue  # it ended before the recording began
                count, start = count + start, 0
            if start < rec.samples_written:
                rec.add_annotation(None, start=start, count=count, fields=fields)

    def _refuse(self, block: Any, problem: str) -> None:
        self.refused += 1
        if not self._refused_run:
            # One line and one gap per run of refused blocks, not per block.
            self.gaps += 1
            self._refused_why = problem
            at = f"at sample {self.rec.samples_written}" if self.rec is not None else "before the first block kept"
            self.warn(f"warning: block {block.seq} refused {at}: {problem}; "
                      "SigMF cannot hold it, so it is left out as a gap")
        self._refused_run += 1

    def _departs(self, rec: sigmf_io.Recording, block: Any) -> bool:
        cap = rec.captures[-1]
        return self.rule.departs(cap.timestamp_ns, rec.samples_written - cap.sample_start, rec.sample_rate,
                                 block.timestamp_ns, block.num_samples)

    def _follow_schedule(self, rec: sigmf_io.Recording, block: Any) -> None:
        """A block off its capture's schedule may be a late send (a busy
        producer, then a burst to catch up), which the next blocks undo; only
        a departure the following blocks keep to starts a capture, at the
        block where it began (the capture is put in place afterwards)."""
        if not self._departs(rec, block):
            self._pending = None  # back on schedule: it was jitter
            return
        pending = self._pending
        if pending is not None:
            start, _, timestamp_ns = pending[:3]
            if not self.rule.departs(timestamp_ns, rec.samples_written - start, rec.sample_rate,
                                     block.timestamp_ns, block.num_samples):
                kept = pending[3] + 1
                if kept >= CONFIRM_BLOCKS:
                    self._commit_pending(rec)
                else:
                    self._pending = (*pending[:3], kept)
                return
        self._pending = (rec.samples_written, block.center_freq, block.timestamp_ns, 0)

    def _commit_pending(self, rec: sigmf_io.Recording) -> None:
        if self._pending is not None:
            start, frequency, timestamp_ns, _ = self._pending
            rec.add_capture(frequency, timestamp_ns, start=start)
            self._pending = None

    def idle(self) -> None:
        """Between blocks: keep the metadata on disk up to date with the data."""
        if self.rec is not None:
            self.rec.refresh_metadata()

    def _invalid_since_noted(self) -> str:
        """The invalid blocks not yet annotated, as an annotation's words."""
        n = self.invalid.count - self._invalid_noted
        self._invalid_noted = self.invalid.count
        if not n:
            return ""
        return f"{common.counted(n, 'invalid block')} skipped (last: {self.invalid.last_reason})"

    def note_invalid(self) -> None:
        """Blocks the library refused since the last annotation: a gap,
        annotated where the recording is now (a lost block among them also
        shows as a sequence gap, whose annotation carries them)."""
        if self.rec is not None and self.invalid.count > self._invalid_noted:
            self.rec.add_annotation(self._invalid_since_noted())

    @property
    def lost_anything(self) -> bool:
        return self.invalid.count > 0 or self.refused > 0 or any(f.lost_blocks > 0 for f in self.all_files())

    def _check_same_stream(self, rec: sigmf_io.Recording, block: Any) -> None:
        at = f"at sample {rec.samples_written}"
        if block.sample_type != rec.wire_type:
            raise RecordingEnded(f"the sample type changed from {rec.wire_type} to {block.sample_type} {at}; "
                                 "a SigMF recording holds one datatype, so it ends there")
        if block.sample_rate != rec.sample_rate:
            raise RecordingEnded(f"the sample rate changed from {rec.sample_rate:.10g} Hz to {block.sample_rate:.10g} Hz "
                                 f"{at}; a SigMF recording holds one sample rate, so it ends there")

    def close(self) -> None:
        if self.rec is not None:
            self._commit_pending(self.rec)  # the last block's jump, with no block after it to confirm it
            self._place_carried(final=True)
            self.note_invalid()
            self.rec.close()


@dataclass
class Rotation:
    """A series of recordings instead of one: the next file starts when this
    one would pass `max_bytes` or `seconds` of samples (whichever first).
    Files are PATH-0000, PATH-0001, ...; each is a complete recording."""
    max_bytes: int | None = None
    seconds: float | None = None

    @staticmethod
    def file_path(path: str, index: int) -> str:
        return f"{path}-{index:04d}"

    def file_bytes(self, index: int, samples_before: int, sample_rate: float, sample_bytes: int) -> int:
        """The most bytes file `index` may hold. Seconds count from the first
        sample, exactly: file k ends at sample floor((k + 1) x seconds x rate)."""
        limit = self.max_bytes if self.max_bytes is not None else 1 << 62
        if self.seconds is not None:
            end = math.floor((index + 1) * Fraction(self.seconds) * sigmf_io.exact_rate(sample_rate))
            limit = min(limit, max(1, end - samples_before) * sample_bytes)
        return limit


@dataclass
class Metadata:
    """What the command line says of the recording; it wins over what the
    stream carried."""
    author: str | None = None
    hw: str | None = None
    description: str | None = None
    labels: list[str] = field(default_factory=list)  # --annotate: each spans the whole recording

    def global_fields(self) -> dict[str, Any]:
        return {k: v for k, v in (("core:author", self.author), ("core:hw", self.hw)) if v is not None}


def non_negative_seconds(text: str) -> float:
    value = common.number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="record a stream to SigMF", description=__doc__.split(":", 1)[1].strip(),
                       epilog=common.epilog(EXAMPLE), formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("endpoint", type=common.endpoint, help=f"the stream ({common.ENDPOINT_HELP})")
    p.add_argument("path", help="output path without extension (PATH.sigmf-data, PATH.sigmf-meta)")
    p.add_argument("--duration", type=common.positive_number, metavar="S", help="stop after S seconds")
    p.add_argument("--max-bytes", type=common.positive_int, metavar="N",
                   help="stop before the data file exceeds N bytes (SI suffixes: 500M, 2G; "
                        "with rotation, all files together)")
    p.add_argument("--force", action="store_true", help="replace an existing recording")
    p.add_argument("--time-tolerance", type=non_negative_seconds, metavar="SECONDS",
                   help="start a new capture only when a block's timestamp departs by more than this "
                        "from the capture's time plus samples/rate (default: the larger of 1 ms and "
                        "one block's duration; 0: by more than one sample)")
    p.add_argument("--rotate-bytes", type=common.positive_int, metavar="N",
                   help="a series of recordings PATH-0000, PATH-0001, ...: the next starts before a data file "
                        "would exceed N bytes (SI suffixes)")
    p.add_argument("--rotate-seconds", type=common.positive_number, metavar="S",
                   help="a series of recordings, the next every S seconds of samples (by the sample count)")
    p.add_argument("--author", metavar="TEXT", help="core:author of the recording (over what the stream carried)")
    p.add_argument("--hw", metavar="TEXT", help="core:hw, the receiver and antenna (over what the stream carried)")
    p.add_argument("--description", metavar="TEXT",
                   help="core:description (default: what the stream carried, else 'recorded from ENDPOINT')")
    p.add_argument("--annotate", metavar="LABEL", action="append", default=[],
                   help="an annotation with core:label LABEL over the whole recording (may be repeated)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    rotation = None
    if args.rotate_bytes is not None or args.rotate_seconds is not None:
        rotation = Rotation(args.rotate_bytes, args.rotate_seconds)
        if args.rotate_bytes is not None and args.rotate_bytes < 16:
            raise common.UsageError(f"--rotate-bytes {args.rotate_bytes} is less than one sample of the widest type")
    data_path, meta_path = sigmf_io.data_and_meta_paths(args.path if rotation is None
                                                        else rotation.file_path(args.path, 0))
    if not args.force:
        for p in (data_path, meta_path):
            if p.exists():
                raise common.UsageError(f"{p} exists (use --force to replace it)")
    if not data_path.parent.is_dir():
        raise common.UsageError(f"{data_path.parent}: no such directory")
    if args.max_bytes is not None and args.max_bytes < 16:
        raise common.UsageError(f"--max-bytes {args.max_bytes} is less than one sample of the widest type")

    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, args.endpoint)
    common.say(prog, f"recording {common.redact(args.endpoint)} to {data_path}")
    gate = common.InterruptGate().install()
    invalid = common.Invalid(prog)
    recorder = Recorder(args.path, args.force, args.max_bytes, f"recorded from {common.redact(args.endpoint)}",
                        args.time_tolerance, lambda message: common.say(prog, message), invalid,
                        Metadata(args.author, args.hw, args.description, args.annotate), rotation)
    bar = progress.Progress(prog, total_bytes=args.max_bytes)
    started = time.monotonic()
    status, reason = common.EXIT_OK, "end-of-stream"
    try:
        while True:
            if args.duration is not None and time.monotonic() - started >= args.duration:
                reason = "duration reached"
                break
            block = common.receive(api, sub, SLICE_MS, prog, invalid.take)
            if block is None:
                bar.idle()
                with gate.deferred():
                    recorder.idle()
                continue
            if block.kind == "eos":
                break
            if block.kind == "telemetry":
                with gate.deferred():
                    recorder.take_telemetry(block)
                continue
            if block.kind != "samples":
                continue
            with gate.deferred():
                recorder.take(block)
                rec = recorder.rec
                if rec is None:  # refused before the first block kept
                    continue
                bar.update(recorder.samples_total, recorder.bytes_total, recorder.gaps)
                del block
                if recorder.full:
                    reason = f"--max-bytes {args.max_bytes} reached"
                    break
    except KeyboardInterrupt as error:
        status, reason = common.interrupted_status(error), common.stop_reason(error)
    except RecordingEnded as error:
        status, reason = common.EXIT_FAILURE, str(error)
    except api.StreamError as error:
        status, reason = common.EXIT_FAILURE, f"the stream failed: {error}"
    except OSError as error:
        status, reason = common.EXIT_FAILURE, f"cannot write {error.filename or recorder.path}: {error.strerror or error}"
    finally:
        # The files are completed whatever signal comes now.
        with gate.held():
            bar.close()
            try:
                recorder.close()
            except OSError as error:
                # A write that failed in the background (a full disk) shows here.
                status = common.EXIT_FAILURE
                reason = f"cannot write {error.filename or recorder.path}: {error.strerror or error}"
            finally:
                sub.close()
    if status == common.EXIT_OK and recorder.lost_anything:
        status = common.EXIT_FAILURE
    skipped = f", {invalid.text()}" if invalid.count else ""
    rec = recorder.rec
    refused = f", {common.counted(recorder.refused, 'block')} refused" if recorder.refused else ""
    if rec is None or recorder.first_block_at is None:
        common.say(prog, f"nothing recorded ({reason}{refused}{skipped})")
    else:
        # From the first block to the files closed (data flushed to disk).
        elapsed = max(time.monotonic() - recorder.first_block_at, 1e-9)
        files = recorder.all_files()
        where = (f"{rec.data_path}" if rotation is None
                 else f"{len(files)} files {files[0].data_path.name} to {files[-1].data_path.name}")
        captures = sum(len(f.captures) for f in files)
        mb = recorder.bytes_total / 1e6
        common.say(prog, f"{recorder.samples_total} samples ({mb:.1f} MB) of {rec.wire_type} "
                         f"in {elapsed:.2f} s ({mb / elapsed:.1f} MB/s) "
                         f"to {where}; {common.counted(captures, 'capture')}, {recorder.gaps} gaps, "
                         f"{sum(f.lost_blocks for f in files)} blocks lost{refused}{skipped}; stopped: {reason}")
    return status

