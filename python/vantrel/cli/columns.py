"""The columns of the per-second figures of monitor and bridge: one table,
in the order they are shown, each with its name in tab-separated output, its
heading in the terminal table and how its text is made. A new column is one
more entry here (at the end, or behind an option, so that scripts reading
the documented columns see them unchanged)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

from . import common

DASH = "—"


@dataclass(frozen=True)
class Row:
    """What one line of figures is made from: a sample type's (or
    telemetry's) window of blocks, or its totals."""

    time: str              # seconds since start, or "total"
    key: str               # sample type, or "tlm"
    window: Any            # stats.Window: the blocks counted in this line
    seconds: float         # the time the window covers
    stream: Any            # stats.TypeStats: totals and the last header seen
    conn: dict[str, str]   # connected, reconnects, dropped and (a producer's) lost
    refused: str           # the handle's refusal count
    stripes: tuple[str, ...] = ()  # a striped handle's figures (stripe_state), else ()


@dataclass(frozen=True)
class ProbeRow:
    """One telemetry probe's line: only time, name, rate, count and last."""

    time: str
    pid: int
    per_s: float
    total: int
    last: float


def _per_s(count: float, row: Row) -> float:
    return count / max(row.seconds, 1e-9)


def _power(row: Row) -> str:
    w = row.window
    if not w.samples or row.key == "tlm":
        return DASH
    return f"{common.dbfs(w.energy / w.samples):.2f}"


def _latency(row: Row) -> str:
    w = row.window
    return f"{w.latency_ns / w.timed / 1e6:.2f}" if w.timed else DASH


def _hz(value: float | None) -> str:
    """Hz as a plain decimal number (no exponent), to the millihertz."""
    if value is None:
        return DASH
    if not math.isfinite(value):
        return str(value)
    return f"{value:.3f}".rstrip("0").rstrip(".")


def _mega(value: float | None) -> str:
    return DASH if value is None or not math.isfinite(value) else f"{value / 1e6:.6f}"


def _dash(_: Any) -> str:
    return DASH


def _stripe(row: Row, i: int) -> str:
    return row.stripes[i] if len(row.stripes) > i else DASH


@dataclass(frozen=True)
class Column:
    name: str                                  # in tab-separated output
    head: str | None                           # in the terminal table; None: not there
    value: Callable[[Row], str]                # on a sample type's line
    probe: Callable[[ProbeRow], str] = _dash   # on a telemetry probe's line
    producer_only: bool = False                # only a producer's figures (bridge) have it
    tsv_option: str | None = None              # tab-separated output has it only with this option
    option: str | None = None                  # both faces have it only with this option


COLUMNS: tuple[Column, ...] = (
    Column("time_s", None, lambda r: r.time, lambda p: p.time),
    Column("type", "type", lambda r: r.key, lambda p: f"tlm#{p.pid}"),
    Column("blocks_per_s", "blocks/s", lambda r: f"{_per_s(r.window.blocks, r):.1f}", lambda p: f"{p.per_s:.1f}"),
    Column("msps", "Msps", lambda r: f"{_per_s(r.window.samples, r) / 1e6:.3f}"),
    Column("mb_per_s", "MB/s", lambda r: f"{_per_s(r.window.nbytes, r) / 1e6:.2f}"),
    Column("power_dbfs", "dBFS", _power),
    Column("gaps", "gaps", lambda r: str(r.window.gaps)),
    Column("joined", "joined", lambda r: str(r.window.joined)),
    Column("latency_ms", "latency ms", _latency),
    Column("connected", "connected", lambda r: r.conn["connected"]),
    Column("reconnects", "reconnects", lambda r: r.conn["reconnects"]),
    Column("dropped", "dropped", lambda r: r.conn["dropped"]),
    Column("lost", "lost", lambda r: r.conn["lost"], producer_only=True),
    Column("count", None, lambda r: str(r.stream.total.blocks + r.stream.window.blocks), lambda p: str(p.total)),
    Column("last", None, _dash, lambda p: f"{p.last:.6g}"),
    Column("refused", "refused", lambda r: r.refused),
    # The tuning of the latest block, so that a retune shows.
    Column("center_freq_hz", "fc MHz", lambda r: _hz(r.stream.center_freq), tsv_option="tuning"),
    Column("sample_rate_hz", "rate Msps", lambda r: _hz(r.stream.sample_rate), tsv_option="tuning"),
    # On a striped endpoint only: stripes up of all, blocks that waited in the
    # reorder window for an earlier one, blocks that came after they were
    # given up as gaps (dropped), and the most blocks the window held at once.
    *(Column(name, name, lambda r, i=i: _stripe(r, i), option="stripes")
      for i, name in enumerate(("stripes", "reordered", "late", "held_max"))),
)

# The table shows the tuning columns in MHz and Msps rather than Hz.
TABLE_TEXT: dict[str, Callable[[Row], str]] = {
    "center_freq_hz": lambda r: _mega(r.stream.center_freq),
    "sample_rate_hz": lambda r: _mega(r.stream.sample_rate),
}

# The names the connection figures come in (a producer's have "lost" too).
CONNECTION_FIGURES = ("connected", "reconnects", "dropped", "lost")


def chosen(producer: bool, options: frozenset[str] = frozenset(), table: bool = False) -> tuple[Column, ...]:
    """The columns of one display, in order: the table has those with a
    heading; tab-separated output those of its options."""
    def shown(c: Column) -> bool:
        if c.producer_only and not producer:
            return False
        if c.option is not None and c.option not in options:
            return False
        if table:
            return c.head is not None
        return c.tsv_option is None or c.tsv_option in options
    return tuple(c for c in COLUMNS if shown(c))


def connection(conn: tuple[str, ...]) -> dict[str, str]:
    return dict(zip(CONNECTION_FIGURES, conn))


def tsv_fields(columns: tuple[Column, ...], row: Row) -> list[str]:
    return [c.value(row) for c in columns]


def table_fields(columns: tuple[Column, ...], row: Row) -> list[str]:
    return [TABLE_TEXT.get(c.name, c.value)(row) for c in columns]


def probe_fields(columns: tuple[Column, ...], row: ProbeRow) -> list[str]:
    return [c.probe(row) for c in columns]
