"""vantrel gen: publish a test signal (complex tones plus Gaussian noise)."""

from __future__ import annotations

import argparse
import math
import time
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from ..sigmf_io import FULL_SCALE, SAMPLE_BYTES, SIGMF_DATATYPE
from . import common, producer, progress

NAME = "gen"
DEFAULT_TONE_DBFS = -20.0

EXAMPLE = """\
example:
  vantrel gen nats://127.0.0.1:4222/radio1 --rate 2.4M --fc 100M \\
      --tone 125k --tone=-300k:-30 --noise -60 --duration 10

  Publishes 10 s of ci16 samples at 2.4 Msps: a tone at +125 kHz from the
  centre at -20 dBFS, one at -300 kHz at -30 dBFS and noise at -60 dBFS.
  (Write a negative offset as --tone=-300k so that it is not taken for an option.)
"""


@dataclass(frozen=True)
class Tone:
    offset_hz: float
    power_dbfs: float

    @property
    def amplitude(self) -> float:
        """A tone of power P has amplitude sqrt(P) of full scale."""
        return math.sqrt(10.0 ** (self.power_dbfs / 10.0))


def tone(text: str) -> Tone:
    freq, _, power = text.partition(":")
    hz = common.number(freq)
    p = common.number(power) if power else DEFAULT_TONE_DBFS
    if p > 0:
        raise argparse.ArgumentTypeError(f"tone power above full scale: {p} dBFS")
    return Tone(hz, p)


def noise_dbfs(text: str) -> float:
    value = common.number(text)
    if value > 0:
        raise argparse.ArgumentTypeError(f"noise power above full scale: {value} dBFS")
    return value


class TestSignal:
    """Phase-continuous tones plus noise, sample index by sample index.

    The phase of sample k of a tone at f is 2*pi*f*k/rate, taken modulo one
    turn from the exact index at each block start, so long runs never drift.
    Within a block the tone is the block's start phase times a table
    computed once.
    """

    def __init__(self, tones: list[Tone], noise: float | None, rate_hz: float, block: int, seed: int = 1):
        self.tones = tones
        self.rate = rate_hz
        self.noise_sigma = math.sqrt(10.0 ** (noise / 10.0) / 2.0) if noise is not None else 0.0
        self.rng = np.random.default_rng(seed)
        k = np.arange(block, dtype=np.float64)
        self.tables = [t.amplitude * np.exp(2j * np.pi * (t.offset_hz / rate_hz) * k) for t in tones]

    def block(self, first_index: int, n: int) -> np.ndarray:
        """Samples [first_index, first_index + n) in full-scale units, complex128."""
        out = np.zeros(n, dtype=np.complex128)
        for t, table in zip(self.tones, self.tables):
            turns = math.fmod(t.offset_hz * first_index, self.rate) / self.rate
            out += table[:n] * np.exp(2j * np.pi * turns)
        if self.noise_sigma:
            out += self.noise_sigma * self.rng.standard_normal(2 * n).view(np.complex128)
        return out

    @property
    def peak(self) -> float:
        return sum(t.amplitude for t in self.tones)


def to_wire(x: np.ndarray, wire_type: str) -> np.ndarray:
    """Full-scale complex samples in the publisher's layout for wire_type."""
    if wire_type == "cf32":
        return x.astype(np.complex64)
    if wire_type == "cf64":
        return x
    scale = FULL_SCALE[wire_type]
    dtype = {"ci8": np.int8, "ci16": np.int16, "ci32": np.int32}[wire_type]
    parts = np.rint(x.view(np.float64) * scale)
    np.clip(parts, -scale, scale - 1, out=parts)
    return parts.astype(dtype).reshape(-1, 2)


# Longest period (in samples) kept as one table; a tone set whose period is
# longer is computed block by block (TestSignal), which is slower.
MAX_PERIOD = 1 << 22
NOISE_POOL = 1 << 20    # complex noise samples drawn once
_WORK_DTYPE = {"ci8": np.float32, "ci16": np.float32, "ci32": np.float64,
               "cf32": np.complex64, "cf64": np.complex128}
_INT_DTYPE = {"ci8": np.int8, "ci16": np.int16, "ci32": np.int32}


