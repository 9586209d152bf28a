"""Running the `vantrel` command in child processes for the tests: to
completion, or in the background with its stderr read line by line so that a
test can wait until a subscriber is in place (core NATS keeps nothing for
late subscribers)."""

from __future__ import annotations

import contextlib
import os
import pty
import queue
import select
import signal
import subprocess
import sys
import threading
import time

COMMAND = [sys.executable, "-m", "vantrel"]


def env() -> dict[str, str]:
    e = dict(os.environ)
    e["COLUMNS"] = "200"
    return e


def bridge_program() -> str:
    """The native vantrel-bridge of the build under test, beside the examples
    folder that DP_EXAMPLES_DIR names."""
    examples = os.environ.get("DP_EXAMPLES_DIR")
    assert examples, "DP_EXAMPLES_DIR must name the built examples folder"
    path = os.path.join(os.path.dirname(examples.rstrip("/")), "tools", "bridge", "vantrel-bridge")
    assert os.path.exists(path), f"vantrel-bridge is not built at {path}"
    return path


def vantrel(*args: str, timeout_s: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], capture_output=True, text=True, timeout=timeout_s,
                          stdin=subprocess.DEVNULL, env=env())


class Background:
    """A vantrel child process; `wait_for_stderr(text)` blocks until a line with text appears."""

    def __init__(self, *args: str, command: list[str] | None = None):
        """command: another program instead of vantrel (vantrel-bridge)."""
        self.args = args
        self.proc = subprocess.Popen([*(COMMAND if command is None else command), *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env())
        self._lines: queue.Queue[str | None] = queue.Queue()
        self.stderr_lines: list[str] = []
        self._stdout: list[str] = []
        self._threads = [threading.Thread(target=self._pump_err, daemon=True),
                         threading.Thread(target=self._pump_out, daemon=True)]
        for t in self._threads:
            t.start()

    def _pump_err(self) -> None:
        assert self.proc.stderr is not None
        for line in self.proc.stderr:
            self._lines.put(line)
        self._lines.put(None)

    def _pump_out(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self._stdout.append(line)

    def wait_for_stderr(self, text: str, timeout_s: float = 15) -> str:
        deadline = time.monotonic() + timeout_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} on stderr of vantrel {' '.join(self.args)}: "
                                     f"{''.join(self.stderr_lines)}")
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"vantrel {' '.join(self.args)} ended before {text!r}: "
                                     f"{''.join(self.stderr_lines)}")
            self.stderr_lines.append(line)
            if text in line:
                return line

    def interrupt(self) -> None:
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout_s: float = 30) -> tuple[int, str, str]:
        """Wait for the end; (exit status, stdout, stderr)."""
        try:
            rc = self.proc.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"vantrel {' '.join(self.args)} did not end within {timeout_s} s") from None
        for t in self._threads:
            t.join(timeout=5)
        while True:
            try:
                line = self._lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.stderr_lines.append(line)
        return rc, "".join(self._stdout), "".join(self.stderr_lines)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@contextlib.contextmanager
def on_a_terminal(*args: str, stderr: int = subprocess.DEVNULL):
    """A vantrel child whose stdout is a terminal: yields the process and a
    function that reads what it writes there, all of it since the start:
    until it ends, or with until= only until that text has appeared."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen([*COMMAND, *args], stdin=subprocess.DEVNULL, stdout=follower, stderr=stderr,
                            text=True, env=env())
    os.close(follower)
    seen = bytearray()
    try:
        yield proc, lambda until=None: read_terminal(leader, proc, seen, until)
    finally:
        os.close(leader)
        if proc.poll() is None:
            proc.kill()


def read_terminal(leader: int, proc: subprocess.Popen, seen: bytearray | None = None, until: str | None = None,
                  timeout_s: float = 20) -> str:
    """What a command wrote to the terminal whose leader end this is (added
    to `seen`, what was read before), until it ends, `until` appears, or
    timeout_s."""
    out = seen if seen is not None else bytearray()
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if until is not None and until.encode() in out:
            break
        if not select.select([leader], [], [], 0.5)[0]:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # EIO: the monitor has ended and closed the terminal
            break
        if not chunk:
            break
        out += chunk
    return out.decode(errors="replace")


def record_while(endpoint: str, out, produce, *record_args: str) -> tuple[int, str]:
    """`vantrel record ENDPOINT OUT` while `produce()` runs (once record
    subscribes); record's (exit status, stderr)."""
    rec = Background("record", endpoint, str(out), *record_args)
    try:
        rec.wait_for_stderr("recording")
        produce()
        rc, _, err = rec.finish()
    finally:
        rec.kill()
    return rc, err


def play_into_record(source, endpoint: str, out, play_args=(), record_args=()) -> str:
    """`vantrel play SOURCE ENDPOINT --fast` into `vantrel record`, both
    succeeding and the recording valid; record's stderr."""

    def play() -> None:
        r = vantrel("play", str(source), endpoint, "--fast", *play_args)
        assert r.returncode == 0, r.stderr

    rc, err = record_while(endpoint, out, play, *record_args)
    assert rc == 0, err
    validated(out)
    return err


def validated(path) -> "sigmf.SigMFFile":
    """Load the pair the tools wrote (path without its suffix) with the sigmf
    package, which checks the data file against the metadata, and validate it
    against the SigMF schema."""
    import warnings

    import sigmf

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)  # an undeclared extension would warn
        recording = sigmf.fromfile(f"{path}.sigmf-meta")
        recording.validate()
    return recording


# --------------------------------------------------------------------------
# Scripted streams: frames with chosen sequence numbers, rates and times,
# published raw with nats-py (blocks "lost" on purpose are simply not sent).
# --------------------------------------------------------------------------

WIRE_CODES = {"ci8": ("CI8", 0x4243, 2), "ci16": ("CI16", 0x4943, 4), "ci32": ("CI32", 0x4C43, 8),
              "cf32": ("CF32", 0x4643, 8), "cf64": ("CF64", 0x4443, 16)}


def frame_payload(seq: int, n: int, sample_type: str) -> bytes:
    """Samples derived from the sequence number, so data can be checked byte for byte."""
    import numpy as np

    values = (np.arange(2 * n) + 7 * seq) % 251 - 125
    dtype = {"ci8": np.int8, "ci16": np.int16, "ci32": np.int32, "cf32": np.float32, "cf64": np.float64}
    return values.astype(dtype[sample_type]).tobytes()


def publish_frames(url: str, name: str, frames: list[dict], eos: bool = True) -> bytes:
    """Publish each frame dict (seq, n, rate, fc, ts, type) and, if asked, an
    end-of-stream; returns the concatenated payloads in order."""
    import asyncio

    import dplib
    import nats

    sent = bytearray()

    async def scenario() -> None:
        nc = await nats.connect(url)
        for f in frames:
            suffix, code, _ = WIRE_CODES[f["type"]]
            payload = frame_payload(f["seq"], f["n"], f["type"])
            header = dplib.pack_header(code, dplib.DP_KIND_SAMPLES, 0, len(payload), f["seq"], f["ts"],
                                       f["rate"], f["fc"], f["n"])
            await nc.publish(f"iq.{name}.{suffix}", header + payload)
            sent.extend(payload)
        if eos:
            await nc.publish(f"iq.{name}.EOS", dplib.pack_header(0, dplib.DP_KIND_EOS, 0, 0, 0, 0, 0.0, 0.0, 0))
        await nc.flush()
        await nc.close()

    asyncio.run(scenario())
    return bytes(sent)
