"""vantrel bridge: forward a stream from one endpoint to another, headers kept."""

from __future__ import annotations

import argparse
import time
from typing import Any

from . import common, producer, stats, zmq_door

NAME = "bridge"

EXAMPLE = """\
example:
  vantrel bridge shm://radio1 nats://10.0.0.5:4222/radio1
  vantrel bridge nats://127.0.0.1:4222/a nats://127.0.0.1:4223/a --once
  vantrel bridge tls://h1:4222,h2:4222/radio1 shm://radio1 --duration 60
  vantrel bridge 'zmq+tcp://127.0.0.1:5555?type=cf32&rate=2.4M&freq=100M&tags' shm://radio1
  vantrel bridge shm://radio1 'zmq+tcp://127.0.0.1:5556?type=cf32&tags'

  Every block is re-published with its own header (sequence number,
  timestamp, sample rate, centre frequency), telemetry frames too. An
  end-of-stream is forwarded and the bridge carries on with the next stream,
  or stops after it with --once. Prints per-second figures of what it
  forwards, like vantrel monitor (--tuning as there). A block the
  destination cannot take (too large for a shm:// ring, say) and a frame
  the library refused are skipped: each kind is reported on stderr once and
  counted in the summary.

  GNU Radio (gr-zeromq): zmq+tcp://HOST:PORT or zmq+ipc:///PATH, options
  type=cf32|ci16|ci8 (gr_complex, 2 x short, 2 x byte items), rate= and
  freq= (until rx_rate / rx_freq tags say otherwise), tags (pass_tags on),
  pattern=push (PUSH/PULL instead of PUB/SUB), bind or connect (a source
  connects and a destination binds by default), hwm=N, batch=N (coming from
  ZeroMQ, waiting messages join into blocks of up to N items). A ZeroMQ
  destination waits for its first subscriber before it reads the stream.
"""


