"""The ZeroMQ door of `vantrel bridge`: GNU Radio's gr-zeromq blocks on one
side, a vantrel stream on the other.

    zmq+tcp://HOST:PORT?type=cf32&rate=2.4M&freq=100M[&bind|&connect][&pattern=push][&tags][&hwm=N][&batch=N]
    zmq+ipc:///PATH?...

A message is the raw items of one GNU Radio work call in host byte order;
with `tags` (the blocks' pass_tags) a header comes first: u16 magic 0x5FF0,
u8 version 1, u64 offset of the first item, u64 tag count, then per tag a
u64 absolute offset and key, value and srcid as serialized PMTs."""

from __future__ import annotations

import argparse
import math
import struct
import time
from dataclasses import dataclass, field
from typing import Any, Iterator
from urllib.parse import parse_qsl

import numpy as np

from . import common

SCHEMES = ("zmq+tcp", "zmq+ipc")

# GNU Radio item layouts per wire type: gr_complex, and complex integers as
# vlen-2 vectors of shorts or bytes.
ITEMS: dict[str, tuple[int, np.dtype[Any], str]] = {
    "cf32": (8, np.dtype(np.complex64), "gr_complex (itemsize 8)"),
    "ci16": (4, np.dtype(np.int16), "2 x short (itemsize 2, vlen 2)"),
    "ci8": (2, np.dtype(np.int8), "2 x byte (itemsize 1, vlen 2)"),
}

TAG_MAGIC = 0x5FF0
TAG_VERSION = 1
_HEAD = struct.Struct("=HBQQ")
_U64 = struct.Struct("=Q")
# Headers carry a count the peer chose: more tags than this in one message is
# a broken or hostile peer, not a radio.
MAX_TAGS = 4096
# Bounds the socket's receive: a message larger than this is refused by libzmq.
MAX_MESSAGE_BYTES = 64 << 20

_OPTIONS = {"type", "rate", "freq", "bind", "connect", "pattern", "tags", "hwm", "batch"}


def is_zmq(text: str) -> bool:
    return text.partition("://")[0] in SCHEMES


def endpoint(text: str) -> str:
    """The bridge's argument type: a ZeroMQ endpoint, or any the library knows."""
    if is_zmq(text):
        parse(text)
        return text
    return common.endpoint(text)


@dataclass
class Endpoint:
    address: str            # what libzmq binds or connects: tcp://HOST:PORT, ipc:///PATH
    wire_type: str
    rate: float
    freq: float
    bind: bool | None       # None: the side's default
    push: bool
    tags: bool
    hwm: int
    batch: int = 1          # coming from ZeroMQ: items a block may gather from waiting messages

    @property
    def itemsize(self) -> int:
        return ITEMS[self.wire_type][0]


def parse(text: str) -> Endpoint:
    scheme, _, rest = text.partition("://")
    where, _, query = rest.partition("?")
    if not where:
        raise argparse.ArgumentTypeError(f"no address in {text!r} (expected {scheme}://HOST:PORT?type=cf32)")
    opts: dict[str, str] = {}
    for key, value in parse_qsl(query, keep_blank_values=True):
        if key not in _OPTIONS:
            raise argparse.ArgumentTypeError(f"unknown option {key!r} in {text!r} (known: {', '.join(sorted(_OPTIONS))})")
        opts[key] = value
    wire_type = opts.get("type", "cf32")
    if wire_type not in ITEMS:
        raise argparse.ArgumentTypeError(f"type={wire_type} cannot cross ZeroMQ (known: {', '.join(ITEMS)})")
    if "bind" in opts and "connect" in opts:
        raise argparse.ArgumentTypeError(f"both bind and connect in {text!r}")
    pattern = opts.get("pattern", "pub")
    if pattern not in ("pub", "push"):
        raise argparse.ArgumentTypeError(f"pattern={pattern} is not pub or push")
    try:
        rate = common.number(opts["rate"]) if "rate" in opts else 0.0
        freq = common.number(opts["freq"]) if "freq" in opts else 0.0
        hwm = common.positive_int(opts["hwm"]) if "hwm" in opts else 1000
        batch = common.positive_int(opts["batch"]) if "batch" in opts else 1
    except argparse.ArgumentTypeError as error:
        raise argparse.ArgumentTypeError(f"{error} in {text!r}") from None
    if rate < 0:
        raise argparse.ArgumentTypeError(f"rate must not be negative in {text!r}")
    bind = True if "bind" in opts else False if "connect" in opts else None
    return Endpoint(scheme.removeprefix("zmq+") + "://" + where, wire_type, rate, freq, bind,
                    pattern == "push", "tags" in opts, hwm, batch)


