"""Per-second figures of a stream, shared by monitor and bridge: per sample
type blocks/s, Msps, MB/s, mean power, sequence gaps, joined blocks and
latency; telemetry records per probe id (count, last value). Shown as a
table redrawn in place on a terminal, else as tab-separated lines."""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, TextIO

import numpy as np

from . import common

DASH = "—"


@dataclass
class Window:
    blocks: int = 0
    samples: int = 0
    nbytes: int = 0
    energy: float = 0.0       # sum of mean power x samples, full-scale units
    gaps: int = 0             # blocks missing by sequence number
    joined: int = 0           # blocks joined from fragments
    latency_ns: float = 0.0   # sum of (receive time - frame timestamp)

    def add(self, other: "Window") -> None:
        for name in self.__dataclass_fields__:
            setattr(self, name, getattr(self, name) + getattr(other, name))


@dataclass
class TypeStats:
    window: Window = field(default_factory=Window)
    total: Window = field(default_factory=Window)
    last_seq: int | None = None

    def take(self, block: Any, now_ns: int) -> None:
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
        w.latency_ns += now_ns - block.timestamp_ns
        if self.last_seq is not None and block.seq > self.last_seq + 1:
            w.gaps += block.seq - self.last_seq - 1
        self.last_seq = block.seq

    def roll(self) -> Window:
        w, self.window = self.window, Window()
        self.total.add(w)
        return w


@dataclass
class ProbeStats:
    window: int = 0
    total: int = 0
    last: float = math.nan


class StreamStats:
    def __init__(self, prog: str = "vantrel") -> None:
        self.types: dict[str, TypeStats] = {}
        self.probes: dict[int, ProbeStats] = {}
        self.eos = 0
        self.invalid = common.Invalid(prog)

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
        if block.kind == "eos":
            self.eos += 1
            return
        key = "tlm" if block.kind == "telemetry" else block.sample_type
        self.types.setdefault(key, TypeStats()).take(block, time.time_ns())
        if block.kind == "telemetry" and block.samples is not None and len(block.samples):
            self._take_records(block.samples)

    def _take_records(self, records: np.ndarray) -> None:
        probes = records["probe"]
        ids, last_index, counts = _last_and_counts(probes)
        values = records["value"]
        for pid, idx, cnt in zip(ids.tolist(), last_index.tolist(), counts.tolist()):
            p = self.probes.setdefault(pid, ProbeStats())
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


COLUMNS = ("time_s", "type", "blocks_per_s", "msps", "mb_per_s", "power_dbfs", "gaps", "joined",
           "latency_ms", "connected", "reconnects", "dropped", "count", "last", "refused")
TABLE_HEAD = ("type", "blocks/s", "Msps", "MB/s", "dBFS", "gaps", "joined", "latency ms",
              "connected", "reconnects", "dropped", "refused")
# After the others, on a striped stream only: stripes up of all, frames that
# waited in the reorder window, frames that came too late (dropped), and the
# most frames it held at once.
STRIPE_COLUMNS = ("stripes", "reordered", "late", "held_max")


def _row(key: str, w: Window, seconds: float, conn: tuple[str, ...]) -> list[str]:
    s = max(seconds, 1e-9)
    power = common.dbfs(w.energy / w.samples) if w.samples and key != "tlm" else None
    latency = w.latency_ns / w.blocks / 1e6 if w.blocks else None
    return [key, f"{w.blocks / s:.1f}", f"{w.samples / s / 1e6:.3f}", f"{w.nbytes / s / 1e6:.2f}",
            DASH if power is None else f"{power:.2f}", str(w.gaps), str(w.joined),
            DASH if latency is None else f"{latency:.2f}", *conn]


