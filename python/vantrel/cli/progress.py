"""Progress of record, play and gen on stderr: samples, MB, rate, gaps (or
blocks lost to failed sends), elapsed.

On a terminal a tqdm bar; otherwise nothing until the summary line the
command prints at the end (logs stay free of carriage-return noise)."""

from __future__ import annotations

import sys
import time

from tqdm import tqdm


class Progress:
    REFRESH_S = 0.5

    def __init__(self, prog: str, total_bytes: int | None = None, total_samples: int | None = None):
        self.total_samples = total_samples
        self._bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1000, desc=prog,
                         file=sys.stderr, disable=None, dynamic_ncols=True, leave=True,
                         bar_format="{desc}: {n_fmt}B {rate_fmt} {elapsed}{postfix}"
                         if total_bytes is None else None)
        self._shown_bytes = 0
        self._next = 0.0

    def update(self, samples: int, nbytes: int, gaps: int, lost: int | None = None) -> None:
        if self._bar.disable:
            return
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + self.REFRESH_S
        of = f"/{self.total_samples:,}" if self.total_samples else ""
        figures = f"{gaps} gaps" if lost is None else f"{lost} blocks lost"
        self._bar.set_postfix_str(f"{samples:,}{of} samples, {figures}", refresh=False)
        self._bar.update(nbytes - self._shown_bytes)
        self._shown_bytes = nbytes

    def idle(self) -> None:
        if not self._bar.disable:
            self._bar.refresh()

    def close(self) -> None:
        self._bar.close()
