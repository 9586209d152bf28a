"""Per-second figures of a stream, shared by monitor and bridge: per sample
type blocks/s, Msps, MB/s, mean power, sequence gaps, joined blocks,
latency and the latest tuning; telemetry records per probe id (count, last
value). Shown as a table redrawn in place on a terminal, else as
tab-separated lines; the columns are the table in columns.py. Also the one
rule of both commands for when they stop (end_options)."""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, TextIO

import numpy as np

from . import columns, common
from .columns import DASH

# Latency is receive time minus the block's timestamp only when the
# timestamp is near this host's clock: a replayed recording keeps its own
# (years old) times, and a sender's clock may be set wrong.
PLAUSIBLE_LATENCY_S = 60.0
_PLAUSIBLE_LATENCY_NS = int(PLAUSIBLE_LATENCY_S * 1e9)

END_RULE = """\
when it stops (monitor and bridge alike):
  --once        at the first end-of-stream (monitor's default)
  --follow      not at end-of-stream: it carries on with the next stream
                (bridge's default)
  --duration S  after S seconds, also when an end-of-stream came before
                (with --follow)
  Ctrl-C, SIGTERM and SIGHUP stop it at once, cleanly.
"""


def end_options(p: Any, follow_by_default: bool) -> None:
    """--once, --follow and --duration, the same for monitor and bridge."""
    ends = p.add_mutually_exclusive_group()
    ends.add_argument("--follow", dest="follow", action="store_true",
                      help="carry on past end-of-stream" + (" (default)" if follow_by_default else ""))
    ends.add_argument("--once", dest="follow", action="store_false",
                      help="stop after the first end-of-stream" + ("" if follow_by_default else " (default)"))
    p.add_argument("--duration", type=common.positive_number, metavar="S",
                   help="stop after S seconds, also past end-of-stream with --follow")
    p.set_defaults(follow=follow_by_default)


@dataclass
class Window:
    blocks: int = 0
    samples: int = 0
    nbytes: int = 0
    energy: float = 0.0       # sum of mean power x samples, full-scale units
    gaps: int = 0             # blocks missing by sequence number
    joined: int = 0           # blocks joined from fragments
    latency_ns: float = 0.0   # sum of (receive time - frame timestamp) of the timed blocks
    timed: int = 0            # blocks stamped near enough to the clock to give a latency

    def add(self, other: "Window") -> None:
        for name in self.__dataclass_fields__:
            setattr(self, name, getattr(self, name) + getattr(other, name))


@dataclass
class TypeStats:
    window: Window = field(default_factory=Window)
    total: Window = field(default_factory=Window)
    last_seq: int | None = None
    first_block_s: float | None = None   # time.monotonic() at the first block; total rates count from it
    center_freq: float | None = None     # the latest block's header
    sample_rate: float | None = None

    def take(self, block: Any, now_ns: int, now_s: float) -> bool:
        """Count one block; False when its timestamp gives no latency."""
        if self.first_block_s is None:
            self.first_block_s = now_s
        self.center_freq = float(block.center_freq)
        self.sample_rate = float(block.sample_rate)
        w = self.window
        n = int(block.num_samples)
        w.blocks += 1
        w.samples += n
        samples = block.samples
        w.nbytes += 0 if samples is None else samples.nbytes
        if block.kind == "samples":
            w.energy += float(block.mean_power) * n
        if block.fragments:
            w.joined += 1
        if self.last_seq is not None and block.seq > self.last_seq + 1:
            w.gaps += block.seq - self.last_seq - 1
        self.last_seq = block.seq
        lag_ns = now_ns - block.timestamp_ns
        if abs(lag_ns) > _PLAUSIBLE_LATENCY_NS:
            return False
        w.latency_ns += lag_ns
        w.timed += 1
        return True

    def span_s(self, now_s: float) -> float:
        """Seconds since the first block: what total rates are counted over."""
        return now_s - (now_s if self.first_block_s is None else self.first_block_s)

    def roll(self) -> Window:
        w, self.window = self.window, Window()
        self.total.add(w)
        return w


