"""vantrel monitor: live per-second figures of a stream."""

from __future__ import annotations

import argparse
import time
from typing import Any

from . import common, stats

NAME = "monitor"

EXAMPLE = """\
example:
  vantrel monitor nats://127.0.0.1:4222/radio1 --duration 60
  vantrel monitor nats://127.0.0.1:4222/radio1 > radio1.tsv

  On a terminal a table redrawn every second; otherwise one tab-separated
  line per second per sample type (and per telemetry probe, as tlm#ID) under
  a header line, and "total" lines at the end. gaps counts blocks missing by
  sequence number; joined counts blocks put together from fragments; latency
  is the receive time minus the frame's timestamp; refused counts frames
  and blocks the library refused (malformed, contradicting, incomplete),
  which are skipped. Connection figures show "—" where the library does not
  report them. On a striped endpoint (?stripes=N) four more columns follow:
  stripes (up/all), reordered (blocks that waited for an earlier one),
  late (blocks that came after they were given up as gaps, dropped) and
  held_max (the most blocks the reorder window held).
"""


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="show live figures of a stream", description=__doc__.split(":", 1)[1].strip(),
                       epilog=EXAMPLE + "\n" + common.EXIT_RULE, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("endpoint", type=common.endpoint, help="the stream (nats://HOST:PORT/NAME or shm://NAME)")
    p.add_argument("--duration", type=common.positive_number, metavar="S", help="stop after S seconds")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, args.endpoint)
    common.say(f"vantrel {NAME}", f"watching {common.redact(args.endpoint)}")
    figures = stats.StreamStats(f"vantrel {NAME}")
    display = stats.Display(f"vantrel monitor {common.redact(args.endpoint)}",
                            striped=common.striped(args.endpoint))
    ticker = stats.Ticker(figures, display)
    started = time.monotonic()

    def on_block(block: Any) -> bool:
        figures.take(block)
        return bool(block.kind == "eos")

    try:
        status, why = stats.follow(api, sub, ticker, f"vantrel {NAME}", on_block, args.duration)
    finally:
        with common.gate().held():
            conn = common.connection_state(sub)
            refused = common.refused_state(sub)
            stripes = common.stripe_state(sub)
            last_refusal = getattr(sub, "last_refusal", None) or ""
            sub.close()
    with common.gate().held():
        ticker.tick(conn, force=True, refused=refused, stripes=stripes)
        lost = figures.loss_text()
        display.summary(figures, time.monotonic() - started, conn, f"{why}, {lost}" if lost else why,
                        refused, last_refusal, stripes)
    return common.EXIT_FAILURE if status == common.EXIT_OK and figures.lost else status
