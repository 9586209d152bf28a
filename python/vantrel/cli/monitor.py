"""vantrel monitor: live per-second figures of a stream."""

from __future__ import annotations

import argparse
import time
from typing import Any

from . import common, stats

NAME = "monitor"

EXAMPLE = f"""\
example:
  vantrel monitor nats://127.0.0.1:4222/radio1 --duration 60
  vantrel monitor nats://127.0.0.1:4222/radio1 > radio1.tsv
  vantrel monitor shm://radio1 --follow --duration 3600 --tuning > radio1.tsv

  On a terminal a table redrawn every second; otherwise one tab-separated
  line per second per sample type (and per telemetry probe, as tlm#ID) under
  a header line, and "total" lines at the end. gaps counts blocks missing by
  sequence number; joined counts blocks put together from fragments; latency
  is the receive time minus the frame's timestamp; refused counts frames
  and blocks the library refused (malformed, contradicting, incomplete),
  which are skipped. Connection figures show "—" where the library does not
  report them. The table also shows the latest block's centre frequency and
  sample rate (fc MHz, rate Msps), so that a retune shows; with --tuning the
  tab-separated lines end with them too (center_freq_hz, sample_rate_hz).
  Latency is left out ("—") for blocks stamped more than {stats.PLAUSIBLE_LATENCY_S:.0f} s away from
  this host's clock (a replayed recording keeps its old times). The total
  lines count their rates from the first block.
  On a striped endpoint (?stripes=N) four more columns follow, in the table
  and the tab-separated lines alike: stripes (up/all), reordered (blocks that
  waited for an earlier one), late (blocks that came after they were given
  up as gaps, dropped) and held_max (the most blocks the reorder window held).
"""


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="show live figures of a stream", description=__doc__.split(":", 1)[1].strip(),
                       epilog=common.epilog(EXAMPLE, stats.END_RULE),
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("endpoint", type=common.endpoint, help=f"the stream ({common.ENDPOINT_HELP})")
    stats.end_options(p, follow_by_default=False)
    p.add_argument("--tuning", action="store_true",
                   help="end each tab-separated line with center_freq_hz and sample_rate_hz")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, args.endpoint)
    common.say(f"vantrel {NAME}", f"watching {common.redact(args.endpoint)}")
    figures = stats.StreamStats(f"vantrel {NAME}")
    display = stats.Display(f"vantrel monitor {common.redact(args.endpoint)}",
                            options=frozenset({"tuning"} if args.tuning else ())
                            | frozenset({"stripes"} if common.striped(args.endpoint) else ()))
    ticker = stats.Ticker(figures, display)
    started = time.monotonic()

    def on_block(block: Any) -> bool:
        figures.take(block)
        return bool(block.kind == "eos" and not args.follow)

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
