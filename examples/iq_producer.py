"""iq_producer: stream a multi-tone test signal with noise as IQ blocks.

    python iq_producer.py nats://127.0.0.1:4222/radio1 --rate 4e6 --seconds 5

Blocks are converted to the wire type (ci16 by default) and published in
real time at the given sample rate; then the stream is ended properly:
end-of-stream, drain, close. Ctrl-C ends the stream early the same way.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from vantrel.wfm import StreamSink

# Tones as (offset from the centre in Hz, amplitude in full-scale units).
TONES = ((100e3, 0.30), (-250e3, 0.20), (1.2e6, 0.10))
NOISE_RMS = 0.01


def make_block(start_sample: int, n: int, rate_hz: float, rng: np.random.Generator) -> np.ndarray:
    t = (start_sample + np.arange(n)) / rate_hz
    block = np.zeros(n, dtype=np.complex128)
    for offset_hz, amplitude in TONES:
        block += amplitude * np.exp(2j * np.pi * offset_hz * t)
    block += NOISE_RMS * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)
    return block.astype(np.complex64)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("endpoint", help="nats://HOST:PORT/NAME")
    parser.add_argument("--type", default="ci16", help="wire sample type (cf32, cf64, ci32, ci16, ci8)")
    parser.add_argument("--rate", type=float, default=4e6, help="sample rate in Hz")
    parser.add_argument("--fc", type=float, default=100e6, help="centre frequency in Hz")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to stream")
    parser.add_argument("--block", type=int, default=262144, help="samples per block")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(1)
    blocks = max(1, int(args.seconds * args.rate / args.block))
    failed = 0
    sent = 0
    with StreamSink(args.endpoint, args.type) as sink:
        sink.track_clipping()
        started = time.monotonic()
        try:
            for i in range(blocks):
                iq = make_block(i * args.block, args.block, args.rate, rng)
                rc = sink.send(iq, args.rate, args.fc)
                if rc != 0:
                    failed += 1
                    print(f"iq_producer: block {i} not sent (status {rc})", file=sys.stderr)
                sent += 1
                # Pace to real time: block i+1 is due when its first sample would be.
                due = started + (i + 1) * args.block / args.rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except KeyboardInterrupt:
            print(f"\niq_producer: interrupted after {sent} blocks", file=sys.stderr)
        # End of stream first: a drain refuses sends once it is flushing.
        sink.send_eos()
        sink.drain(5000)
        print(f"iq_producer: sent {sent} blocks of {args.block} samples as {args.type}, "
              f"{failed} failed, peak {sink.peak_dbfs:.2f} dBFS, clipped {sink.clip_fraction:.2%}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