class Display:
    """Writes one report per second; `table` when out is a terminal.

    A producer's display (bridge) has one more column after "dropped":
    "lost", the blocks whose send failed, given as the fourth item of the
    connection figures."""

    def __init__(self, title: str, out: TextIO = sys.stdout, table: bool | None = None,
                 producer: bool = False, striped: bool = False):
        self.title = title
        self.columns = COLUMNS if not producer else (*COLUMNS[:12], "lost", *COLUMNS[12:])
        self.head = TABLE_HEAD if not producer else (*TABLE_HEAD[:11], "lost", *TABLE_HEAD[11:])
        self.striped = striped
        if striped:
            self.columns = (*self.columns, *STRIPE_COLUMNS)
            self.head = (*self.head, *STRIPE_COLUMNS)
        self.out = out
        self.table = out.isatty() if table is None else table
        self.started = time.monotonic()
        self._drawn_lines = 0
        self._header_done = False

    def _tsv(self, fields: list[str]) -> None:
        if not self._header_done:
            self.out.write("\t".join(self.columns) + "\n")
            self._header_done = True
        self.out.write("\t".join(fields) + "\n")

    def _tsv_probe(self, t: str, pid: int, per_s: float, total: int, last: float) -> None:
        # A probe has only time, name, rate, count and last; a dash in every
        # other column, refused (the last) among them.
        extra = len(STRIPE_COLUMNS) if self.striped else 0
        dashes = len(self.columns) - 6 - extra
        self._tsv([t, f"tlm#{pid}", f"{per_s:.1f}", *[DASH] * dashes, str(total), f"{last:.6g}", DASH,
                   *[DASH] * extra])

    def _stripe_fields(self, stripes: tuple[str, ...]) -> list[str]:
        if not self.striped:
            return []
        return list(stripes) if len(stripes) == len(STRIPE_COLUMNS) else [DASH] * len(STRIPE_COLUMNS)

    def report(self, windows: dict[str, Window], probes: dict[int, tuple[int, int, float]],
               seconds: float, conn: tuple[str, ...], totals: dict[str, Window],
               refused: str = DASH, stripes: tuple[str, ...] = ()) -> None:
        t = f"{time.monotonic() - self.started:.1f}"
        extra = self._stripe_fields(stripes)
        if not self.table:
            for key, w in windows.items():
                self._tsv([t, *_row(key, w, seconds, conn), str(totals[key].blocks), DASH, refused, *extra])
            for pid, (count, total, last) in probes.items():
                self._tsv_probe(t, pid, count / max(seconds, 1e-9), total, last)
            self.out.flush()
            return
        lines = [f"{self.title}   {time.strftime('%H:%M:%S')}   elapsed {t} s"]
        if not windows:
            lines.append("waiting for blocks ...")
        else:
            rows = [list(self.head)] + [[*_row(k, w, seconds, conn), refused, *extra]
                                        for k, w in windows.items()]
            widths = [max(len(r[i]) for r in rows) for i in range(len(self.head))]
            lines += ["  ".join(c.rjust(wd) if i else c.ljust(wd) for i, (c, wd) in enumerate(zip(r, widths)))
                      for r in rows]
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
        totals = {k: s.total for k, s in stats.types.items()}
        # The handle's refusals, with the latest reason when there is one.
        refusals = "" if refused in (DASH, "0") else f"; {refused} refused" + (
            f" (latest: {last_refusal})" if last_refusal else "")
        extra = self._stripe_fields(stripes)
        if extra:
            refusals += (f"; stripes {extra[0]} up, {extra[1]} reordered, {extra[2]} late, "
                         f"at most {extra[3]} held")
        if not self.table:
            for key, w in totals.items():
                self._tsv(["total", *_row(key, w, elapsed, conn), str(w.blocks), DASH, refused, *extra])
            for pid, p in stats.probes.items():
                self._tsv_probe("total", pid, p.total / max(elapsed, 1e-9), p.total, p.last)
            self.out.flush()
            print(f"{self.title}: {elapsed:.1f} s, stopped: {why}{refusals}", file=sys.stderr, flush=True)
            return
        lines = [f"summary: {elapsed:.1f} s, stopped: {why}{refusals}"]
        if not totals:
            lines.append("no blocks received")
        for key, w in totals.items():
            power = common.dbfs(w.energy / w.samples) if w.samples and key != "tlm" else None
            lines.append(f"  {key}: {w.blocks} blocks, {w.samples} samples, {w.nbytes / 1e6:.1f} MB, "
                         f"{w.samples / max(elapsed, 1e-9) / 1e6:.3f} Msps, "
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
            totals = {k: s.total for k, s in self.stats.types.items()}
            self.display.report(windows, probes, seconds, conn, totals, refused, stripes)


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
