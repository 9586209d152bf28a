"""vantrel play: publish a SigMF recording's samples as a stream."""

from __future__ import annotations

import argparse
import contextlib
import os
import time
from typing import Any

import numpy as np

from .. import sigmf_io, sigmf_types, stream_metadata
from . import common, producer, progress

NAME = "play"
SHM_BYTES_VARIABLE = "VANTREL_SHM_BYTES"  # read by a shm:// writer when it is made

EXAMPLE = """\
examples:
  vantrel play capture.sigmf-meta nats://127.0.0.1:4222/replay --speed 2
  vantrel play rtl.sigmf shm://replay --channel 1

  Publishes the recording with each capture's centre frequency, the
  recording's sample rate and the recorded timestamps, at twice real time,
  then end-of-stream; the second reads channel 1 of a SigMF archive (a
  .sigmf tar file, read in place). ci8, ci16_le, ci32_le, cf32_le and
  cf64_le go out as they are (ci8, ci16, ci32, cf32, cf64).

  The recording's own metadata (core:author, core:hw, core:description,
  the other global fields, its annotations) goes ahead of each pass as one
  telemetry frame, which `vantrel record` writes into its recording.
"""


def add_parser(sub: argparse._SubParsersAction) -> None:
    description = __doc__.split(":", 1)[1].strip() + "\n\n" + common.wrapped(sigmf_types.CONVERSIONS_HELP)
    p = sub.add_parser(NAME, help="play a SigMF recording as a stream", description=description,
                       epilog=common.epilog(EXAMPLE), formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("meta", metavar="PATH.sigmf-meta", help="the recording (PATH.sigmf-meta, or an archive PATH.sigmf)")
    p.add_argument("endpoint", type=common.endpoint, help=f"where to publish ({common.ENDPOINT_HELP})")
    p.add_argument("--block", type=common.positive_int, default=65536, help="samples per block (default 65536)")
    pace = p.add_mutually_exclusive_group()
    pace.add_argument("--speed", type=common.positive_number, default=1.0, metavar="FACTOR",
                      help="pace at FACTOR times real time (default 1)")
    pace.add_argument("--fast", action="store_true", help="send as fast as possible")
    p.add_argument("--loop", action="store_true", help="start again at the end, until Ctrl-C")
    p.add_argument("--no-metadata", action="store_true",
                   help="send only the samples, not the recording's metadata ahead of each pass")
    p.add_argument("--channel", type=common.non_negative_int, metavar="N",
                   help="the channel to play of a multi-channel recording (0 is the first; required there)")
    p.set_defaults(run=run)


def open_metadata_publisher(api: Any, endpoint: str, message_bytes: int) -> tuple[Any, str | None]:
    """(the handle the metadata goes out on, None), or (None, why not): the
    samples go all the same. On NATS, flushed before the first sample is
    sent, the metadata reaches subscribers first. A shm:// ring of its own
    is sized to the message, not to a sample ring's 256 MiB."""
    saved = os.environ.get(SHM_BYTES_VARIABLE)
    if endpoint.startswith("shm://"):
        os.environ[SHM_BYTES_VARIABLE] = str(max(1 << 20, 1 << (4 * message_bytes + (64 << 10)).bit_length()))
    try:
        return common.open_handle(api.Publisher, endpoint, "tlm"), None
    except common.CliError as error:
        return None, str(error)
    finally:
        if endpoint.startswith("shm://"):
            if saved is None:
                del os.environ[SHM_BYTES_VARIABLE]
            else:
                os.environ[SHM_BYTES_VARIABLE] = saved


def send_metadata(api: Any, tlm: Any, pub: Any, message: dict, rate: float, frequency: float, prog: str) -> None:
    """One metadata frame; a send that fails (an outage) costs the metadata
    of that pass, not the samples. The two handles are two connections: the
    samples of the pass before are flushed first, so that the server gets
    them, and subscribers see them, ahead of the next pass's metadata."""
    try:
        pub.flush(1000)
        tlm.send(stream_metadata.encode(message, api.TLM_DTYPE), rate, frequency)
        tlm.flush(1000)
    except api.StreamError as error:
        common.say(prog, f"warning: the recording's metadata was not sent: {error}")


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    try:
        rec = sigmf_io.open_recording(args.meta, args.channel)
    except sigmf_io.SigMFFormatError as error:
        raise common.UsageError(str(error)) from None
    if rec.trailing_bytes:
        common.say(prog, f"warning: {rec.trailing_bytes} bytes at the end of {rec.data_path} "
                         "are less than one sample and are not played")
    if rec.num_samples == 0:
        raise common.UsageError(f"{rec.data_path}: no samples")
    common.check_rate(rec.sample_rate, f"{args.meta}: core:sample_rate")

    # Every check a file can fail comes before the publisher opens, so that
    # a refused file sends nothing at all.
    now_ns = time.time_ns()
    try:
        rec.check_timestamps(now_ns)
    except sigmf_io.SigMFFormatError as error:
        raise common.UsageError(str(error)) from None
    loop_ns = rec.loop_ns()  # a loop's timestamps follow on from the last

    api = common.stream_api()
    sample_bytes = sigmf_io.SAMPLE_BYTES[rec.wire_type]
    producer.size_reconnect_buffer(args.endpoint, args.block * sample_bytes)
    carried = stream_metadata.carried(rec.metadata, lambda i: rec.sample_time_ns(i, now_ns))
    # The metadata's handle first: a shm:// reader then finds its ring no
    # later than the samples' one. Its failure is said only once the
    # samples' handle opened (else that handle's own error says it all).
    tlm, tlm_error = (None, None) if args.no_metadata else open_metadata_publisher(
        api, args.endpoint, stream_metadata.encode(carried, api.TLM_DTYPE).nbytes)
    try:
        pub = common.open_handle(api.Publisher, args.endpoint, rec.wire_type)
    except BaseException:
        if tlm is not None:
            tlm.close()
        raise
    if tlm_error is not None:
        common.say(prog, f"warning: the recording's metadata is not sent: {tlm_error}")
    sends = producer.Sends(api, pub, prog)
    bar = progress.Progress(prog, total_bytes=None if args.loop else rec.num_samples * sample_bytes,
                            total_samples=None if args.loop else rec.num_samples)
    rate = rec.sample_rate
    started = time.monotonic()
    sent = 0
    loops = 0
    stopped: KeyboardInterrupt | None = None
    file_error: Exception | None = None
    try:
        try:
            while True:
                if tlm is not None:
                    send_metadata(api, tlm, pub, stream_metadata.shifted(carried, loops * loop_ns), rate,
                                  rec.segments[0].frequency, prog)
                for samples, fc, ts in rec.blocks(args.block, now_ns):
                    ts += loops * loop_ns
                    if ts >= sigmf_io.TIMESTAMP_LIMIT_NS:
                        raise sigmf_io.SigMFFormatError(
                            f"{rec.meta_path}: pass {loops + 1} reaches times beyond 2^64-1 ns since 1970")
                    pub.set_timestamp_ns(ts)
                    # A block lost to an outage is skipped: playing goes on.
                    sends.send(pub.send, np.asarray(samples), rate, fc)
                    sent += len(samples)
                    bar.update(sent, sent * sample_bytes, 0, sends.lost)
                    if not args.fast:
                        due = started + sent / (rate * args.speed)
                        # In steps: time.sleep refuses waits beyond about 292 years.
                        while (delay := due - time.monotonic()) > 0:
                            time.sleep(min(delay, 3600.0))
                loops += 1
                if not args.loop:
                    break
        except KeyboardInterrupt as error:
            stopped = error
        except api.StreamError:
            raise  # an OSError too, but the stream's own failure
        except (sigmf_io.SigMFFormatError, OSError, ValueError) as error:
            # The file is unreadable or invalid (or holds a capture frequency
            # the send refuses): the stream still ends properly.
            file_error = error
        except BaseException:
            # Whatever else stops us, subscribers still learn the stream ended.
            with contextlib.suppress(Exception):
                pub.send_eos()
                pub.drain(5000)
            raise
        # A stop signal from here on is remembered, not raised: the stream
        # still ends with its end-of-stream.
        with common.gate().held():
            sends.send_eos()
            pub.drain(5000)
    except api.StreamError as error:
        raise common.CliError(f"{error} (after {sent} samples, {sends.summary()})") from None
    finally:
        with common.gate().held():
            bar.close()
            if tlm is not None:
                tlm.close()
            pub.close()
    if isinstance(file_error, OSError):
        raise common.UsageError(f"cannot read {file_error.filename or rec.data_path}: "
                                f"{file_error.strerror or file_error} (after {sent} samples)")
    if file_error is not None:
        raise common.UsageError(f"{file_error} (after {sent} samples)")
    elapsed = time.monotonic() - started
    common.say(prog, f"sent {sent} samples ({sent * sample_bytes / 1e6:.1f} MB) of {rec.wire_type} "
                     f"in {elapsed:.2f} s ({sent * sample_bytes / 1e6 / max(elapsed, 1e-9):.1f} MB/s)"
                     f"{f', {loops} loops' if args.loop else ''}, then end-of-stream; {sends.summary()}")
    if stopped is not None:
        return common.interrupted_status(stopped)
    return common.EXIT_FAILURE if sends.lost else common.EXIT_OK
