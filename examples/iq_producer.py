"""iq_producer: stream a multi-tone test signal with noise as IQ blocks.

    python iq_producer.py nats://127.0.0.1:4222/radio1 --rate 4e6 --seconds 5

Blocks are converted to the wire type (ci16 by default) and published in
real time at the given sample rate; then the stream is ended properly:
end-of-stream, drain, close. Ctrl-C ends the stream early the same way.
"""

from __future__ import annotations

import argparse
import signal
import sys
import time

import numpy as np

from vantrel.wfm import StreamSink

# Tones as (offset from the centre in Hz, amplitude in full-scale units).
TONES = ((100e3, 0.30), (-250e3, 0.20), (1.2e6, 0.10))
NOISE_RMS = 0.01
# A producer that cannot send says so and stops instead of streaming into the void.
MAX_FAILED_SENDS = 3


class TestSignal:
    """Phase-continuous tones plus Gaussian noise, block after block.

    Each tone's first block is computed once; every later block is that block
    rotated by the tone's phase advance, which keeps generation far cheaper
    than the real-time budget even at several Msps.
    """

    def __init__(self, n: int, rate_hz: float, seed: int = 1):
        t = np.arange(n) / rate_hz
        self.first = [amplitude * np.exp(2j * np.pi * offset_hz * t) for offset_hz, amplitude in TONES]
        self.advance = [np.exp(2j * np.pi * offset_hz * n / rate_hz) for offset_hz, _ in TONES]
        self.rotation = [1.0 + 0j] * len(TONES)
        self.rng = np.random.default_rng(seed)
        self.n = n

    def next_block(self) -> np.ndarray:
        block = self.rng.standard_normal(2 * self.n, dtype=np.float32).view(np.complex64)
        block *= NOISE_RMS / np.sqrt(2)
        for k, first in enumerate(self.first):
            block += (first * self.rotation[k]).astype(np.complex64)
            self.rotation[k] *= self.advance[k]
        return block


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("endpoint", help="nats://HOST:PORT/NAME")
    parser.add_argument("--type", default="ci16", help="wire sample type (cf32, cf64, ci32, ci16, ci8)")
    parser.add_argument("--rate", type=float, default=4e6, help="sample rate in Hz")
    parser.add_argument("--fc", type=float, default=100e6, help="centre frequency in Hz")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to stream")
    parser.add_argument("--block", type=int, default=262144, help="samples per block")
    args = parser.parse_args(argv)

    # Ctrl-C must end the stream properly even when a launcher started us with
    # SIGINT ignored (as shells do for background jobs).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    test_signal = TestSignal(args.block, args.rate)
    blocks = max(1, int(args.seconds * args.rate / args.block))
    failed = 0
    sent = 0
    with StreamSink(args.endpoint, args.type) as sink:
        sink.track_clipping()
        started = time.monotonic()
        try:
            for i in range(blocks):
                iq = test_signal.next_block()
                rc = sink.send(iq, args.rate, args.fc)
                if rc == 0:
                    sent += 1
                else:
                    failed += 1
                    print(f"iq_producer: block {i} not sent (status {rc})", file=sys.stderr)
                    if failed >= MAX_FAILED_SENDS:
                        print("iq_producer: too many failed sends, stopping", file=sys.stderr)
                        break
                # Pace to real time: block i+1 is due when its first sample would be.
                due = started + (i + 1) * args.block / args.rate
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except KeyboardInterrupt:
            print(f"\niq_producer: interrupted after {sent} blocks", file=sys.stderr)
        # End of stream first: a drain refuses sends once it is flushing.
        try:
            sink.send_eos()
            sink.drain(5000)
        except OSError as error:
            print(f"iq_producer: ending the stream failed: {error}", file=sys.stderr)
            failed += 1
        print(f"iq_producer: sent {sent} blocks of {args.block} samples as {args.type}, "
              f"{failed} failed, peak {sink.peak_dbfs:.2f} dBFS, clipped {sink.clip_fraction:.2%}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