# ---- PMT serialization (big-endian), the subset tags use ----

class PmtError(ValueError):
    pass


def _pmt_read(buf: memoryview, pos: int, depth: int = 0) -> tuple[Any, int]:
    if depth > 16:
        raise PmtError("PMT nested too deep")
    if pos >= len(buf):
        raise PmtError("PMT cut short")
    kind = buf[pos]
    pos += 1

    def take(n: int) -> memoryview:
        nonlocal pos
        if pos + n > len(buf):
            raise PmtError("PMT cut short")
        out = buf[pos:pos + n]
        pos += n
        return out

    if kind == 0x00:
        return True, pos
    if kind == 0x01:
        return False, pos
    if kind == 0x06:
        return None, pos
    if kind == 0x02:
        (n,) = struct.unpack(">H", take(2))
        return bytes(take(n)).decode("utf-8", "replace"), pos
    if kind == 0x03:
        return struct.unpack(">i", take(4))[0], pos
    if kind == 0x0D:
        return struct.unpack(">q", take(8))[0], pos
    if kind == 0x0B:
        return struct.unpack(">Q", take(8))[0], pos
    if kind == 0x04:
        return struct.unpack(">d", take(8))[0], pos
    if kind == 0x05:
        re, im = struct.unpack(">dd", take(16))
        return complex(re, im), pos
    if kind == 0x07:
        car, pos = _pmt_read(buf, pos, depth + 1)
        cdr, pos = _pmt_read(buf, pos, depth + 1)
        return (car, cdr), pos
    if kind in (0x08, 0x0C):
        (n,) = struct.unpack(">I", take(4))
        if n > len(buf) - pos:  # each item takes at least one byte
            raise PmtError("PMT vector longer than its message")
        items = []
        for _ in range(n):
            item, pos = _pmt_read(buf, pos, depth + 1)
            items.append(item)
        return (tuple(items) if kind == 0x0C else items), pos
    if kind == 0x09:
        # A dict is a chain of pairs ending in nil; its items are read as a pair each.
        car, pos = _pmt_read(buf, pos, depth + 1)
        cdr, pos = _pmt_read(buf, pos, depth + 1)
        return (car, cdr), pos
    if kind == 0x0A:
        utype = take(1)[0]
        (n,) = struct.unpack(">I", take(4))
        npad = take(1)[0]
        take(npad)
        width = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 8, 7: 8, 8: 4, 9: 8, 10: 8, 11: 16}.get(utype)
        if width is None:
            raise PmtError(f"unknown uniform vector type {utype}")
        if n > (len(buf) - pos) // width:
            raise PmtError("PMT uniform vector longer than its message")
        return bytes(take(n * width)), pos
    raise PmtError(f"unknown PMT type 0x{kind:02x}")


def _pmt_symbol(name: str) -> bytes:
    raw = name.encode()
    return b"\x02" + struct.pack(">H", len(raw)) + raw


def _pmt_double(value: float) -> bytes:
    return b"\x04" + struct.pack(">d", value)


def _pmt_time(ns: int) -> bytes:
    secs, rest = divmod(int(ns), 1_000_000_000)
    return b"\x0c" + struct.pack(">I", 2) + b"\x0b" + struct.pack(">Q", secs) + _pmt_double(rest / 1e9)


PMT_FALSE = b"\x01"


def encode_header(offset: int, tags: list[tuple[int, str, bytes]]) -> bytes:
    """The pass_tags header: (absolute offset, key, serialized value) per tag."""
    out = [_HEAD.pack(TAG_MAGIC, TAG_VERSION, offset, len(tags))]
    for at, key, value in tags:
        out += [_U64.pack(at), _pmt_symbol(key), value, PMT_FALSE]
    return b"".join(out)


