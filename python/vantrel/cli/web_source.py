"""The receiving side of `vantrel web`: one thread per source endpoint that
receives every block at the stream's rate, keeps each stream's per-second
figures (those of `vantrel monitor`) and state, and makes the waterfall rows
of the streams somebody watches: one row pipeline per stream, whatever the
number of viewers. A wildcard endpoint (nats://HOST/radio.*) carries several
streams, told apart by Block.stream.

Nothing here waits on a viewer: rows and status leave through the two
callbacks, which only hand them to the server's loop.
"""

from __future__ import annotations

import math
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

from . import common, stats
from .web_rows import RowMaker, Settings

RECV_SLICE_MS = 200   # a receive waits at most this long, so that a stop is seen
IDLE_S = 2.0          # a stream without a block for this long is shown idle
# A wildcard subscriber's end-of-stream does not say whose it is: the
# streams that send nothing for this long after it are the ones that ended.
END_CONFIRM_S = 0.5


def is_wildcard(endpoint: str) -> bool:
    """An endpoint whose stream name holds a `*` or `>` token."""
    if endpoint.startswith("shm://"):
        return False
    name = common.without_options(endpoint).partition("://")[2].partition("/")[2]
    return any(token in ("*", ">") for token in name.split("."))


@dataclass
class StreamState:
    """One stream's figures and state; the receive thread alone writes it."""

    name: str
    figures: stats.TypeStats = field(default_factory=stats.TypeStats)
    sample_type: str = ""
    rate_hz: float = 0.0
    center_hz: float = 0.0
    state: str = "waiting"      # waiting, live, idle, ended
    restarts: int = 0           # times its sequence started over (a producer restart)
    ends: int = 0               # end-of-stream blocks seen
    last_block_s: float = 0.0   # monotonic time of its latest block
    end_seen_s: float | None = None  # a wildcard end-of-stream came then, maybe this stream's
    rows: RowMaker | None = None
    settings: Settings = field(default_factory=Settings)

    def take(self, block: Any, now_s: float) -> None:
        last = self.figures.last_seq
        restarted = last is not None and block.seq <= last   # a new producer counts from 0: not a gap
        if restarted:
            self.restarts += 1
            self.figures.last_seq = None
        if self.rows is not None and last is not None and (restarted or block.seq > last + 1):
            self.rows.gap()
        self.figures.take(block, time.time_ns(), time.monotonic())
        self.sample_type = block.sample_type
        self.rate_hz = float(block.sample_rate)
        self.center_hz = float(block.center_freq)
        self.state = "live"
        self.last_block_s = now_s
        self.end_seen_s = None

    def ended(self) -> None:
        self.ends += 1
        self.state = "ended"

    def report(self, seconds: float, now_s: float) -> dict[str, Any]:
        if self.end_seen_s is not None and now_s - self.end_seen_s >= END_CONFIRM_S:
            self.end_seen_s = None
            self.ended()
        if self.state == "live" and now_s - self.last_block_s > IDLE_S:
            self.state = "idle"
        window = self.figures.roll()
        figures = {k: (None if isinstance(v, float) and not math.isfinite(v) else v)
                   for k, v in stats.per_second(self.sample_type, window, seconds).items()}
        return {"name": self.name, "state": self.state, "sample_type": self.sample_type,
                "rate_hz": self.rate_hz, "center_hz": self.center_hz, "restarts": self.restarts,
                "ends": self.ends, "gaps_total": self.figures.total.gaps,
                "blocks_total": self.figures.total.blocks, "figures": figures,
                "rows": self.rows.rows if self.rows else 0, "settings": self.settings.as_dict()}


RowsCallback = Callable[[str, list[bytes]], None]
StatusCallback = Callable[[dict[str, Any]], None]


class Source:
    """Receives from one endpoint in a thread of its own.

    Shared with the server's loop thread: `watched` (the loop replaces the
    whole frozenset; this thread only reads it) and the settings requests
    (under `_lock`). Everything else belongs to the receive thread."""

    def __init__(self, api: Any, sub: Any, endpoint: str, rows_per_s: float, prog: str,
                 on_rows: RowsCallback, on_status: StatusCallback):
        self.api = api
        self.sub = sub
        self.shown_endpoint = common.redact(endpoint)
        self.wildcard = is_wildcard(endpoint)
        self.rows_per_s = rows_per_s
        self.prog = prog
        self.on_rows = on_rows
        self.on_status = on_status
        self.watched: frozenset[str] = frozenset()
        self.invalid = common.Invalid(prog)
        self.failure = ""
        self.streams: dict[str, StreamState] = {}
        self._lock = threading.Lock()
        self._requests: dict[str, Settings] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="vantrel-web-receive", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self, timeout_s: float = 5.0) -> None:
        self._stop.set()
        self._thread.join(timeout_s)

    def request_settings(self, name: str, settings: Settings) -> None:
        """From the loop thread: the stream's row settings, for every viewer."""
        with self._lock:
            self._requests[name] = settings

    def _apply_requests(self) -> None:
        with self._lock:
            requests, self._requests = self._requests, {}
        for name, settings in requests.items():
            state = self.streams.get(name)
            if state is not None and settings != state.settings:
                state.settings = settings
                if state.rows is not None:
                    state.rows.apply(settings)

    def _stream(self, name: str) -> StreamState:
        state = self.streams.get(name)
        if state is None:
            state = self.streams[name] = StreamState(name)
        return state

    def _on_block(self, block: Any, now_s: float) -> None:
        if block.kind == "eos":
            if not self.wildcard:
                self._stream(block.stream).ended()
            for state in self.streams.values() if self.wildcard else ():
                if state.end_seen_s is None and state.state != "ended":
                    state.end_seen_s = now_s   # ended, unless a block comes soon
            return
        if block.kind != "samples":
            return
        state = self._stream(block.stream)
        state.take(block, now_s)
        watched = state.name in self.watched
        if watched and state.rows is None:
            state.rows = RowMaker(state.settings, self.rows_per_s)
        elif not watched:
            state.rows = None
        if state.rows is not None and block.samples is not None:
            rows = state.rows.take(block.samples, block.sample_type, state.rate_hz, state.center_hz,
                                   block.timestamp_ns)
            if rows:
                self.on_rows(state.name, rows)

    def status(self, seconds: float, now_s: float) -> dict[str, Any]:
        connected, reconnects, dropped = common.connection_state(self.sub)
        return {"type": "status", "source": self.shown_endpoint, "wildcard": self.wildcard,
                "connected": connected, "reconnects": reconnects, "dropped": dropped,
                "refused": common.refused_state(self.sub), "invalid": self.invalid.count,
                "failure": self.failure,
                "streams": [s.report(seconds, now_s) for s in self.streams.values()]}

    def _run(self) -> None:
        last_report = time.monotonic()
        try:
            while not self._stop.is_set():
                self._apply_requests()
                block = common.receive(self.api, self.sub, RECV_SLICE_MS, self.prog, self.invalid.take)
                now = time.monotonic()
                if block is not None:
                    self._on_block(block, now)
                    del block  # its message goes back before the next wait
                if now - last_report >= 1.0:
                    self.on_status(self.status(now - last_report, now))
                    last_report = now
        except Exception as error:  # a stream failure, or anything else: the page must say it
            kind = "the stream failed" if isinstance(error, self.api.StreamError) else "receiving failed"
            self.failure = f"{kind}: {error}"
            common.say(self.prog, self.failure)
            self.on_status(self.status(max(time.monotonic() - last_report, 1e-3), time.monotonic()))
        finally:
            self.sub.close()
