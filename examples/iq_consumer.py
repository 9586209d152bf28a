"""iq_consumer.py: receive an IQ stream in Python and report on it.

    python iq_consumer.py nats://127.0.0.1:4222/radio1 [--idle 30] [--ready-file F]

Prints a progress line every second (blocks, sample rate, MB/s, mean power,
sequence gaps, blocks joined from fragments) and a summary when the
producer's end-of-stream frame arrives. Counts only sample blocks of the type
the first one had (telemetry on the same name is passed over). Exits 0 only
if every block the producer sent arrived; Ctrl-C stops it cleanly (exit 130).
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import vantrel


@dataclass
class Counters:
    blocks: int = 0
    samples: int = 0
    bytes: int = 0
    power_sum: float = 0.0

    def add(self, block: vantrel.Block, nbytes: int) -> None:
        self.blocks += 1
        self.samples += block.num_samples
        self.bytes += nbytes
        self.power_sum += block.mean_power

    def dbfs(self) -> float:
        return 10 * math.log10(self.power_sum / self.blocks) if self.power_sum > 0 else -math.inf


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("endpoint", help="nats://HOST:PORT/NAME")
    parser.add_argument("--idle", type=float, default=30.0, help="give up after this many idle seconds")
    parser.add_argument("--ready-file", type=Path, help="created once the subscription is in place")
    args = parser.parse_args(argv)

    total, window = Counters(), Counters()
    gaps = joined = other = 0
    next_seq: int | None = None
    expected_type = ""
    try:
        sub = vantrel.Subscriber(args.endpoint, timeout_ms=200)
    except vantrel.StreamError as error:
        print(f"iq_consumer: {error}", file=sys.stderr)
        return 2
    with sub:
        print(f"iq_consumer: listening on {sub.endpoint}", flush=True)
        if args.ready_file:
            args.ready_file.touch()
        started = window_start = last_data = time.monotonic()
        try:
            while True:
                try:
                    block = sub.recv()
                except vantrel.StreamTimeout:
                    block = None
                now = time.monotonic()
                if block is not None and block.kind == "eos":
                    sent = block.seq  # the next sequence number: blocks the producer sent
                    lost = max(0, sent - total.blocks)
                    elapsed = max(now - started, 1e-9)
                    print(f"\nsummary: {total.blocks} of {sent} blocks received, {lost} lost, "
                          f"{gaps} gaps, {other} other frames passed over")
                    print(f"         {total.samples} samples, {total.bytes / 1e6:.2f} MB in "
                          f"{elapsed:.2f} s ({total.bytes / 1e6 / elapsed:.2f} MB/s), mean power "
                          f"{total.dbfs():.2f} dBFS, {joined} blocks joined from fragments")
                    failed = lost > 0 or gaps > 0
                    print("result: " + ("FAILED: blocks were lost" if failed else "OK"))
                    return 1 if failed else 0
                if block is not None:
                    if block.kind != "samples" or (expected_type and block.sample_type != expected_type):
                        other += 1
                    else:
                        expected_type = block.sample_type
                        if next_seq is not None and block.seq > next_seq:
                            gaps += block.seq - next_seq
                        next_seq = max(next_seq or 0, block.seq + 1)
                        samples = block.samples
                        nbytes = samples.nbytes if samples is not None else 0
                        total.add(block, nbytes)
                        window.add(block, nbytes)
                        joined += block.fragments > 0
                        last_data = now
                if now - window_start >= 1.0:
                    span = now - window_start
                    if total.blocks:
                        print(f"blocks {total.blocks:8d} | {window.samples / span / 1e6:9.3f} Msps | "
                              f"{window.bytes / span / 1e6:8.2f} MB/s | power {window.dbfs():7.2f} dBFS | "
                              f"gaps {gaps} | joined {joined}", flush=True)
                    window, window_start = Counters(), now
                if now - last_data > args.idle:
                    print(f"iq_consumer: no data for {args.idle:.0f} s, giving up", file=sys.stderr)
                    return 1
        except KeyboardInterrupt:
            print(f"\niq_consumer: interrupted after {total.blocks} blocks")
            return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