class Forwarder:
    """Publishers made as the first block of their kind arrives: one for
    sample blocks and one for telemetry. A forwarded frame keeps its own
    sample type whatever the publisher's, and shm:// has a single writer per
    name and kind, so one publisher has to carry every sample type. Only
    re-sending (a library without forwarding) needs one per sample type.

    On shm:// the samples publisher comes before the first telemetry block
    goes out. A subscriber there finds a ring only inside its receives;
    one that takes that block and stays away (record validating the
    metadata) would otherwise miss a samples ring made, used and removed
    meanwhile, end of stream included, and wait for ever. A ring named
    before the block the subscriber takes is attached in that receive."""

    # Forwarded frames carry their own sample type: any one will do.
    EARLY_SAMPLE_TYPE = "ci16"

    def __init__(self, api: Any, endpoint: str, prog: str):
        self.api = api
        self.endpoint = endpoint
        self.prog = prog
        self.samples_before_telemetry = endpoint.startswith("shm://")
        self.early_samples: Any = None  # made that way, while no block has gone through it
        self.pubs: dict[str, Any] = {}
        self.sends: dict[int, producer.Sends] = {}  # by id of the publisher
        self.headers_kept = True
        self.block_bytes = 0  # the first block's, for the reconnect buffer

    @property
    def lost(self) -> int:
        """Blocks whose forwarding failed (the destination was away)."""
        return sum(s.lost for s in self.sends.values())

    def _pub(self, key: str, sample_type: str) -> Any:
        pub = self.pubs.get(key)
        if pub is None:
            producer.size_reconnect_buffer(self.endpoint, self.block_bytes)
            pub = self.pubs[key] = common.open_handle(self.api.Publisher, self.endpoint, sample_type)
            self.sends[id(pub)] = producer.Sends(self.api, pub, self.prog)
        return pub

    def _pub_for(self, block: Any) -> Any:
        if block.kind == "eos":
            # Any publisher of the name ends the stream for all its kinds; one
            # of sample blocks sends it right after them.
            samples = [p for key, p in self.pubs.items() if key != "tlm"]
            return samples[0] if samples else self._pub("tlm", "tlm")
        if block.kind == "telemetry":
            # Re-sending keys publishers by sample type, not known yet.
            if self.samples_before_telemetry and self.headers_kept and "samples" not in self.pubs:
                self.early_samples = self._pub("samples", self.EARLY_SAMPLE_TYPE)
            return self._pub("tlm", "tlm")
        return self._pub("samples" if self.headers_kept else block.sample_type, block.sample_type)

    def forward(self, block: Any) -> None:
        if block.samples is not None and not self.block_bytes:
            self.block_bytes = block.samples.nbytes
        pub = self._pub_for(block)
        if pub is self.early_samples:
            self.early_samples = None
        if block.kind == "eos":
            # Publishers do not keep order among each other: what the others
            # forwarded reaches the far side before the end of stream does.
            for other in self.pubs.values():
                if other is not pub:
                    other.flush(2000)
        if self.headers_kept:
            try:
                self.sends[id(pub)].send(pub.forward, block)
            except NotImplementedError:
                self.headers_kept = False
                common.say(self.prog, "warning: this library cannot forward frames with their own header; "
                                      "re-sending with timestamps kept and new sequence numbers")
                if "samples" in self.pubs:  # from now on one publisher per sample type
                    first = self.pubs.pop("samples")
                    if first is self.early_samples:
                        # Its type was a guess: the first block of each type makes its own.
                        self.early_samples = None
                        del self.sends[id(first)]
                        first.close()
                    else:
                        self.pubs[first.sample_type] = first
                pub = self._pub_for(block)
        if not self.headers_kept:
            self._resend(self.sends[id(pub)], pub, block)
        if block.kind == "eos":
            for p in self.pubs.values():
                p.flush(2000)

    @staticmethod
    def _resend(sends: producer.Sends, pub: Any, block: Any) -> None:
        if block.kind == "eos":
            sends.send_eos()
            return
        pub.set_timestamp_ns(block.timestamp_ns)
        sends.send(pub.send, block.samples, block.sample_rate, block.center_freq)

    def close(self, drain: bool) -> None:
        for pub in self.pubs.values():
            try:
                if drain:
                    pub.drain(5000)
            finally:
                pub.close()
        self.pubs.clear()


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="forward a stream to another endpoint", description=__doc__.split(":", 1)[1].strip(),
                       epilog=common.epilog(EXAMPLE, stats.END_RULE),
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("src", type=zmq_door.endpoint,
                   help=f"the stream to read ({common.ENDPOINT_HELP}, or zmq+tcp://HOST:PORT?type=...)")
    p.add_argument("dst", type=zmq_door.endpoint, help="where to publish it (the same forms)")
    stats.end_options(p, follow_by_default=True)
    p.add_argument("--tuning", action="store_true",
                   help="end each tab-separated line with center_freq_hz and sample_rate_hz")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    if zmq_door.is_zmq(args.src) or zmq_door.is_zmq(args.dst):
        return zmq_door.run(args, prog)
    # Options do not make another stream: the same name with other options
    # would feed the bridge its own output.
    if common.without_options(args.src) == common.without_options(args.dst):
        raise common.UsageError("SRC and DST are the same endpoint: the bridge would feed itself")
    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, args.src)
    fwd = Forwarder(api, args.dst, prog)
    common.say(prog, f"forwarding {common.redact(args.src)} to {common.redact(args.dst)}")
    figures = stats.StreamStats(prog)
    display = stats.Display(f"vantrel bridge {common.redact(args.src)} -> {common.redact(args.dst)}",
                            producer=True, options=frozenset({"tuning"} if args.tuning else ()))
    ticker = stats.Ticker(figures, display)
    started = time.monotonic()
    streams = 0

    skips = common.Skips(prog)

    def on_block(block: Any) -> bool:
        nonlocal streams
        try:
            fwd.forward(block)
        except api.StreamError as error:
            # One block the destination cannot take is skipped and counted;
            # the stream goes on.
            kind = common.unforwardable(error)
            if kind is None:
                raise
            skips.skip(kind, str(error))
            return False
        figures.take(block)
        if block.kind != "eos":
            return False
        streams += 1
        return not args.follow

    def connection() -> tuple[str, ...]:
        # A producer's figures: the source's connection and the sends lost.
        return (*common.connection_state(sub), str(fwd.lost))

    status, why = common.EXIT_FAILURE, "the bridge failed"
    try:
        status, why = stats.follow(api, sub, ticker, prog, on_block, args.duration, figures=connection)
    finally:
        # What was forwarded reaches the far side whatever signal comes now.
        with common.gate().held():
            conn = connection()
            refused = common.refused_state(sub)
            last_refusal = getattr(sub, "last_refusal", None) or ""
            try:
                fwd.close(drain=status != common.EXIT_FAILURE)
            except api.StreamError as error:
                common.say(prog, f"ending the forwarded stream failed: {error}")
                status = common.EXIT_FAILURE
            finally:
                sub.close()
    with common.gate().held():
        ticker.tick(conn, force=True, refused=refused)
        forwarded = f"{common.counted(streams, 'stream')} forwarded"
        if fwd.lost:
            forwarded += f", {common.counted(fwd.lost, 'block')} lost (their sends failed)"
        lost = figures.loss_text()
        skipped = skips.summary()
        tail = "".join(f", {part}" for part in (lost, skipped) if part)
        display.summary(figures, time.monotonic() - started, conn, f"{why}, {forwarded}{tail}",
                        refused, last_refusal)
    if status == common.EXIT_OK and (figures.lost or skips.counts or fwd.lost):
        return common.EXIT_FAILURE
    return status