def decode_header(msg: memoryview) -> tuple[int, list[tuple[int, str, Any]], int]:
    """(offset of the first item, tags as (offset, key, value), where the items start)."""
    if len(msg) < _HEAD.size:
        raise PmtError(f"a {len(msg)}-byte message is shorter than a tag header")
    magic, version, offset, count = _HEAD.unpack_from(msg, 0)
    if magic != TAG_MAGIC or version != TAG_VERSION:
        raise PmtError(f"no tag header (magic 0x{magic:04x}, version {version}; expected 0x{TAG_MAGIC:04x}, "
                       f"{TAG_VERSION}): is the GNU Radio block's pass_tags on?")
    if count > MAX_TAGS:
        raise PmtError(f"{count} tags in one message (at most {MAX_TAGS})")
    pos = _HEAD.size
    tags = []
    for _ in range(count):
        if pos + 8 > len(msg):
            raise PmtError("tag header cut short")
        (at,) = _U64.unpack_from(msg, pos)
        key, pos = _pmt_read(msg, pos + 8)
        value, pos = _pmt_read(msg, pos)
        _, pos = _pmt_read(msg, pos)  # srcid
        tags.append((at, key if isinstance(key, str) else repr(key), value))
    return offset, tags, pos


def time_ns(value: Any) -> int | None:
    """rx_time's (uint64 seconds, double fraction) as nanoseconds."""
    if isinstance(value, (tuple, list)) and len(value) == 2 and isinstance(value[0], int) \
            and isinstance(value[1], (int, float)) and math.isfinite(value[1]):
        return value[0] * 1_000_000_000 + round(value[1] * 1e9)
    return None


def _number(value: Any) -> float | None:
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value >= 0:
        return float(value)
    return None


# ---- the bridge runs ----

def _zmq() -> Any:
    try:
        import zmq
    except ImportError:
        raise common.CliError("ZeroMQ endpoints need pyzmq: pip install pyzmq") from None
    return zmq


def _socket(ctx: Any, zmq: Any, ep: Endpoint, sending: bool, prog: str) -> tuple[Any, Any]:
    """The socket, bound or connected, and for a connecting receiver the
    monitor that reports its handshakes (None otherwise)."""
    if sending:
        # XPUB, not PUB: it hears each subscriber join, which is how the bridge
        # waits out the slow joiner before sending anything.
        sock = ctx.socket(zmq.PUSH if ep.push else zmq.XPUB)
        sock.setsockopt(zmq.SNDHWM, ep.hwm)
    else:
        sock = ctx.socket(zmq.PULL if ep.push else zmq.SUB)
        sock.setsockopt(zmq.RCVHWM, ep.hwm)
        sock.setsockopt(zmq.MAXMSGSIZE, MAX_MESSAGE_BYTES)
        if not ep.push:
            sock.setsockopt(zmq.SUBSCRIBE, b"")
    sock.setsockopt(zmq.LINGER, 1000)
    # Sources connect, destinations bind: what GNU Radio's sinks (bind) and
    # sources (connect) expect of their peer.
    bind = ep.bind if ep.bind is not None else sending
    # A connecting subscriber says when its handshake is done: from then on
    # the peer's messages reach it (the slow joiner's window is over). The
    # monitor has to exist before the connect to hear it.
    monitor = None if bind or sending else sock.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    try:
        if bind:
            sock.bind(ep.address)
        else:
            sock.connect(ep.address)
    except zmq.ZMQError as error:
        if monitor is not None:
            monitor.close(0)
        sock.close(0)
        raise common.UsageError(f"cannot {'bind' if bind else 'connect'} {ep.address}: {error}") from None
    common.say(prog, f"ZeroMQ {'PUSH' if ep.push and sending else 'PULL' if ep.push else 'PUB' if sending else 'SUB'} "
                     f"{'bound to' if bind else 'connecting to'} {ep.address}")
    return sock, monitor


