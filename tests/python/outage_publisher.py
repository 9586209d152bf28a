"""A Python producer for the outage tests: publishes ci16 blocks at a steady
pace with vantrel.Publisher, goes on past sends that fail while the server is
away (Publisher.send raises StreamError; the block is lost and counted), and
prints its counts on stderr at the end."""

from __future__ import annotations

import sys
import time

import numpy as np

import vantrel

DP_ERR_SEND = -2


def main() -> int:
    endpoint, blocks, per_second = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    block = np.zeros((4096, 2), dtype=np.int16)
    failed = 0
    started = time.monotonic()
    with vantrel.Publisher(endpoint, "ci16") as pub:
        print("publishing", file=sys.stderr, flush=True)
        for i in range(blocks):
            delay = started + i / per_second - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            block[:, 0] = i % 32768
            try:
                pub.send(block, 1e6, 0.0)
            except vantrel.StreamError as error:
                if error.status != DP_ERR_SEND:
                    raise
                failed += 1
        pub.send_eos()
        pub.flush(5000)
        print(f"attempted={blocks} failed={failed} publisher.failed={pub.failed}", file=sys.stderr,
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
