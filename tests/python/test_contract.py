"""What the Python roles promise on every transport, written once and run over
each (the `transport` fixture): exact round trips of every sample type and of
telemetry, headers, end of stream, timeouts and the interrupt, iteration,
Block accessors, connection state, and the same exception for the same wrong
input. What only some transports carry (the work queue, request/reply) is
declared in transports.py and selected there."""

from __future__ import annotations

import gc
import math
import signal
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import ExitStack, contextmanager
from typing import Iterator

import numpy as np
import pytest

import dplib
import vantrel
from blocks import (WIRE_TYPES, assert_block, assert_view_inside_message, expected_complex64,
                    make_samples)
from transports import REQUEST_REPLY, TRANSPORTS, WORK_QUEUE, FrameWriter, having
from vantrel.interrupt import interrupt as vi
from vantrel.wfm import StreamSink

FS, FC = 2.4e6, 433.92e6


def name_of(endpoint: str) -> str:
    """The stream an endpoint names: what follows the last "/" of nats://HOST:PORT/NAME and shm://NAME."""
    return endpoint.rsplit("/", 1)[1]


@contextmanager
def stream(endpoint: str, sample_type: str = "ci16", timeout_ms: int | None = 5000
           ) -> Iterator[tuple[vantrel.Publisher, vantrel.Subscriber]]:
    """A publisher, then a subscriber of its name: every transport delivers
    to that subscriber everything sent after its constructor returned."""
    with vantrel.Publisher(endpoint, sample_type) as pub, \
            vantrel.Subscriber(endpoint, timeout_ms=timeout_ms) as sub:
        yield pub, sub


def tlm_records(n: int, first_probe: int = 0) -> np.ndarray:
    records = np.zeros(n, dtype=vantrel.TLM_DTYPE)
    records["stamp"] = np.arange(n) + 10**12
    records["value"] = np.linspace(-1, 1, n, dtype=np.float32)
    records["probe"] = (np.arange(n) + first_probe) % 3
    return records


# ---- round trips --------------------------------------------------------------

@pytest.mark.parametrize("sample_type", WIRE_TYPES)
def test_every_sample_type_arrives_exactly_with_its_header(transport, stream_name, sample_type):
    first, second = make_samples(sample_type, 500), make_samples(sample_type, 77, seed=2)
    endpoint = transport.endpoint(stream_name)
    with stream(endpoint, sample_type) as (pub, sub):
        pub.set_timestamp_ns(1_700_000_000_000_000_042)
        before = time.time_ns()
        pub.send(first, FS, FC)
        pub.send(second, FS / 2, FC + 1)
        after = time.time_ns()
        pub.send_eos()
        a, b, eos = sub.recv(), sub.recv(), sub.recv()
    assert_block(a, sample_type, first, FS, FC)
    assert_block(b, sample_type, second, FS / 2, FC + 1)
    assert (a.seq, b.seq, eos.seq) == (0, 1, 2)
    # The armed timestamp is for one block; the next is stamped at its send.
    assert a.timestamp_ns == 1_700_000_000_000_000_042
    assert before <= b.timestamp_ns <= after
    assert (a.fragments, b.fragments) == (0, 0)
    assert_view_inside_message(a)
    assert (eos.kind, eos.sample_type, eos.samples, eos.num_samples) == ("eos", "", None, 0)
    assert a.stream == b.stream == eos.stream == name_of(endpoint)


def test_a_block_above_a_message_limit_arrives_exactly(transport, stream_name):
    samples = make_samples("cf32", 300_000)  # 2.4 MB: over a default NATS max payload of 1 MiB
    with stream(transport.endpoint(stream_name), "cf32") as (pub, sub):
        pub.send(samples, FS, FC)
        block = sub.recv()
    np.testing.assert_array_equal(block.samples, samples)
    assert (block.fragments > 1) == transport.kind.fragments
    assert_view_inside_message(block)