def tone_period(tones: list[Tone], rate_hz: float) -> int | None:
    """The samples after which every tone is back at its starting phase:
    the least common multiple of the denominators of offset/rate, taken
    exactly from the floats given; None when longer than MAX_PERIOD."""
    period = 1
    for t in tones:
        period = math.lcm(period, (Fraction(t.offset_hz) / Fraction(rate_hz)).denominator)
        if period > MAX_PERIOD:
            return None
    return period


class WireSignal:
    """TestSignal's tones and noise, fast enough for tens of Msps on one core.

    The tones repeat exactly after `period` samples, so one period of their
    sum is computed once (each sample's phase from the exact index, modulo
    whole turns), extended by a block so that every block is one slice.
    Without noise the table is held in the wire type and a block is that
    slice as it is; with noise, a block is the slice plus a slice of a pool
    of Gaussian noise drawn once (at a random place per block), rounded and
    clipped into the wire type in a few passes over a reused buffer."""

    def __init__(self, tones: list[Tone], noise: float | None, rate_hz: float, block: int, wire_type: str,
                 period: int, seed: int = 1):
        self.block_len = block
        self.period = period
        self.wire_type = wire_type
        self.rng = np.random.default_rng(seed)
        length = period + block
        k = np.arange(length, dtype=np.int64) % period
        x = np.zeros(length, dtype=np.complex128)
        for t in tones:
            step = Fraction(t.offset_hz) / Fraction(rate_hz)
            num, den = step.numerator, step.denominator
            turns = ((k % den) * (num % den) % den) / den  # exact: no drift over any run
            x += t.amplitude * np.exp(2j * np.pi * turns)
        sigma = math.sqrt(10.0 ** (noise / 10.0) / 2.0) if noise is not None else 0.0
        self.scale = FULL_SCALE.get(wire_type, 1.0)
        work = _WORK_DTYPE[wire_type]
        pairs = wire_type in _INT_DTYPE
        if not pairs:
            self.table = x.astype(work)
        elif sigma:
            self.table = (x.view(np.float64).reshape(-1, 2) * self.scale).astype(work)
        else:
            self.table = to_wire(x, wire_type)  # rounded and clipped as TestSignal's blocks are
        self.noise: np.ndarray | None = None
        if sigma:
            pool = self.rng.standard_normal(2 * (NOISE_POOL + block)) * (sigma * self.scale)
            if pairs:
                self.noise = pool.astype(work).reshape(-1, 2)
            else:
                self.noise = pool.astype(np.float32 if work == np.complex64 else np.float64).view(work)
            shape = (block, 2) if pairs else (block,)
            self._work = np.empty(shape, dtype=work)
            self._out = np.empty(shape, dtype=_INT_DTYPE[wire_type]) if pairs else self._work

    def block(self, first_index: int, n: int) -> np.ndarray:
        """Samples [first_index, first_index + n) in the wire layout; valid
        until the next call (the buffer is reused)."""
        at = first_index % self.period
        tones = self.table[at:at + n]
        if self.noise is None:
            return tones
        offset = int(self.rng.integers(0, NOISE_POOL))
        work = self._work[:n]
        np.add(tones, self.noise[offset:offset + n], out=work)
        if self.wire_type not in _INT_DTYPE:
            return work
        np.rint(work, out=work)
        np.clip(work, -self.scale, self.scale - 1, out=work)
        out = self._out[:n]
        np.copyto(out, work, casting="unsafe")  # whole numbers within range by now
        return out


def make_generator(tones: list[Tone], noise: float | None, rate_hz: float, block: int, wire_type: str,
                   seed: int = 1):
    """A function (first index, count) -> the wire samples: the fast table
    when the tones have a period short enough to keep, else TestSignal."""
    period = tone_period(tones, rate_hz)
    if period is not None:
        fast = WireSignal(tones, noise, rate_hz, block, wire_type, period, seed)
        return fast.block
    slow = TestSignal(tones, noise, rate_hz, block, seed)
    return lambda first, n: to_wire(slow.block(first, n), wire_type)


