"""What docs/python.md promises of vantrel.wfm.StreamSink, read back by a
vantrel Subscriber on every transport: the conversion and header, fragments
on NATS and whole blocks (or -7) on shm://, and the statuses send returns."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import vantrel
from transports import SHM_TEST_BYTES
from vantrel.wfm import StreamSink

DP_ERR_INVALID, DP_ERR_TOO_LARGE, DP_ERR_CLOSED = -4, -7, -9

# (wire type, component sent, component received): rounding half away from
# zero, clipping, NaN, and the float types as given.
CONVERSIONS = [
    ("ci16", 1.5 / 32768, 2),
    ("ci16", -0.5 / 32768, -1),
    ("ci16", 1.0, 32767),
    ("ci16", float("nan"), -32768),
    ("ci8", 2.5 / 128, 3),
    ("ci8", -1.0, -128),
    ("ci32", float("nan"), 0),
    ("ci32", -1.5, -(2**31)),
    ("cf32", 0.1, np.float32(0.1)),
    ("cf64", 0.1, float(np.float32(0.1))),
]


def received_components(block: vantrel.Block) -> list:
    samples = block.samples
    if samples.dtype.kind == "c":
        return np.stack([samples.real, samples.imag], axis=-1).reshape(-1).tolist()
    return samples.reshape(-1).tolist()


@pytest.mark.parametrize("stype,x,expected", CONVERSIONS)
def test_conversion_and_header_as_a_subscriber_sees_them(transport, stream_name, stype, x, expected):
    endpoint = transport.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, StreamSink(endpoint, stype) as sink:
        before_ns = time.time_ns()
        assert sink.send(np.array([complex(x, 0.0), complex(0.0, x)], np.complex64), 2.4e6, 433.92e6) == 0
        block = sub.recv()
        after_ns = time.time_ns()
        assert block.sample_type == stype
        assert received_components(block) == [expected, 0, 0, expected]
        assert (block.sample_rate, block.center_freq, block.num_samples) == (2.4e6, 433.92e6, 2)
        assert before_ns <= block.timestamp_ns <= after_ns  # the clock at the send


def test_a_block_above_max_payload_arrives_joined_from_fragments(small_payload_server, stream_name):
    endpoint = small_payload_server.endpoint(stream_name)  # 4 KiB messages
    iq = (np.arange(4096) / 4096 - 0.5j).astype(np.complex64)  # 32 KiB of cf32
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, StreamSink(endpoint) as sink:
        assert sink.send(iq, 1e6, 0.0) == 0
        block = sub.recv()
        assert block.fragments > 1
        assert block.samples.tobytes() == iq.tobytes()


@pytest.mark.parametrize("transport", ["shm"], indirect=True)
def test_shm_carries_up_to_a_quarter_of_the_ring_whole(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    # The data ring is the object less its header and descriptors.
    quarter_samples = int(SHM_TEST_BYTES) // 4 // 2  # ci8: 2 bytes a sample
    fits = quarter_samples * 9 // 10
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, StreamSink(endpoint, "ci8") as sink:
        assert sink.send(np.zeros(quarter_samples, np.complex64), 1e6, 0.0) == DP_ERR_TOO_LARGE
        assert sink.send(np.zeros(fits, np.complex64), 1e6, 0.0) == 0
        block = sub.recv()
        assert (block.num_samples, block.fragments) == (fits, 0)


def test_send_statuses_and_errors(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.send(np.zeros(0, np.complex64), 1.0, 2.0) == DP_ERR_INVALID
        with pytest.raises(ValueError, match="fs must be a finite sample rate"):
            sink.send(np.zeros(1, np.complex64), 0.0, 2.0)
        with pytest.raises(ValueError, match="fc must be a finite centre frequency"):
            sink.send(np.zeros(1, np.complex64), 1.0, float("inf"))
        with pytest.raises(TypeError):
            sink.send(np.zeros(1, np.complex128), 1.0, 2.0)
        sink.drain(2000)
        assert sink.send(np.zeros(1, np.complex64), 1.0, 2.0) == DP_ERR_CLOSED
    with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
        sink.send(np.zeros(1, np.complex64), 1.0, 2.0)


def test_calls_from_another_thread_during_a_send_are_refused_as_busy(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    big = np.zeros(4_000_000, np.complex64)  # converted for tens of milliseconds
    sink = StreamSink(endpoint, "ci16")
    ended = []
    started = threading.Event()

    def sender() -> None:
        started.set()  # this thread keeps the interpreter until its send lets it go
        try:
            for _ in range(3):
                sink.send(big, 1.0, 2.0)  # its status does not matter here
        except RuntimeError as error:
            ended.append(str(error))

    thread = threading.Thread(target=sender)
    thread.start()
    refusals = {"StreamSink is busy": 0}
    try:
        started.wait(10)
        while True:
            try:
                sink.close()  # freed under a running send, this would crash
                break
            except RuntimeError as error:
                refusals[str(error)] += 1
    finally:
        thread.join(30)
    assert refusals["StreamSink is busy"] >= 1
    assert ended in ([], ["StreamSink is closed"])  # the sends went on until the close came between two
