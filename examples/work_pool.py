"""work_pool.py: a pool of worker processes sharing one JetStream work queue.

    python work_pool.py nats://127.0.0.1:4222/jobs --workers 4 --items 40

The main process puts --items blocks on the queue with Push; each worker
process pulls items, measures their power, acknowledges them, and reports how
many it handled once the queue stays empty. Every item is handled exactly
once, whichever worker takes it.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import sys

import numpy as np

import vantrel


def worker(endpoint: str, results: "mp.Queue[tuple[int, list[int]]]", index: int) -> None:
    done: list[int] = []
    with vantrel.Pull(endpoint, timeout_ms=1000) as pull:
        for block in pull:  # ends when the queue stays empty for a second
            _power = block.mean_power_dbfs
            done.append(int(block.center_freq))  # the item number travels as fc
            block.ack()
    results.put((index, done))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("endpoint", help="nats://HOST:PORT/NAME")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--items", type=int, default=40)
    args = parser.parse_args(argv)

    rng = np.random.default_rng(1)
    try:
        push = vantrel.Push(args.endpoint, "ci16")
    except vantrel.StreamError as error:
        print(f"work_pool: {error}", file=sys.stderr)
        return 2
    with push:
        for item in range(args.items):
            block = rng.integers(-2000, 2000, size=(4096, 2), dtype=np.int16)
            push.send(block, 1e6, float(item))
    print(f"work_pool: queued {args.items} items", file=sys.stderr)

    # Fresh interpreters rather than forks: a fork copies the client's threads' state.
    context = mp.get_context("spawn")
    results: "mp.Queue[tuple[int, list[int]]]" = context.Queue()
    procs = [context.Process(target=worker, args=(args.endpoint, results, i)) for i in range(args.workers)]
    for p in procs:
        p.start()
    handled: list[int] = []
    for _ in procs:
        index, done = results.get(timeout=120)
        print(f"worker {index}: {len(done)} items")
        handled.extend(done)
    for p in procs:
        p.join()
    ok = sorted(handled) == list(range(args.items))
    print(f"work_pool: {len(handled)} of {args.items} items processed by {args.workers} workers, "
          + ("each once" if ok else "NOT each once"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