@dataclass
class ProbeStats:
    window: int = 0
    total: int = 0
    last: float = math.nan
    first_record_s: float = 0.0  # time.monotonic() at the first record


class StreamStats:
    def __init__(self, prog: str = "vantrel") -> None:
        self.types: dict[str, TypeStats] = {}
        self.probes: dict[int, ProbeStats] = {}
        self.eos = 0
        self.invalid = common.Invalid(prog)
        self.prog = prog
        self._untimed_said = False

    @property
    def gaps(self) -> int:
        """Blocks missing by sequence number."""
        return sum(s.total.gaps + s.window.gaps for s in self.types.values())

    @property
    def lost(self) -> int:
        """Blocks missing by sequence number, and blocks the library refused."""
        return self.gaps + self.invalid.count

    def loss_text(self) -> str:
        """What was lost, for the summary line; "" when nothing was."""
        gaps = self.gaps
        parts = [f"{common.counted(gaps, 'block')} lost"] if gaps else []
        if self.invalid.count:
            parts.append(self.invalid.text())
        return ", ".join(parts)

    def take(self, block: Any) -> None:
        now_s = time.monotonic()
        if block.kind == "eos":
            self.eos += 1
            # The next stream numbers its blocks afresh: no gap against this one.
            for s in self.types.values():
                s.last_seq = None
            return
        key = "tlm" if block.kind == "telemetry" else block.sample_type
        if not self.types.setdefault(key, TypeStats()).take(block, time.time_ns(), now_s):
            self._say_untimed(block)
        if block.kind == "telemetry" and block.samples is not None and len(block.samples):
            self._take_records(block.samples, now_s)

    def _say_untimed(self, block: Any) -> None:
        if self._untimed_said:
            return
        self._untimed_said = True
        stamped = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(block.timestamp_ns / 1e9))
        common.say(self.prog, f"latency is left out for blocks stamped more than {PLAUSIBLE_LATENCY_S:.0f} s "
                              f"from this host's clock (block {block.seq} is stamped {stamped}: "
                              f"a replayed recording, or a clock that is off)")

    def _take_records(self, records: np.ndarray, now_s: float) -> None:
        probes = records["probe"]
        ids, last_index, counts = _last_and_counts(probes)
        values = records["value"]
        for pid, idx, cnt in zip(ids.tolist(), last_index.tolist(), counts.tolist()):
            p = self.probes.setdefault(pid, ProbeStats(first_record_s=now_s))
            p.window += cnt
            p.last = float(values[idx])

    def roll(self) -> tuple[dict[str, Window], dict[int, tuple[int, int, float]]]:
        windows = {k: s.roll() for k, s in self.types.items()}
        probes = {}
        for pid, p in self.probes.items():
            p.total += p.window
            probes[pid] = (p.window, p.total, p.last)
            p.window = 0
        return windows, probes