@dataclass
class Counters:
    messages: int = 0
    items: int = 0
    blocks: int = 0
    lost_items: int = 0     # offset gaps: messages dropped at a high-water mark
    refused: int = 0        # messages that were not whole items or had a broken header
    last_report: float = field(default_factory=time.monotonic)
    window_items: int = 0

    def report(self, prog: str, force: bool = False) -> None:
        now = time.monotonic()
        if not force and (now - self.last_report < 1.0 or not self.window_items):
            return
        span = max(now - self.last_report, 1e-9)
        common.say(prog, f"{self.window_items / span / 1e6:.3f} Msps, {self.messages} messages, {self.items} items, "
                         f"{self.blocks} blocks, {self.lost_items} items lost, {self.refused} messages refused")
        self.last_report, self.window_items = now, 0


class _Clock:
    """Sample time from tags: the last rx_time and its offset, the rate since
    then. Before any rx_time the host clock at the first item stands in."""

    def __init__(self, rate: float):
        self.rate = rate
        self.base_offset: int | None = None
        self.base_ns = 0

    def set(self, offset: int, ns: int) -> None:
        self.base_offset, self.base_ns = offset, ns

    def at(self, offset: int) -> int:
        if self.base_offset is None:
            self.set(offset, time.time_ns())
        assert self.base_offset is not None
        if self.rate <= 0:
            return self.base_ns
        return self.base_ns + round((offset - self.base_offset) * 1e9 / self.rate)

    def rebase(self, offset: int, rate: float) -> None:
        """A new rate from `offset` on: times before it keep the old rate."""
        if self.base_offset is not None:
            self.set(offset, self.at(offset))
        self.rate = rate


def _samples(ep: Endpoint, payload: memoryview) -> np.ndarray:
    itemsize, dtype, _ = ITEMS[ep.wire_type]
    arr = np.frombuffer(payload, dtype=dtype)
    return arr if ep.wire_type == "cf32" else arr.reshape(-1, 2)


def _split(msg_offset: int, n: int, tags: list[tuple[int, str, Any]]) -> Iterator[tuple[int, int, list]]:
    """(start, end, tags at start) runs of one message: a rate, frequency or
    time tag starts a new block at its item."""
    cuts: dict[int, list] = {}
    for at, key, value in tags:
        if key in ("rx_rate", "rx_freq", "rx_time") and msg_offset <= at < msg_offset + n:
            cuts.setdefault(at - msg_offset, []).append((key, value))
    starts = sorted({0, *cuts})
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else n
        if end > start or start == 0:
            yield start, end, cuts.get(start, [])


class _Gather:
    """Runs of consecutive items waiting to go out as one block: with batch=N
    the messages already queued join, up to N items, so that a stream of
    small GNU Radio work calls costs one publish per N items. A tag, a gap
    in the offsets or an empty queue sends what is gathered; nothing waits
    for a message that has not come."""

    def __init__(self, limit_items: int):
        self.limit_items = limit_items
        self.parts: list[np.ndarray] = []
        self.items = 0
        self.start = 0      # offset of the first gathered item
        self.head = (0, 0.0, 0.0)  # timestamp, rate, freq of the block

    def joins(self, offset: int, n: int, tagged: bool) -> bool:
        return bool(self.parts) and not tagged and offset == self.start + self.items \
            and self.items + n <= self.limit_items

    def add(self, samples: np.ndarray, offset: int, head: tuple[int, float, float]) -> None:
        if not self.parts:
            self.start, self.head = offset, head
        self.parts.append(samples)
        self.items += len(samples)

    def send(self, pub: Any, counters: Counters) -> None:
        if not self.parts:
            return
        # Taken out first: a stop signal during the send must not send it twice.
        parts, self.parts, self.items = self.parts, [], 0
        ns, rate, freq = self.head
        pub.set_timestamp_ns(ns)
        pub.send(parts[0] if len(parts) == 1 else np.concatenate(parts), rate, freq)
        counters.blocks += 1


