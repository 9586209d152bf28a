"""vantrel record: write a stream to a SigMF recording (PATH.sigmf-data and PATH.sigmf-meta)."""

from __future__ import annotations

import argparse
import time
from typing import Any

from .. import sigmf_io
from . import common, progress

NAME = "record"
SLICE_MS = 200  # how often a quiet stream is checked for --duration and progress

EXAMPLE = """\
example:
  vantrel record nats://127.0.0.1:4222/radio1 capture --duration 30 --max-bytes 2G

  Writes capture.sigmf-data and capture.sigmf-meta. A new capture segment
  starts when the centre frequency changes, after lost blocks (which also get
  an annotation) and when the frame timestamps jump. A change of sample rate
  or sample type ends the recording (exit status 1): SigMF keeps one rate per file.
"""


class RecordingEnded(Exception):
    """The stream changed in a way one SigMF recording cannot hold."""


class Recorder:
    """Turns received sample blocks into data and capture segments."""

    def __init__(self, path: str, force: bool, max_bytes: int | None, description: str,
                 invalid: common.Invalid | None = None):
        self.path = path
        self.invalid = invalid or common.Invalid("vantrel record")
        self._invalid_noted = 0
        self.force = force
        self.max_bytes = max_bytes
        self.description = description
        self.rec: sigmf_io.Recording | None = None
        self.last_seq: int | None = None
        self.gaps = 0
        self.blocks = 0
        self.first_block_at: float | None = None  # monotonic time of the first block

    def take(self, block: Any) -> None:
        rec = self.rec
        if rec is None:
            try:
                rec = self.rec = sigmf_io.Recording(
                    self.path, block.sample_type, block.sample_rate, force=self.force,
                    recorder=f"vantrel record {common.package_version()}",
                    description=self.description, max_bytes=self.max_bytes)
            except sigmf_io.SigMFFormatError as error:
                raise RecordingEnded(str(error)) from None
            rec.add_capture(block.center_freq, block.timestamp_ns)
            self.note_invalid()
            rec.write_metadata()
            self.first_block_at = time.monotonic()
        else:
            self._check_same_stream(rec, block)
            new_capture = False
            if block.seq != self.last_seq + 1:  # type: ignore[operator]
                new_capture = True
                self.gaps += 1
                if block.seq > self.last_seq:  # type: ignore[operator]
                    lost = block.seq - self.last_seq - 1  # type: ignore[operator]
                    skipped = self._invalid_since_noted()
                    rec.add_annotation(f"{lost} block{'s' if lost != 1 else ''} lost "
                                       f"(sequence {self.last_seq} to {block.seq})"
                                       f"{f'; {skipped}' if skipped else ''}", lost)
                else:
                    rec.add_annotation(f"sequence restarted at {block.seq} after {self.last_seq} "
                                       "(the producer restarted)")
            if block.center_freq != rec.captures[-1].frequency:
                new_capture = True
            cap = rec.captures[-1]
            expected_ns = cap.timestamp_ns + (rec.samples_written - cap.sample_start) * 1e9 / rec.sample_rate
            if abs(block.timestamp_ns - expected_ns) > 1e9 / rec.sample_rate:
                new_capture = True
            if new_capture:
                rec.add_capture(block.center_freq, block.timestamp_ns)
            self.note_invalid()
        self.last_seq = block.seq
        rec.write(block.samples, keep=block)
        self.blocks += 1
        rec.refresh_metadata()

    def _invalid_since_noted(self) -> str:
        """The invalid blocks not yet annotated, as an annotation's words."""
        n = self.invalid.count - self._invalid_noted
        self._invalid_noted = self.invalid.count
        if not n:
            return ""
        return f"{n} invalid block{'' if n == 1 else 's'} skipped (last: {self.invalid.last_reason})"

    def note_invalid(self) -> None:
        """Blocks the library refused since the last annotation: a gap,
        annotated where the recording is now (a lost block among them also
        shows as a sequence gap, whose annotation carries them)."""
        if self.rec is not None and self.invalid.count > self._invalid_noted:
            self.rec.add_annotation(self._invalid_since_noted())

    @property
    def lost_anything(self) -> bool:
        return self.invalid.count > 0 or (self.rec is not None and self.rec.lost_blocks > 0)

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
            self.note_invalid()
            self.rec.close()


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="record a stream to SigMF", description=__doc__.split(":", 1)[1].strip(),
                       epilog=EXAMPLE + "\n" + common.EXIT_RULE, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("endpoint", type=common.endpoint, help="the stream (nats://HOST:PORT/NAME or shm://NAME)")
    p.add_argument("path", help="output path without extension (PATH.sigmf-data, PATH.sigmf-meta)")
    p.add_argument("--duration", type=common.positive_number, metavar="S", help="stop after S seconds")
    p.add_argument("--max-bytes", type=common.positive_int, metavar="N",
                   help="stop before the data file exceeds N bytes (SI suffixes: 500M, 2G)")
    p.add_argument("--force", action="store_true", help="replace an existing recording")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    data_path, meta_path = sigmf_io.data_and_meta_paths(args.path)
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
                        invalid)
    bar = progress.Progress(prog, total_bytes=args.max_bytes)
    started = time.monotonic()
    status, reason = common.EXIT_OK, "end-of-stream"
    try:
        while True:
            if args.duration is not None and time.monotonic() - started >= args.duration:
                reason = "duration reached"
                break
            block = common.receive(api, sub, SLICE_MS, prog, invalid)
            if block is None:
                bar.idle()
                continue
            if block.kind == "eos":
                break
            if block.kind != "samples":
                continue
            with gate.deferred():
                recorder.take(block)
                rec = recorder.rec
                assert rec is not None
                bar.update(rec.samples_written, rec.bytes_written, recorder.gaps)
                del block
                if rec.full:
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
    if rec is None or recorder.first_block_at is None:
        common.say(prog, f"nothing recorded ({reason}{skipped})")
    else:
        # From the first block to the files closed (data flushed to disk).
        elapsed = max(time.monotonic() - recorder.first_block_at, 1e-9)
        common.say(prog, f"{rec.samples_written} samples ({rec.bytes_written / 1e6:.1f} MB) of {rec.wire_type} "
                         f"in {elapsed:.2f} s ({rec.bytes_written / 1e6 / elapsed:.1f} MB/s) "
                         f"to {rec.data_path}; {len(rec.captures)} capture"
                         f"{'s' if len(rec.captures) != 1 else ''}, {recorder.gaps} gaps, "
                         f"{rec.lost_blocks} blocks lost{skipped}; stopped: {reason}")
    return status