def test_telemetry_arrives_exactly(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    records = tlm_records(5)
    with vantrel.Publisher(endpoint, "tlm") as pub, \
            vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        pub.send(records, 10.0, 5.0)
        pub.send(records[:2], 10.0, 5.0)
        block, short = sub.recv(), sub.recv()
    assert (block.kind, block.sample_type, block.seq, short.seq) == ("telemetry", "tlm", 0, 1)
    assert (block.sample_rate, block.center_freq, block.num_samples) == (10.0, 5.0, 5)
    assert block.samples.dtype == vantrel.TLM_DTYPE and not block.samples.flags.writeable
    np.testing.assert_array_equal(block.samples, records)
    np.testing.assert_array_equal(short.samples, records[:2])
    assert block.mean_power == 0.0 and block.mean_power_dbfs == -np.inf
    assert block.stream == name_of(endpoint)
    with pytest.raises(TypeError, match="telemetry"):
        block.complex64()


def test_samples_and_telemetry_of_one_name_reach_one_subscriber(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    samples, records = make_samples("ci16", 64), tlm_records(3)
    with vantrel.Publisher(endpoint, "ci16") as pub, vantrel.Publisher(endpoint, "tlm") as tlm, \
            vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        tlm.send(records, 1.0, 0.0)
        pub.send(samples, FS, FC)
        pub.send_eos()
        got = {}
        for _ in range(3):  # the two publishers' blocks are not ordered among each other
            block = sub.recv()
            got[block.kind] = block
    assert set(got) == {"samples", "telemetry", "eos"}
    np.testing.assert_array_equal(got["samples"].samples, samples)
    np.testing.assert_array_equal(got["telemetry"].samples, records)


# Components that are whole multiples of 1/128 in [-1, 1): every wire type
# holds them exactly, so the conversion must give them back unchanged.
SINK_IQ = (np.array([-128, -127, -1, 0, 1, 64, 126, 127]) / 128.0).astype(np.float32)


@pytest.mark.parametrize("sample_type, dtype, scale", [
    ("ci8", np.int8, 2**7), ("ci16", np.int16, 2**15), ("ci32", np.int32, 2**31),
    ("cf32", np.complex64, None), ("cf64", np.complex128, None),
], ids=WIRE_TYPES)
def test_stream_sink_blocks_arrive_converted_exactly(transport, stream_name, sample_type, dtype, scale):
    endpoint = transport.endpoint(stream_name)
    iq = np.concatenate([SINK_IQ, SINK_IQ[::-1]]).view(np.complex64)
    with StreamSink(endpoint, sample_type) as sink, \
            vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        assert sink.send(iq, FS, FC) == 0
        assert sink.send(iq[:3], FS, FC) == 0
        sink.send_eos()
        block, short, eos = sub.recv(), sub.recv(), sub.recv()
    if scale is None:
        expected = iq.astype(dtype)
    else:
        expected = (iq.view(np.float32).astype(np.float64) * scale).astype(dtype).reshape(-1, 2)
    assert (block.sample_type, block.sample_rate, block.center_freq) == (sample_type, FS, FC)
    np.testing.assert_array_equal(block.samples, expected)
    np.testing.assert_array_equal(block.complex64(), iq)
    assert (short.num_samples, short.seq - block.seq) == (3, 1)
    assert (eos.kind, eos.seq - short.seq) == ("eos", 1)


SINK_CALLS = {
    # (what is done to the sink, the exception, or None for a status of DP_ERR_INVALID and nothing sent)
    "unsafe_cast": (lambda sink: sink.send(np.zeros(4, np.complex128), FS, FC), TypeError),
    "rate_not_a_number": (lambda sink: sink.send(np.zeros(4, np.complex64), "fast", FC), TypeError),
    "send_eos_keyword": (lambda sink: sink.send_eos(force=True), TypeError),
    "empty_block": (lambda sink: sink.send(np.zeros(0, np.complex64), FS, FC), None),
}


@pytest.mark.parametrize("call, error", SINK_CALLS.values(), ids=SINK_CALLS.keys())
def test_stream_sink_wrong_input_sends_nothing(transport, stream_name, call, error):
    endpoint = transport.endpoint(stream_name)
    with StreamSink(endpoint, "ci16") as sink, vantrel.Subscriber(endpoint, timeout_ms=200) as sub:
        if error is None:
            assert call(sink) == dplib.DP_ERR_INVALID
        else:
            with pytest.raises(error):
                call(sink)
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv()


@pytest.mark.parametrize("call", [
    lambda sink: sink.send(np.zeros(1, np.complex64), FS, FC), lambda sink: sink.send_eos(),
    lambda sink: sink.drain(10), lambda sink: sink.track_clipping(), lambda sink: sink.peak_dbfs,
], ids=["send", "send_eos", "drain", "track_clipping", "peak_dbfs"])
def test_a_closed_stream_sink_refuses_every_call(transport, stream_name, call):
    sink = StreamSink(transport.endpoint(stream_name))
    sink.close()
    with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
        call(sink)


def test_a_drained_stream_sink_refuses_sends(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with StreamSink(endpoint, "cf32") as sink, vantrel.Subscriber(endpoint, timeout_ms=2000) as sub:
        assert sink.send(np.ones(4, np.complex64), FS, FC) == 0
        sink.drain(2000)
        assert sink.send(np.ones(4, np.complex64), FS, FC) == dplib.DP_ERR_CLOSED
        with pytest.raises(OSError, match=rf"^wfm_stream_sink_send_eos failed \(rc={dplib.DP_ERR_CLOSED}\)$"):
            sink.send_eos()
        assert sub.recv().num_samples == 4
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=200)


@pytest.mark.parametrize("sample_type, code, dtype", [
    ("si8", 0x4253, np.int8), ("si16", 0x4953, np.int16), ("si32", 0x4C53, np.int32),
    ("sf32", 0x4653, np.float32), ("sf64", 0x4453, np.float64),
], ids=["si8", "si16", "si32", "sf32", "sf64"])
def test_frames_of_another_producer_keep_their_header(transport, stream_name, sample_type, code, dtype):
    endpoint = transport.endpoint(stream_name)
    values = np.arange(1, 9).astype(dtype)
    with FrameWriter(endpoint) as writer, vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        writer.send(code, dplib.DP_KIND_SAMPLES, 5, 77, 1e3, 9e6, len(values), values.tobytes())
        writer.send(code, dplib.DP_KIND_SAMPLES, 9, 78, 1e3, 9e6, 1, values[:1].tobytes())
        writer.send_eos()
        block, later = sub.recv(), sub.recv()
        assert [b.kind for b in sub] == []  # the end of stream ends the iteration at once
    assert (block.sample_type, block.seq, block.timestamp_ns, block.stream) == \
        (sample_type, 5, 77, name_of(endpoint))
    assert (block.sample_rate, block.center_freq, later.seq) == (1e3, 9e6, 9)
    assert block.samples.shape == (8,)
    np.testing.assert_array_equal(block.samples, values)
    scale = {"si8": 2.0**7, "si16": 2.0**15, "si32": 2.0**31}.get(sample_type, 1.0)
    np.testing.assert_array_equal(block.complex64(), (values / scale).astype(np.complex64))


BRIDGES = [pytest.param(src, dst, id=f"{src}-to-{dst}") for src in TRANSPORTS for dst in TRANSPORTS]


@pytest.mark.parametrize("src, dst", BRIDGES)
def test_forward_keeps_every_header_field_across_transports(transports, stream_name, src, dst):
    source = transports.get(src).endpoint(stream_name + "_in")
    target = transports.get(dst).endpoint(stream_name + "_out")
    samples, records = make_samples("cf64", 300), tlm_records(4)
    with ExitStack() as stack:
        pub = stack.enter_context(vantrel.Publisher(source, "cf64"))
        tlm = stack.enter_context(vantrel.Publisher(source, "tlm"))
        out_pub = stack.enter_context(vantrel.Publisher(target, "cf64"))
        out_tlm = stack.enter_context(vantrel.Publisher(target, "tlm"))
        sub = stack.enter_context(vantrel.Subscriber(source, timeout_ms=5000))
        far = stack.enter_context(vantrel.Subscriber(target, timeout_ms=5000))
        pub.send(samples[:10], FS, FC)          # seq 0, not forwarded: the far end sees a gap
        pub.set_timestamp_ns(123_456_789)
        pub.send(samples, FS, FC)
        tlm.send(records, 3.0, 4.0)
        received = [sub.recv(), sub.recv(), sub.recv()]
        block = next(b for b in received if b.kind == "samples" and b.seq == 1)
        telemetry = next(b for b in received if b.kind == "telemetry")
        out_pub.forward(block)
        out_tlm.forward(telemetry)
        pub.send_eos()
        eos = sub.recv()
        out_pub.forward(eos)
        copies = {b.kind: b for b in (far.recv(), far.recv(), far.recv())}
    copy = copies["samples"]
    assert (copy.seq, copy.timestamp_ns, copy.sample_rate, copy.center_freq, copy.sample_type) == \
        (1, 123_456_789, FS, FC, "cf64")
    assert block.stream == name_of(source)
    assert {b.stream for b in copies.values()} == {name_of(target)}  # the stream it came on, not its origin
    np.testing.assert_array_equal(copy.samples, samples)
    assert (copies["telemetry"].seq, copies["telemetry"].sample_rate) == (0, 3.0)
    np.testing.assert_array_equal(copies["telemetry"].samples, records)
    assert copies["eos"].seq == eos.seq == 2


# ---- joining and leaving ------------------------------------------------------

def test_a_subscriber_joins_at_the_next_block(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with vantrel.Publisher(endpoint, "ci16") as pub:
        pub.send(make_samples("ci16", 8), FS, 1.0)
        pub.flush()
        with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
            pub.send(make_samples("ci16", 8), FS, 2.0)
            block = sub.recv()
            assert (block.seq, block.center_freq) == (1, 2.0)
            with pytest.raises(vantrel.StreamTimeout):
                sub.recv(timeout_ms=200)


def test_a_subscriber_made_before_its_publisher_gets_its_first_block(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        with vantrel.Publisher(endpoint, "ci8") as pub:
            for i in range(3):
                pub.send(make_samples("ci8", 4, seed=i), FS, float(i))
            pub.send_eos()
            assert [(b.seq, b.center_freq) for b in sub] == [(0, 0.0), (1, 1.0), (2, 2.0)]


@pytest.mark.parametrize("transport", having("keeps_blocks_before_first_receive"), indirect=True)
def test_a_subscriber_keeps_what_a_publisher_that_has_gone_sent_before_its_first_receive(
        transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=2000) as sub:
        with vantrel.Publisher(endpoint, "ci16") as pub:
            pub.send(make_samples("ci16", 4), FS, FC)
            pub.send_eos()
            pub.drain(2000)
        assert [b.seq for b in sub] == [0]


def test_a_new_publisher_of_the_name_reaches_a_subscriber(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with vantrel.Publisher(endpoint, "ci16") as first, \
            vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        first.send(make_samples("ci16", 4), FS, 1.0)
        first.send_eos()
        assert [b.seq for b in sub] == [0]
        first.drain(2000)
        first.close()
        with vantrel.Publisher(endpoint, "ci16") as second:
            second.send(make_samples("ci16", 4), FS, 2.0)
            block = sub.recv()
            assert (block.seq, block.center_freq) == (0, 2.0)
            assert sub.reconnects == (1 if transport.kind.new_writer_is_reconnect else 0)


# ---- timeouts, the interrupt, iteration ------------------------------------------

@pytest.mark.parametrize("with_publisher", [False, True], ids=["no_publisher", "quiet_publisher"])
def test_a_receive_times_out_and_the_handle_stays_usable(transport, stream_name, with_publisher):
    endpoint = transport.endpoint(stream_name)
    with ExitStack() as stack:
        pub = stack.enter_context(vantrel.Publisher(endpoint, "cf32")) if with_publisher else None
        sub = stack.enter_context(vantrel.Subscriber(endpoint, timeout_ms=150))
        started = time.monotonic()
        with pytest.raises(vantrel.StreamTimeout) as caught:
            sub.recv()
        assert time.monotonic() - started >= 0.14
        assert isinstance(caught.value, TimeoutError) and caught.value.status == dplib.DP_ERR_TIMEOUT
        assert str(caught.value) == f"recv on {endpoint} failed: Timeout"
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=0)
        with pytest.raises(vantrel.StreamTimeout):
            next(iter(sub))
        if pub is None:
            pub = stack.enter_context(vantrel.Publisher(endpoint, "cf32"))
        pub.send(make_samples("cf32", 16), FS, FC)
        assert sub.recv(timeout_ms=5000).num_samples == 16


@pytest.mark.parametrize("with_publisher", [False, True], ids=["no_publisher", "quiet_publisher"])
def test_the_interrupt_stops_a_receive_until_resumed(transport, stream_name, with_publisher):
    endpoint = transport.endpoint(stream_name)
    with ExitStack() as stack:
        pub = stack.enter_context(vantrel.Publisher(endpoint, "ci16")) if with_publisher else None
        sub = stack.enter_context(vantrel.Subscriber(endpoint))
        timer = threading.Timer(0.2, vi.interrupt)
        timer.start()
        try:
            with pytest.raises(vantrel.StreamInterrupted) as caught:
                sub.recv()  # no limit: only the interrupt ends it
            assert isinstance(caught.value, InterruptedError)
            assert caught.value.status == dplib.DP_ERR_INTERRUPTED
            assert vi.interrupted()
            with pytest.raises(vantrel.StreamInterrupted):
                sub.recv(timeout_ms=1000)
        finally:
            timer.join()
            vi.resume()
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=50)
        if pub is not None:
            pub.send(make_samples("ci16", 3), FS, FC)
            assert sub.recv(timeout_ms=5000).num_samples == 3


CTRL_C_CHILD = textwrap.dedent("""
    import sys, time
    import vantrel
    sub = vantrel.Subscriber(sys.argv[1])
    print("ready", flush=True)
    try:
        sub.recv()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print("usable", sub.recv(timeout_ms=10000).num_samples, flush=True)
""")


def test_ctrl_c_ends_a_receive_without_limit_and_the_handle_stays_usable(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, endpoint],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # the child is now inside its receive
        sent_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line and line[0] == "interrupted", child.stderr.read()
        assert float(line[1]) - sent_at < 1.0  # within a slice, not at a timeout
        with vantrel.Publisher(endpoint, "ci16") as pub:
            pub.send(make_samples("ci16", 7), FS, FC)
            assert child.stdout.readline().split() == ["usable", "7"]
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()


def test_iteration_yields_every_kind_and_stops_after_end_of_stream(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with vantrel.Publisher(endpoint, "ci16") as pub, \
            vantrel.Subscriber(endpoint, timeout_ms=5000) as sub:
        for i in range(3):
            pub.send(make_samples("ci16", 4), FS, float(i))
        pub.send_eos()
        assert [(b.kind, b.center_freq) for b in sub] == [("samples", 0.0), ("samples", 1.0), ("samples", 2.0)]
        # The next stream of the name is iterated the same way.
        pub.send(make_samples("ci16", 4), FS, 9.0)
        pub.send_eos()
        assert [b.seq for b in sub] == [4]


# ---- Block accessors ---------------------------------------------------------

@pytest.mark.parametrize("sample_type, samples, power", [
    ("ci16", np.zeros((16, 2), np.int16), 0.0),
    ("ci16", np.full((16, 2), -(2**14), np.int16), 0.5),          # half scale on I and Q
    ("ci8", np.tile(np.array([[127, -128]], np.int8), (5, 1)), (127**2 + 128**2) / 2**14),
    ("cf32", np.full(8, 1 + 0j, np.complex64), 1.0),
    ("cf64", np.full(8, 3j, np.complex128), 9.0),
], ids=["zeros", "half_scale", "ci8_extremes", "cf32_unit", "cf64_above_full_scale"])
def test_block_power_and_dbfs(transport, stream_name, sample_type, samples, power):
    with stream(transport.endpoint(stream_name), sample_type) as (pub, sub):
        pub.send(samples, FS, FC)
        block = sub.recv()
    assert block.mean_power == pytest.approx(power, rel=1e-12)
    assert block.mean_power_dbfs == (pytest.approx(10 * math.log10(power), abs=1e-12) if power else -math.inf)
    np.testing.assert_array_equal(block.complex64(), expected_complex64(sample_type, samples))


def test_end_of_stream_block_and_ack_outside_a_work_queue(transport, stream_name):
    with stream(transport.endpoint(stream_name), "cf32") as (pub, sub):
        pub.send(make_samples("cf32", 2), FS, FC)
        pub.send_eos()
        block, eos = sub.recv(), sub.recv()
    with pytest.raises(vantrel.StreamError, match="Pull"):
        block.ack()
    assert (eos.kind, eos.sample_type, eos.samples, eos.fragments) == ("eos", "", None, 0)
    assert eos.mean_power == 0.0
    with pytest.raises(TypeError):
        eos.complex64()


def test_a_view_outlives_its_block_and_its_closed_subscriber(transport, stream_name):
    samples = make_samples("cf32", 1000)
    endpoint = transport.endpoint(stream_name)
    with vantrel.Publisher(endpoint, "cf32") as pub:
        sub = vantrel.Subscriber(endpoint, timeout_ms=5000)
        pub.send(samples, FS, FC)
        view = sub.recv().samples
        sub.close()
    gc.collect()
    np.testing.assert_array_equal(view, samples)


# ---- connection state ---------------------------------------------------------

def test_connection_state_of_publisher_and_subscriber(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    sub = vantrel.Subscriber(endpoint, timeout_ms=5000)
    assert (sub.connected, sub.reconnects, sub.dropped) == \
        (transport.kind.connected_without_writer, 0, 0)
    assert (sub.refused, sub.last_refusal) == (0, "")
    with vantrel.Publisher(endpoint, "ci16") as pub:
        pub.send(make_samples("ci16", 4), FS, FC)
        sub.recv()
        assert (pub.connected, pub.reconnects, pub.dropped) == (True, 0, 0)
        assert (sub.connected, sub.reconnects, sub.dropped) == (True, 0, 0)
        assert (sub.refused, sub.last_refusal) == (0, "")
        assert (pub.endpoint, sub.endpoint, pub.sample_type) == (endpoint, endpoint, "ci16")
        assert not pub.closed and not sub.closed
    sub.close()
    assert (pub.closed, sub.closed, pub.connected, sub.connected) == (True, True, False, False)
    with pytest.raises(RuntimeError, match="^Subscriber is closed$"):
        sub.reconnects


# ---- wrong input ---------------------------------------------------------------

# The same wrong input raises the same exception on every transport, and sends nothing.
BAD_SAMPLES = [
    ("cf32", np.zeros(8, np.float32), TypeError, "complex64"),
    ("cf32", np.zeros(8, np.complex128), TypeError, "complex64"),
    ("cf32", np.zeros(0, np.complex64), ValueError, "empty"),
    ("cf32", np.zeros((4, 2), np.complex64), ValueError, r"shape \(n,\)"),
    ("cf32", None, TypeError, "NoneType"),
    ("cf32", [1 + 1j, 2 + 2j], TypeError, "list"),
    ("cf32", np.zeros(8, ">c8"), TypeError, "complex64"),
    ("ci16", np.zeros(7, np.int16), ValueError, "even length"),
    ("ci16", np.zeros((4, 3), np.int16), ValueError, r"\(n, 2\)"),
    ("ci16", np.zeros((4, 2), np.float32), TypeError, "int16"),
    ("ci32", np.zeros((4, 2), np.int16), TypeError, "int32"),
    ("cf64", np.zeros(4, np.complex64), TypeError, "complex128"),
    ("tlm", np.zeros(4, np.uint8), TypeError, "TLM_DTYPE"),
    ("tlm", np.zeros(0, vantrel.TLM_DTYPE), ValueError, "empty"),
]


@pytest.mark.parametrize("sample_type, samples, error, text", BAD_SAMPLES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_SAMPLES)])
def test_wrong_samples_are_refused_and_nothing_is_sent(transport, stream_name, sample_type, samples,
                                                       error, text):
    with stream(transport.endpoint(stream_name), sample_type, timeout_ms=200) as (pub, sub):
        with pytest.raises(error, match=text):
            pub.send(samples, FS, FC)
        pub.flush()
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv()


WRONG_CALLS = {
    "sample_rate_not_a_number": (lambda pub, sub: pub.send(make_samples("ci16", 2), "fast", FC), TypeError),
    "negative_timestamp": (lambda pub, sub: pub.set_timestamp_ns(-1), OverflowError),
    "timestamp_not_an_int": (lambda pub, sub: pub.set_timestamp_ns("now"), TypeError),
    "forward_not_a_block": (lambda pub, sub: pub.forward(b"frame"), TypeError),
    "negative_recv_timeout": (lambda pub, sub: sub.recv(timeout_ms=-5), ValueError),
    "recv_timeout_not_an_int": (lambda pub, sub: sub.recv(timeout_ms="1"), TypeError),
    "unknown_keyword": (lambda pub, sub: sub.recv(wait=1), TypeError),
}


@pytest.mark.parametrize("call, error", WRONG_CALLS.values(), ids=WRONG_CALLS.keys())
def test_wrong_arguments_raise_the_same_exception(transport, stream_name, call, error):
    with stream(transport.endpoint(stream_name), "ci16", timeout_ms=200) as (pub, sub):
        with pytest.raises(error):
            call(pub, sub)
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv()  # nothing was sent, and the handles still work


@pytest.mark.parametrize("make, error, text", [
    (lambda ep: vantrel.Publisher(ep, "cf16"), ValueError, "invalid sample_type"),
    (lambda ep: vantrel.Publisher(ep, 3), TypeError, "str"),
    (lambda ep: vantrel.Subscriber(ep, timeout_ms=-5), ValueError, "timeout_ms"),
    (lambda ep: vantrel.Subscriber(ep, timeout_ms=1.5), TypeError, "timeout_ms"),
    (lambda ep: StreamSink(ep, "cf16"), ValueError, "invalid sample_type"),
], ids=["unknown_type", "type_not_str", "negative_timeout", "float_timeout", "sink_unknown_type"])
def test_wrong_constructor_arguments(transport, stream_name, make, error, text):
    with pytest.raises(error, match=text):
        make(transport.endpoint(stream_name))


CLOSED_CALLS = {
    "send": lambda pub, sub: pub.send(make_samples("ci16", 2), FS, FC),
    "send_wrong_samples": lambda pub, sub: pub.send(None, FS, FC),
    "send_eos": lambda pub, sub: pub.send_eos(),
    "flush": lambda pub, sub: pub.flush(),
    "drain": lambda pub, sub: pub.drain(),
    "set_timestamp_ns": lambda pub, sub: pub.set_timestamp_ns(1),
    "publisher_reconnects": lambda pub, sub: pub.reconnects,
    "recv": lambda pub, sub: sub.recv(),
    "next": lambda pub, sub: next(sub),
    "subscriber_dropped": lambda pub, sub: sub.dropped,
    "subscriber_refused": lambda pub, sub: sub.refused,
    "subscriber_last_refusal": lambda pub, sub: sub.last_refusal,
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_closed_handles_refuse_every_call(transport, stream_name, call):
    with stream(transport.endpoint(stream_name)) as (pub, sub):
        pass
    with pytest.raises(RuntimeError, match=r"^(Publisher|Subscriber) is closed$"):
        call(pub, sub)
    pub.close()  # closing again is harmless
    sub.close()


def test_a_drained_publisher_refuses_sends(transport, stream_name):
    with stream(transport.endpoint(stream_name), timeout_ms=2000) as (pub, sub):
        pub.send(make_samples("ci16", 4), FS, FC)
        pub.drain(2000)
        for send in (lambda: pub.send(make_samples("ci16", 4), FS, FC), pub.send_eos):
            with pytest.raises(vantrel.StreamError) as caught:
                send()
            assert caught.value.status == dplib.DP_ERR_CLOSED
        assert sub.recv().seq == 0  # what was sent before the drain arrives
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=200)


def test_a_call_while_another_thread_receives_is_busy(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    with stream(endpoint, "ci8", timeout_ms=5000) as (pub, sub):
        outcome: list[object] = []
        receiver = threading.Thread(target=lambda: outcome.append(sub.recv()))
        receiver.start()
        time.sleep(0.2)
        for call in (sub.close, sub.recv, lambda: next(sub)):
            with pytest.raises(RuntimeError, match="^Subscriber is busy$"):
                call()
        pub.send(make_samples("ci8", 4), FS, FC)
        receiver.join(5)
        assert isinstance(outcome[0], vantrel.Block) and outcome[0].num_samples == 4


# ---- roles beyond publish and subscribe ----------------------------------------

MISSING_ROLES = [pytest.param(name, role, id=f"{name}-{role}")
                 for name, kind in TRANSPORTS.items()
                 for role in sorted((WORK_QUEUE | REQUEST_REPLY) - kind.roles)]


@pytest.mark.parametrize("transport, role", MISSING_ROLES, indirect=["transport"])
def test_a_role_the_transport_does_not_carry_is_refused_at_create(transport, stream_name, role):
    endpoint = transport.endpoint(stream_name)
    args = (endpoint,) if role == "Pull" else (endpoint, "cf32")
    with pytest.raises(vantrel.StreamError) as caught:
        getattr(vantrel, role)(*args)
    assert caught.value.status == dplib.DP_ERR_INIT
    assert str(caught.value).startswith(f"opening {role} on {endpoint} failed: ")


@pytest.mark.parametrize("transport", having(WORK_QUEUE), indirect=True)
def test_work_queue_items_arrive_exactly_and_end_of_stream_is_passed_over(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    items = [make_samples("ci32", 50, seed) for seed in range(3)]
    with vantrel.Push(endpoint, "ci32") as push, vantrel.Pull(endpoint, timeout_ms=1000) as pull:
        for i, item in enumerate(items):
            push.send(item, FS, float(i))
        push.send_eos()
        got = []
        for block in pull:
            got.append(block)
            block.ack()
    assert [b.center_freq for b in got] == [0.0, 1.0, 2.0]
    for block, item in zip(got, items):
        assert_block(block, "ci32", item, FS, block.center_freq)


@pytest.mark.parametrize("transport", having(REQUEST_REPLY), indirect=True)
def test_request_and_reply_arrive_exactly(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    request, answer = make_samples("cf64", 128), make_samples("cf64", 8, seed=5)
    with vantrel.Replier(endpoint, "cf64", timeout_ms=5000) as rep, \
            vantrel.Requester(endpoint, "cf64") as req:
        def serve() -> None:
            rep.recv()
            rep.reply(answer, 3.0, 4.0)

        server = threading.Thread(target=serve)
        server.start()
        reply = req.request(request, FS, FC, timeout_ms=5000)
        server.join(10)
    assert_block(reply, "cf64", answer, 3.0, 4.0)