def from_zmq(args: argparse.Namespace, prog: str) -> int:
    zmq = _zmq()
    ep = parse(args.src)
    api = common.stream_api()
    pub = common.open_handle(api.Publisher, args.dst, ep.wire_type)
    ctx = zmq.Context()
    sock, monitor = _socket(ctx, zmq, ep, sending=False, prog=prog)
    common.say(prog, f"forwarding {args.src} to {common.redact(args.dst)}")
    counters = Counters()
    rate, freq = ep.rate, ep.freq
    clock = _Clock(rate)
    expected: int | None = None   # the offset the next message should start at
    itemsize, _, layout = ITEMS[ep.wire_type]
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    if monitor is not None:
        poller.register(monitor, zmq.POLLIN)
    status, why = common.EXIT_OK, "stopped"
    gather = _Gather(ep.batch)
    deadline = _deadline(args)
    try:
        while True:
            counters.report(prog)
            if _past(deadline):
                why = "duration reached"
                break
            ready = dict(poller.poll(200))
            if monitor is not None and monitor in ready:
                monitor.recv_multipart()
                common.say(prog, f"ZeroMQ connected to {ep.address}")
            if sock not in ready:
                gather.send(pub, counters)  # what a refused last message left
                continue
            frames = sock.recv_multipart(copy=False)
            msg = frames[-1].buffer  # with a key, the key frame comes first
            counters.messages += 1
            tags: list[tuple[int, str, Any]] = []
            start = 0
            offset = expected if expected is not None else 0
            if ep.tags:
                try:
                    offset, tags, start = decode_header(msg)
                except PmtError as error:
                    counters.refused += 1
                    common.say(prog, f"message {counters.messages} refused: {error}")
                    continue
            payload = msg[start:]
            if len(payload) % itemsize:
                counters.refused += 1
                common.say(prog, f"message {counters.messages} refused: {len(payload)} bytes is not a whole number "
                                 f"of {ep.wire_type} items; expected {layout}, {itemsize} bytes an item")
                continue
            n = len(payload) // itemsize
            if expected is not None and offset > expected:
                counters.lost_items += offset - expected
                common.say(prog, f"{offset - expected} items lost before offset {offset} "
                                 f"(ZeroMQ dropped messages at its high-water mark)")
            elif expected is None and offset > 0:
                common.say(prog, f"joined at item offset {offset}: the items before it were sent before this "
                                 f"subscriber joined")
            expected = offset + n
            samples = _samples(ep, payload)
            for lo, hi, here in _split(offset, n, tags):
                for key, value in here:
                    if key == "rx_time" and (ns := time_ns(value)) is not None:
                        clock.set(offset + lo, ns)
                    elif key == "rx_rate" and (r := _number(value)) is not None:
                        clock.rebase(offset + lo, r)
                        rate = r
                    elif key == "rx_freq" and (f := _number(value)) is not None:
                        freq = f
                if hi == lo:
                    continue
                if rate <= 0:
                    # A block says its rate: without one nothing can be published.
                    raise common.CliError(f"no sample rate for the items at offset {offset + lo}: give rate= in "
                                          f"the endpoint, or tag the items with rx_rate")
                if not gather.joins(offset + lo, hi - lo, bool(here)):
                    gather.send(pub, counters)
                gather.add(samples[lo:hi], offset + lo, (clock.at(offset + lo), rate, freq))
            counters.items += n
            counters.window_items += n
            if gather.items >= ep.batch or not sock.poll(0):
                gather.send(pub, counters)
    except (KeyboardInterrupt, api.StreamError) as error:
        status, why = common.ended(prog, error)
    except common.CliError as error:
        common.say(prog, str(error))
        status, why = error.status, "stopped"
    finally:
        if monitor is not None:
            sock.disable_monitor()
            monitor.close(0)
        sock.close(0)
        ctx.term()
        try:
            if status != common.EXIT_FAILURE:
                gather.send(pub, counters)
                # The ZeroMQ side has no end of stream: ending the bridge ends the stream.
                pub.send_eos()
                pub.drain(5000)
        except api.StreamError as error:
            common.say(prog, f"ending the forwarded stream failed: {error}")
            status = common.EXIT_FAILURE
        finally:
            pub.close()
    counters.report(prog, force=True)
    common.say(prog, why)
    return status


