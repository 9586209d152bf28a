"""spectrum_peak.py: request/reply that finds the spectrum peak of a block.

    python spectrum_peak.py nats://127.0.0.1:4222/peak --tone 125e3

A Replier (here in a thread; any process serving the same name will do)
receives cf32 blocks, computes their spectrum, and replies with a one-sample
block: the peak bin's complex amplitude, with the peak's absolute frequency
as the reply's centre frequency. The Requester sends a test tone and prints
what came back.
"""

from __future__ import annotations

import argparse
import sys
import threading

import numpy as np

import vantrel


def peak_of(block: vantrel.Block) -> tuple[np.ndarray, float]:
    iq = block.complex64()
    spectrum = np.fft.fftshift(np.fft.fft(iq)) / len(iq)
    k = int(np.argmax(np.abs(spectrum)))
    offset_hz = (k - len(iq) // 2) * block.sample_rate / len(iq)
    return spectrum[k : k + 1].astype(np.complex64), block.center_freq + offset_hz


def serve(replier: vantrel.Replier, requests: int) -> None:
    for _ in range(requests):
        block = replier.recv()
        peak, freq_hz = peak_of(block)
        replier.reply(peak, block.sample_rate, freq_hz)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("endpoint", help="nats://HOST:PORT/NAME")
    parser.add_argument("--tone", type=float, default=125e3, help="test tone offset in Hz")
    parser.add_argument("--rate", type=float, default=1e6, help="sample rate in Hz")
    parser.add_argument("--fc", type=float, default=433.92e6, help="centre frequency in Hz")
    args = parser.parse_args(argv)

    n = 4096
    t = np.arange(n) / args.rate
    tone = (0.5 * np.exp(2j * np.pi * args.tone * t)).astype(np.complex64)
    try:
        replier = vantrel.Replier(args.endpoint, "cf32", timeout_ms=10_000)
        requester = vantrel.Requester(args.endpoint, "cf32")
    except vantrel.StreamError as error:
        print(f"spectrum_peak: {error}", file=sys.stderr)
        return 2
    with replier, requester:
        server = threading.Thread(target=serve, args=(replier, 1), daemon=True)
        server.start()
        reply = requester.request(tone, args.rate, args.fc, timeout_ms=10_000)
        server.join()
    samples = reply.samples
    amplitude = float(np.abs(samples[0])) if samples is not None else 0.0
    offset = reply.center_freq - args.fc
    print(f"spectrum peak at {reply.center_freq:.1f} Hz (offset {offset:+.1f} Hz), "
          f"amplitude {amplitude:.3f}")
    bin_hz = args.rate / n
    return 0 if abs(offset - args.tone) <= bin_hz else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
