"""The SoapySDR module driver=vantrel from the build tree, used by real
SoapySDR applications: SoapySDRUtil and a python3-soapysdr program under
Debian's Python, reading streams published through the library."""

from __future__ import annotations

import json
import signal
import subprocess
import threading

import numpy as np
import pytest

import soapyfixture as sf

SOAPY_SDR_OVERFLOW = -4
SOAPY_SDR_HAS_TIME = 1 << 2


def util(*args: str, timeout_s: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run(["SoapySDRUtil", *args], capture_output=True, text=True, timeout=timeout_s,
                          env=sf.soapy_env(), stdin=subprocess.DEVNULL)


def expected(fmt: str, first: int, n: int) -> np.ndarray:
    ci16 = sf.known_samples(first, n)
    if fmt == "CS16":
        return ci16
    if fmt == "CF32":
        return ci16.astype(np.float32) / 32768.0
    return (ci16 >> 8).astype(np.int8)


def check_reads(stream: sf.KnownStream, report: dict, samples: np.ndarray, fmt: str) -> int:
    """Every read's samples are the known ones its timestamp names, and each
    read follows the one before without a missing sample unless an overflow
    came between them. Returns the overflows seen."""
    at, expect_next, overflows, pending_gap = 0, None, 0, False
    for ret, flags, time_ns in report["reads"]:
        if ret == SOAPY_SDR_OVERFLOW:
            overflows += 1
            pending_gap = True
            continue
        if ret <= 0:
            continue
        assert flags & SOAPY_SDR_HAS_TIME
        first = round((time_ns - stream.t0_ns) * stream.rate / 1e9)
        assert abs(time_ns - stream.time_ns(first)) <= 1
        if expect_next is not None:
            if pending_gap:
                assert first > expect_next, "an overflow without lost samples"
            else:
                assert first == expect_next, f"samples {expect_next}..{first} lost without an overflow"
        np.testing.assert_array_equal(samples[at:at + ret], expected(fmt, first, ret))
        at += ret
        expect_next = first + ret
        pending_gap = False
    assert at == len(samples) == report["got"]
    return overflows


@pytest.mark.parametrize("scheme", ["nats", "shm"])
def test_soapysdrutil_probe_and_rate(scheme, transports, stream_name):
    sf.need_module()
    endpoint = transports.get(scheme).endpoint(stream_name)
    args = f"driver=vantrel,stream={endpoint}"
    with sf.KnownStream(endpoint, rate_hz=256e3):
        probe = util(f"--probe={args}")
        assert probe.returncode == 0, probe.stderr
        for line in ("driver=vantrel", "wire_type=CI16", "Channels: 1 Rx, 0 Tx", "Stream formats: CS16, CF32, CS8",
                     "Native format: CS16 [full-scale=32768]", "Sample rates: 0.256 MSps"):
            assert line in probe.stdout, probe.stdout
        refused = util(f"--args={args}", "--rate=1e6", "--direction=RX")
        assert "sample rate is 256000 Hz" in refused.stdout + refused.stderr
        # The rate test at the stream's own rate runs and prints its figures.
        proc = subprocess.Popen(["SoapySDRUtil", f"--args={args}", "--rate=256000", "--direction=RX"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=sf.soapy_env())
        seen = b""
        timer = threading.Timer(20, proc.kill)
        timer.start()
        try:
            while b"Msps\t" not in seen:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    break
                seen += chunk
        finally:
            timer.cancel()
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=10)
        figure = seen.split(b"Msps\t")[0].rsplit(b"\x08", 1)[-1]
        assert b"Msps\t" in seen, seen
        assert float(figure) == pytest.approx(0.256, rel=0.1)


def test_probe_without_producer_says_why(nats_server, stream_name):
    sf.need_module()
    probe = util(f"--probe=driver=vantrel,stream={nats_server.endpoint(stream_name)},timeout=0.3")
    assert "no block on" in probe.stdout + probe.stderr
    assert "is the producer running?" in probe.stdout + probe.stderr


# Two SoapySDR applications on one stream at once, each in its own format:
# each gets every sample from where it started, with the block timestamps.
@pytest.mark.parametrize("scheme,formats", [("nats", ("CS16", "CF32")), ("shm", ("CS16", "CS8"))])
def test_two_readers_sample_exact_with_timestamps(scheme, formats, transports, stream_name, tmp_path):
    sf.need_system_soapy()
    endpoint = transports.get(scheme).endpoint(stream_name)
    with sf.KnownStream(endpoint, rate_hz=256e3, fc_hz=433.92e6) as stream:
        # 777 does not divide the block: reads cross block boundaries.
        readers = [sf.Reader(f"driver=vantrel,stream={endpoint}", fmt, 150_000, tmp_path / f"{i}.raw",
                             "--read-elems", "777")
                   for i, fmt in enumerate(formats)]
        results = [r.result() for r in readers]
    for fmt, (report, samples) in zip(formats, results):
        assert report["rate"] == 256e3 and report["freq"] == 433.92e6
        assert report["formats"] == ["CS16", "CF32", "CS8"]
        assert check_reads(stream, report, samples, fmt) == 0


def test_lost_blocks_read_as_overflow(nats_server, stream_name, tmp_path):
    sf.need_system_soapy()
    endpoint = nats_server.endpoint(stream_name)
    # One block in 40 never sent: any 60 blocks read hold a loss.
    with sf.KnownStream(endpoint, skip=frozenset(range(40, 4000, 40))) as stream:
        report, samples = sf.Reader(f"driver=vantrel,stream={endpoint}", "CS16", 60 * 4096,
                                    tmp_path / "r.raw").result()
    assert check_reads(stream, report, samples, "CS16") >= 1


class ControlReplier:
    """A producer's control name answering tuning requests as given."""

    def __init__(self, endpoint: str, answer):
        import vantrel

        self.rep = vantrel.Replier(endpoint, "ci16", timeout_ms=200)
        self.answer = answer
        self.requests: list[dict] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        import vantrel

        while not self._stop.is_set():
            try:
                request = json.loads(self.rep.recv_bytes())
            except vantrel.StreamTimeout:
                continue
            self.requests.append(request)
            self.rep.reply_bytes(json.dumps(self.answer(request)).encode())

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self.rep.close()


@pytest.mark.parametrize("case,answer,want", [
    ("answered", lambda r: {"ok": True, "freq_hz": r["freq_hz"] + 1.0}, {"tuned": 145e6 + 1.0}),
    ("refused", lambda r: {"ok": False, "error": "above the tuner's range"},
     {"tune_error": "the producer refused: above the tuner's range"}),
    ("no control name", None, {"tune_error": "does not answer on its control name"}),
])
def test_tuning_goes_to_the_control_name(case, answer, want, nats_server, stream_name, tmp_path):
    sf.need_system_soapy()
    endpoint = nats_server.endpoint(stream_name)
    control = ControlReplier(f"{endpoint}.ctl", answer) if answer else None
    try:
        with sf.KnownStream(endpoint):
            report, _ = sf.Reader(f"driver=vantrel,stream={endpoint}", "CS16", 1000, tmp_path / "r.raw",
                                  "--tune", "145e6").result()
    finally:
        if control:
            control.close()
    key, text = next(iter(want.items()))
    if key == "tuned":
        assert report["tuned"] == text
        assert control.requests == [{"freq_hz": 145e6}]
    else:
        assert text in report["tune_error"], report


def test_shm_stream_without_control_is_refused_with_the_reason(transports, stream_name, tmp_path):
    sf.need_system_soapy()
    endpoint = transports.get("shm").endpoint(stream_name)
    with sf.KnownStream(endpoint):
        report, _ = sf.Reader(f"driver=vantrel,stream={endpoint}", "CS16", 1000, tmp_path / "r.raw",
                              "--tune", "145e6").result()
    assert "a shm:// stream needs control=nats://" in report["tune_error"]