def _last_and_counts(probes: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    ids, counts = np.unique(probes, return_counts=True)
    rev_ids, rev_first = np.unique(probes[::-1], return_index=True)
    return ids, len(probes) - 1 - rev_first, counts


def per_second(key: str, w: Window, seconds: float) -> dict[str, float | int | None]:
    """The figures of one window over `seconds`, as the web view shows them
    (monitor's columns in columns.py compute the same). None where there is
    nothing to say (no samples, telemetry, no block stamped near the clock)."""
    s = max(seconds, 1e-9)
    return {"blocks_per_s": w.blocks / s, "msps": w.samples / s / 1e6, "mb_per_s": w.nbytes / s / 1e6,
            "power_dbfs": common.dbfs(w.energy / w.samples) if w.samples and key != "tlm" else None,
            "gaps": w.gaps, "joined": w.joined,
            "latency_ms": w.latency_ns / w.timed / 1e6 if w.timed else None}


class Display:
    """Writes one report per second; `table` when out is a terminal.

    A producer's display (bridge) has one more column after "dropped":
    "lost", the blocks whose send failed, given as the fourth item of the
    connection figures. `options` turns on the tab-separated columns kept
    behind an option (columns.py)."""

    def __init__(self, title: str, out: TextIO = sys.stdout, table: bool | None = None,
                 producer: bool = False, options: frozenset[str] = frozenset()):
        self.title = title
        self.out = out
        self.table = out.isatty() if table is None else table
        self.columns = columns.chosen(producer, options)
        self.table_columns = columns.chosen(producer, options, table=True)
        self.striped = "stripes" in options  # the summary names the stripes too
        self.started = time.monotonic()
        self._drawn_lines = 0
        self._header_done = False

    def _tsv(self, fields: list[str]) -> None:
        if not self._header_done:
            self.out.write("\t".join(c.name for c in self.columns) + "\n")
            self._header_done = True
        self.out.write("\t".join(fields) + "\n")

    def _tsv_probe(self, t: str, pid: int, per_s: float, total: int, last: float) -> None:
        self._tsv(columns.probe_fields(self.columns, columns.ProbeRow(t, pid, per_s, total, last)))

    def report(self, windows: dict[str, Window], probes: dict[int, tuple[int, int, float]],
               seconds: float, conn: tuple[str, ...], stats: StreamStats,
               refused: str = DASH, stripes: tuple[str, ...] = ()) -> None:
        t = f"{time.monotonic() - self.started:.1f}"
        figures = columns.connection(conn)
        rows = [columns.Row(t, key, w, seconds, stats.types[key], figures, refused, stripes)
                for key, w in windows.items()]
        if not self.table:
            for row in rows:
                self._tsv(columns.tsv_fields(self.columns, row))
            for pid, (count, total, last) in probes.items():
                self._tsv_probe(t, pid, count / max(seconds, 1e-9), total, last)
            self.out.flush()
            return
        lines = [f"{self.title}   {time.strftime('%H:%M:%S')}   elapsed {t} s"]
        if not windows:
            lines.append("waiting for blocks ...")
        else:
            cells = [[c.head or "" for c in self.table_columns]]
            cells += [columns.table_fields(self.table_columns, row) for row in rows]
            widths = [max(len(r[i]) for r in cells) for i in range(len(self.table_columns))]
            lines += ["  ".join(c.rjust(wd) if i else c.ljust(wd) for i, (c, wd) in enumerate(zip(r, widths)))
                      for r in cells]
        if probes:
            lines.append("telemetry probe      records/s      count  last")
            lines += [f"{pid:>15}  {count / max(seconds, 1e-9):>13.1f}  {total:>9}  {last:.6g}"
                      for pid, (count, total, last) in sorted(probes.items())]
        if self._drawn_lines:
            self.out.write(f"\x1b[{self._drawn_lines}F\x1b[J")  # back to the table's first line
        self.out.write("\n".join(lines) + "\n")
        self.out.flush()
        self._drawn_lines = len(lines)

    def summary(self, stats: StreamStats, elapsed: float, conn: tuple[str, ...], why: str,
                refused: str = DASH, last_refusal: str = "", stripes: tuple[str, ...] = ()) -> None:
        """The totals; their rates are counted from each type's (and
        probe's) first block, not from the start of the command."""
        now_s = time.monotonic()
        # The handle's refusals, with the latest reason when there is one.
        refusals = "" if refused in (DASH, "0") else f"; {refused} refused" + (
            f" (latest: {last_refusal})" if last_refusal else "")
        if self.striped and len(stripes) == 4:
            refusals += (f"; stripes {stripes[0]} up, {stripes[1]} reordered, {stripes[2]} late, "
                         f"at most {stripes[3]} held")
        figures = columns.connection(conn)
        rows = [columns.Row("total", key, s.total, s.span_s(now_s), s, figures, refused, stripes)
                for key, s in stats.types.items()]
        if not self.table:
            for row in rows:
                self._tsv(columns.tsv_fields(self.columns, row))
            for pid, p in stats.probes.items():
                self._tsv_probe("total", pid, p.total / max(now_s - p.first_record_s, 1e-9), p.total, p.last)
            self.out.flush()
            print(f"{self.title}: {elapsed:.1f} s, stopped: {why}{refusals}", file=sys.stderr, flush=True)
            return
        lines = [f"summary: {elapsed:.1f} s, stopped: {why}{refusals}"]
        if not rows:
            lines.append("no blocks received")
        for row in rows:
            w = row.window
            power = common.dbfs(w.energy / w.samples) if w.samples and row.key != "tlm" else None
            lines.append(f"  {row.key}: {w.blocks} blocks, {w.samples} samples, {w.nbytes / 1e6:.1f} MB, "
                         f"{w.samples / max(row.seconds, 1e-9) / 1e6:.3f} Msps, "
                         f"{'' if power is None else f'{power:.2f} dBFS, '}{w.gaps} blocks lost, "
                         f"{w.joined} joined")
        for pid, p in sorted(stats.probes.items()):
            lines.append(f"  telemetry probe {pid}: {p.total} records, last {p.last:.6g}")
        self.out.write("\n".join(lines) + "\n")
        self.out.flush()


class Ticker:
    """Rolls the figures and reports once a second."""

    def __init__(self, stats: StreamStats, display: Display):
        self.stats = stats
        self.display = display
        self.last = time.monotonic()

    def remaining_ms(self) -> int:
        return max(1, int((self.last + 1.0 - time.monotonic()) * 1000))

    def tick(self, conn: tuple[str, ...], force: bool = False, refused: str = DASH,
             stripes: tuple[str, ...] = ()) -> None:
        now = time.monotonic()
        if not force and now - self.last < 1.0:
            return
        seconds = now - self.last
        self.last = now
        windows, probes = self.stats.roll()
        if force and seconds < 0.5 and not self.display.table:
            return  # a last sliver of a second gives no sensible rate; the totals include it
        if windows or probes or self.display.table:
            self.display.report(windows, probes, seconds, conn, self.stats, refused, stripes)


def follow(api: Any, sub: Any, ticker: Ticker, prog: str, on_block: Callable[[Any], bool],
           duration_s: float | None = None,
           figures: Callable[[], tuple[str, ...]] | None = None) -> tuple[int, str]:
    """Receive and hand each block to on_block (True: stop after it) until
    then, `duration_s`, a stop signal or a stream failure, reporting once a
    second with the connection figures (`figures`, else the subscriber's). A
    block the library refuses is counted (ticker.stats.invalid) and the
    stream goes on. Returns (exit status, why it stopped); the status says
    nothing of losses, which the caller adds."""
    if figures is None:
        def figures() -> tuple[str, ...]:
            return common.connection_state(sub)
    started = time.monotonic()
    try:
        while True:
            left_ms = ticker.remaining_ms()
            if duration_s is not None:
                until_end = duration_s - (time.monotonic() - started)
                if until_end <= 0:
                    return common.EXIT_OK, "duration reached"
                left_ms = max(1, min(left_ms, int(until_end * 1000)))
            block = common.receive(api, sub, left_ms, prog, ticker.stats.invalid.take)
            if block is not None:
                with common.gate().deferred():  # a block is handled whole before a signal ends us
                    stop = on_block(block)
                del block  # its memory goes back before the next wait
                if stop:
                    return common.EXIT_OK, "end-of-stream"
            ticker.tick(figures(), refused=common.refused_state(sub), stripes=common.stripe_state(sub))
    except (KeyboardInterrupt, api.StreamError) as error:
        return common.ended(prog, error)