# A paced producer this far behind its timestamps is said to fall behind.
BEHIND_WARN_S = 0.5


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="publish a test signal", description=__doc__.split(":", 1)[1].strip(),
                       epilog=common.epilog(EXAMPLE), formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("endpoint", type=common.endpoint, help=f"where to publish ({common.ENDPOINT_HELP})")
    p.add_argument("--type", default="ci16", choices=sorted(SIGMF_DATATYPE), help="wire sample type (default ci16)")
    p.add_argument("--rate", type=common.sample_rate, default=1e6, help="sample rate in Hz (default 1000000)")
    p.add_argument("--fc", type=common.number, default=0.0, help="centre frequency in Hz (default 0)")
    p.add_argument("--tone", type=tone, action="append", default=[], metavar="HZ[:DBFS]",
                   help="a tone at HZ from the centre with power DBFS (default -20); repeatable")
    p.add_argument("--noise", type=noise_dbfs, metavar="DBFS", help="Gaussian noise of this total power")
    p.add_argument("--block", type=common.positive_int, default=65536, help="samples per block (default 65536)")
    p.add_argument("--duration", type=common.positive_number, metavar="S",
                   help="seconds of signal; without it, until Ctrl-C")
    pace = p.add_mutually_exclusive_group()
    pace.add_argument("--realtime", dest="fast", action="store_false", help="pace to the sample rate (default)")
    pace.add_argument("--fast", dest="fast", action="store_true", help="send as fast as possible")
    p.add_argument("--seed", type=int, default=1, help=argparse.SUPPRESS)
    p.set_defaults(run=run, fast=False)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    tones = args.tone or ([] if args.noise is not None else [Tone(args.rate / 8, DEFAULT_TONE_DBFS)])
    for t in tones:
        if abs(t.offset_hz) > args.rate / 2:
            raise common.UsageError(f"tone at {common.si(t.offset_hz, 'Hz')} lies outside "
                                    f"±{common.si(args.rate / 2, 'Hz')} (half the sample rate)")
    peak = sum(t.amplitude for t in tones)
    if peak > 1.0:
        common.say(prog, f"warning: the tones add up to {peak:.2f} of full scale; peaks are clipped")
    generate = make_generator(tones, args.noise, args.rate, args.block, args.type, args.seed)
    total = math.floor(args.rate * args.duration) if args.duration is not None else None
    if total == 0:
        raise common.UsageError(f"--duration {args.duration} at {args.rate:g} Hz is less than one sample")

    api = common.stream_api()
    producer.size_reconnect_buffer(args.endpoint, args.block * SAMPLE_BYTES[args.type])
    pub = common.open_handle(api.Publisher, args.endpoint, args.type)
    sends = producer.Sends(api, pub, prog)
    bar = progress.Progress(prog, total_bytes=None if total is None else total * SAMPLE_BYTES[args.type],
                            total_samples=total)
    period_ns = 1e9 / args.rate
    start_ns = time.time_ns()
    started = time.monotonic()
    index = 0
    behind_said = False
    stopped: KeyboardInterrupt | None = None
    try:
        try:
            while total is None or index < total:
                n = args.block if total is None else min(args.block, total - index)
                samples = generate(index, n)
                if not args.fast:
                    # Computed ahead; sent when its first sample is due.
                    delay = started + index / args.rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    elif -delay > BEHIND_WARN_S and not behind_said:
                        behind_said = True
                        achieved = index / max(time.monotonic() - started, 1e-9)
                        common.say(prog, f"warning: falling behind real time: {achieved / 1e6:.3g} Msps of "
                                         f"{args.rate / 1e6:.6g} asked, {-delay:.1f} s late; the timestamps "
                                         "still say real time")
                pub.set_timestamp_ns(start_ns + round(index * period_ns))
                # A block lost to an outage still takes its time: the signal
                # goes on as a radio's would.
                sends.send(pub.send, samples, args.rate, args.fc)
                index += n
                bar.update(index, index * SAMPLE_BYTES[args.type], 0, sends.lost)
        except KeyboardInterrupt as error:
            stopped = error
        # A stop signal from here on is remembered, not raised: the stream
        # still ends with its end-of-stream.
        with common.gate().held():
            sends.send_eos()
            pub.drain(5000)
    except api.StreamError as error:
        raise common.CliError(f"{error} (after {index} samples, {sends.summary()})") from None
    finally:
        with common.gate().held():
            bar.close()
            pub.close()
    elapsed = time.monotonic() - started
    common.say(prog, f"sent {index} samples ({index * SAMPLE_BYTES[args.type] / 1e6:.1f} MB) "
                     f"as {args.type} in {elapsed:.2f} s, then end-of-stream; {sends.summary()}")
    if stopped is not None:
        return common.interrupted_status(stopped)
    return common.EXIT_FAILURE if sends.lost else common.EXIT_OK