def _wait_for_subscriber(zmq: Any, sock: Any, prog: str, deadline: float | None) -> bool:
    """False when the deadline came first."""
    common.say(prog, "waiting for a ZeroMQ subscriber")
    while not sock.poll(200):
        if _past(deadline):
            return False
    sock.recv()
    common.say(prog, "a ZeroMQ subscriber joined")
    return True


def _payload(ep: Endpoint, block: Any) -> bytes | memoryview:
    if block.sample_type == ep.wire_type:
        return memoryview(block.samples).cast("B")
    if ep.wire_type == "cf32":
        return memoryview(block.complex64()).cast("B")
    raise common.CliError(f"the stream carries {block.sample_type} blocks but the endpoint sends type={ep.wire_type} "
                          f"items; use type={block.sample_type} (or type=cf32, which takes any)")


def to_zmq(args: argparse.Namespace, prog: str) -> int:
    zmq = _zmq()
    ep = parse(args.dst)
    api = common.stream_api()
    ctx = zmq.Context()
    sock, _ = _socket(ctx, zmq, ep, sending=True, prog=prog)
    counters = Counters()
    status, why = common.EXIT_OK, "end-of-stream"
    sub = None
    deadline = _deadline(args)
    try:
        if not ep.push and not _wait_for_subscriber(zmq, sock, prog, deadline):
            raise _DurationReached
        sub = common.open_handle(api.Subscriber, args.src)
        common.say(prog, f"forwarding {common.redact(args.src)} to {args.dst}")
        refused = common.refused_frames(prog)
        offset = 0
        last: tuple[int | None, float | None, float | None] = (None, None, None)  # seq, rate, freq
        while True:
            counters.report(prog)
            if _past(deadline):
                why = "duration reached"
                break
            if not ep.push:
                while sock.poll(0):  # later subscribers' joins
                    sock.recv()
            block = common.receive(api, sub, 200, prog, refused)
            if block is None or block.kind == "telemetry":
                continue
            if block.kind == "eos":
                if not args.follow:
                    break
                continue
            payload = _payload(ep, block)
            n = int(block.num_samples)
            header = b""
            if ep.tags:
                seq, rate, freq = last
                tags = []
                gap = seq is not None and block.seq != seq + 1
                if seq is None or gap or block.sample_rate != rate:
                    tags.append((offset, "rx_time", _pmt_time(block.timestamp_ns)))
                if block.sample_rate != rate:
                    tags.append((offset, "rx_rate", _pmt_double(block.sample_rate)))
                if block.center_freq != freq:
                    tags.append((offset, "rx_freq", _pmt_double(block.center_freq)))
                header = encode_header(offset, tags)
            last = (block.seq, block.sample_rate, block.center_freq)
            sock.send_multipart([header + bytes(payload)] if header else [payload], copy=False)
            offset += n
            counters.messages += 1
            counters.items += n
            counters.window_items += n
            counters.blocks += 1
    except _DurationReached:
        why = "duration reached"
    except (KeyboardInterrupt, api.StreamError) as error:
        status, why = common.ended(prog, error)
    finally:
        if sub is not None:
            sub.close()
        sock.close(1000)
        ctx.term()
    counters.report(prog, force=True)
    common.say(prog, why)
    return status


class _DurationReached(Exception):
    """--duration ended the bridge before a ZeroMQ subscriber joined."""


def _deadline(args: argparse.Namespace) -> float | None:
    """When --duration ends the bridge (time.monotonic()), or None."""
    duration_s = getattr(args, "duration", None)
    return None if duration_s is None else time.monotonic() + duration_s


def _past(deadline: float | None) -> bool:
    return deadline is not None and time.monotonic() >= deadline


def run(args: argparse.Namespace, prog: str) -> int:
    """The bridge with a ZeroMQ end; both ends ZeroMQ is no stream of ours."""
    src, dst = is_zmq(args.src), is_zmq(args.dst)
    if src and dst:
        raise common.UsageError("SRC and DST are both ZeroMQ endpoints: one end must be a vantrel stream")
    return from_zmq(args, prog) if src else to_zmq(args, prog)
