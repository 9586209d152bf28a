"""What the SoapySDR tests share: where the built module and capture program
are, the reasons to skip on a machine without SoapySDR, a producer of
samples that carry their own index, and the SoapySDR reader under Debian's
Python."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import dplib
from transports import FrameWriter

SYSTEM_PYTHON = "/usr/bin/python3"
READER = str(Path(__file__).with_name("soapy_reader.py"))
SETUP_HINT = "run scripts/setup.sh"


def build_dir() -> Path:
    return Path(dplib.library_path()).resolve().parent


def module_dir() -> Path:
    return build_dir() / "soapy"


def need_module() -> None:
    if shutil.which("SoapySDRUtil") is None:
        pytest.skip(f"SoapySDR not installed: {SETUP_HINT}")
    if not (module_dir() / "libvantrelSupport.so").exists():
        pytest.skip(f"the driver=vantrel module is not built in {module_dir()} (SoapySDR missing at build time: "
                    f"{SETUP_HINT}, then scripts/build.sh)")


def need_system_soapy() -> None:
    need_module()
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import SoapySDR, numpy"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"python3-soapysdr not installed for {SYSTEM_PYTHON}: {SETUP_HINT}")


def soapy_env(**extra: str) -> dict[str, str]:
    env = dict(os.environ)
    env["SOAPY_SDR_PLUGIN_PATH"] = str(module_dir())
    env.update(extra)
    return env


# Sample i of a known stream, as ci16: I = i mod 2^15, Q = (i >> 15) mod 2^15,
# so every sample names its own index.
def known_samples(first: int, n: int) -> np.ndarray:
    i = np.arange(first, first + n, dtype=np.int64)
    return np.stack([i & 0x7FFF, (i >> 15) & 0x7FFF], axis=1).astype(np.int16)


def index_of(iq: np.ndarray) -> np.ndarray:
    """Indexes of ci16 samples made by known_samples (shape (n, 2))."""
    return iq[:, 0].astype(np.int64) + (iq[:, 1].astype(np.int64) << 15)


class KnownStream:
    """Publishes ci16 blocks of known samples, paced to the rate, in a thread;
    sample i is stamped t0 + i/rate. Sequence numbers in `skip` are left out
    (their samples never sent): the reader sees those as lost blocks."""

    def __init__(self, endpoint: str, rate_hz: float = 256e3, fc_hz: float = 100e6, block: int = 4096,
                 skip: frozenset[int] = frozenset()):
        self.endpoint, self.rate, self.fc, self.block, self.skip = endpoint, rate_hz, fc_hz, block, skip
        self.t0_ns = time.time_ns()
        self._stop = threading.Event()
        self._writer = FrameWriter(endpoint)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "KnownStream":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join(timeout=10)
        self._writer.close()

    def time_ns(self, index: int) -> int:
        return self.t0_ns + round(index * 1e9 / self.rate)

    def _run(self) -> None:
        started = time.monotonic()
        seq = 0
        while not self._stop.is_set():
            first = seq * self.block
            due = started + first / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if seq not in self.skip:
                payload = known_samples(first, self.block).tobytes()
                self._writer.send(dplib.DP_SAMPLE_CI16, dplib.DP_KIND_SAMPLES, seq, self.time_ns(first),
                                  self.rate, self.fc, self.block, payload)
            seq += 1


class Reader:
    """soapy_reader.py in the background; `result()` is its report and samples."""

    def __init__(self, args: str, fmt: str, count: int, out: Path, *extra: str):
        self.out = out
        self.fmt = fmt
        self.proc = subprocess.Popen([SYSTEM_PYTHON, READER, args, fmt, str(count), str(out), *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=soapy_env())

    def result(self, timeout_s: float = 60) -> tuple[dict, np.ndarray]:
        try:
            stdout, stderr = self.proc.communicate(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            stdout, stderr = self.proc.communicate()
            raise AssertionError(f"the SoapySDR reader did not finish: {stderr}") from None
        assert self.proc.returncode == 0, stderr
        dtype = {"CS16": np.int16, "CF32": np.float32, "CS8": np.int8}[self.fmt]
        return json.loads(stdout), np.fromfile(self.out, dtype=dtype).reshape(-1, 2)
