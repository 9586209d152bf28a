"""vantrel.wfm.StreamSink against a real nats-server: frames are read back by a
nats-py subscriber and decoded from the wire."""

from __future__ import annotations

import asyncio
import math
import queue
import re
import struct
import threading
from dataclasses import dataclass

import nats
import numpy as np
import pytest

from vantrel.wfm import StreamSink

HEADER = struct.Struct("<8s4sHHHHIQQddQ")
assert HEADER.size == 64

WIRE = {  # sample type -> (code, subject suffix, component dtype)
    "cf32": (0x4643, "CF32", np.float32),
    "cf64": (0x4443, "CF64", np.float64),
    "ci32": (0x4C43, "CI32", np.int32),
    "ci16": (0x4943, "CI16", np.int16),
    "ci8": (0x4243, "CI8", np.int8),
}
CHOICES = "cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, i8"


@dataclass
class Frame:
    subject: str
    sample_type: int
    kind: int
    version: int
    flags: int
    payload_len: int
    seq: int
    timestamp_ns: int
    sample_rate: float
    center_freq: float
    num_samples: int
    payload: bytes

    def components(self, dtype) -> np.ndarray:
        return np.frombuffer(self.payload, dtype=dtype)


def decode(subject: str, data: bytes) -> Frame:
    (magic, host_rep, sample_type, kind, version, flags, payload_len, seq, ts, fs, fc,
     num_samples) = HEADER.unpack_from(data)
    assert magic == b"DPSTREAM" and host_rep == b"EEEI"
    assert flags == 0, "these tests send blocks that fit in one message"
    return Frame(subject, sample_type, kind, version, flags, payload_len, seq, ts, fs, fc,
                 num_samples, data[64:])


class FrameTap:
    """A nats-py subscriber on its own event-loop thread, so tests stay synchronous."""

    def __init__(self, url: str, subject: str):
        self._frames: queue.Queue[Frame] = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._call(self._start(url, subject))

    def _call(self, coro, timeout_s: float = 10.0):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout_s)

    async def _start(self, url: str, subject: str) -> None:
        self._nc = await nats.connect(url, allow_reconnect=False)

        async def on_message(msg):
            self._frames.put(decode(msg.subject, msg.data))

        await self._nc.subscribe(subject, cb=on_message)
        await self._nc.flush()

    def next(self, timeout_s: float = 5.0) -> Frame:
        return self._frames.get(timeout=timeout_s)

    def assert_quiet(self, wait_s: float = 0.2) -> None:
        with pytest.raises(queue.Empty):
            self._frames.get(timeout=wait_s)

    def close(self) -> None:
        self._call(self._nc.close())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)


@pytest.fixture
def endpoint(nats_server, stream_name):
    return nats_server.endpoint(stream_name)


@pytest.fixture
def tap(nats_server, stream_name):
    t = FrameTap(nats_server.url, f"iq.{stream_name}.>")
    yield t
    t.close()


def block(*pairs) -> np.ndarray:
    """complex64 samples from (I, Q) pairs, each component rounded to float32 once."""
    flat = np.array([c for pair in pairs for c in pair], dtype=np.float32)
    return flat.view(np.complex64)


# ---- conversion: exact integers and clip counts on the wire ---------------

CONVERSION_CASES = [
    # (sample type, component, integer on the wire, clipped)
    ("ci16", 1.0, 32767, True),
    ("ci16", -1.0, -32768, False),
    ("ci16", 0.999969482421875, 32767, False),
    ("ci16", 0.99998, 32767, True),
    ("ci16", 1.5 / 32768, 2, False),
    ("ci16", -0.5 / 32768, -1, False),
    ("ci16", -3.0, -32768, True),
    ("ci16", float("nan"), -32768, False),
    ("ci8", 127 / 128, 127, False),
    ("ci8", 1.0, 127, True),
    ("ci8", 0.5, 64, False),
    ("ci8", 2.5 / 128, 3, False),
    ("ci8", -1.0, -128, False),
    ("ci32", 1.0, 2147483647, True),
    ("ci32", -1.0, -2147483648, False),
    ("ci32", -1.5, -2147483648, True),
    ("ci32", 0.5, 1073741824, False),
    ("ci32", 2.0**-32, 1, False),
    ("ci32", float("nan"), 0, False),
]


@pytest.mark.parametrize("stype,x,expected,clipped", CONVERSION_CASES)
def test_conversion_on_the_wire(endpoint, tap, stype, x, expected, clipped):
    code, suffix, dtype = WIRE[stype]
    with StreamSink(endpoint, stype) as sink:
        sink.track_clipping()
        # The case as I of one sample and as Q of the next.
        assert sink.send(block((x, 0.0), (0.0, x)), 1e6, 2e6) == 0
        frame = tap.next()
        assert frame.subject.endswith("." + suffix)
        assert frame.sample_type == code
        assert frame.components(dtype).tolist() == [expected, 0, 0, expected]
        assert sink.clip_fraction == pytest.approx(0.5 if clipped else 0.0)


def test_header_fields_and_sequence(endpoint, tap):
    with StreamSink(endpoint, "ci16") as sink:
        for i in range(3):
            assert sink.send(np.zeros(5 + i, dtype=np.complex64), 48000.0 + i, 101.5e6) == 0
        frames = [tap.next() for _ in range(3)]
    for i, f in enumerate(frames):
        assert (f.kind, f.version, f.num_samples, f.payload_len) == (0, 2, 5 + i, 4 * (5 + i))
        assert (f.sample_rate, f.center_freq) == (48000.0 + i, 101.5e6)
    assert [f.seq for f in frames] == [frames[0].seq + k for k in range(3)]


def test_cf32_block_reaches_the_wire_byte_for_byte(endpoint, tap):
    rng = np.random.default_rng(1)
    iq = (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)).astype(np.complex64)
    iq[3] = complex(float("nan"), float("inf"))  # no metering, no conversion: bits pass as they are
    with StreamSink(endpoint) as sink:  # cf32 is the default
        assert sink.send(iq, 1.0, 2.0) == 0
        assert tap.next().payload == iq.tobytes()
        assert sink.peak_dbfs == -math.inf


def test_cf64_widens_each_component(endpoint, tap):
    iq = block((0.1, -0.2), (3.5, 1e-30))
    with StreamSink(endpoint, "cf64") as sink:
        assert sink.send(iq, 1.0, 2.0) == 0
        wire = tap.next().components(np.float64)
    assert wire.tolist() == iq.view(np.float32).astype(np.float64).tolist()


@pytest.mark.parametrize("shape", [(2, 3), (3, 2, 2), ()])
def test_multidimensional_array_is_sent_flattened(endpoint, tap, shape):
    iq = (np.arange(int(np.prod(shape)), dtype=np.float32) / 100).astype(np.complex64)
    iq = iq.reshape(shape)
    with StreamSink(endpoint) as sink:
        assert sink.send(iq, 1.0, 2.0) == 0
        frame = tap.next()
    assert frame.num_samples == iq.size
    assert frame.payload == iq.tobytes(order="C")


def test_non_contiguous_and_misaligned_inputs_are_copied_correctly(endpoint, tap):
    base = (np.arange(20) / 40 - 0.25j).astype(np.complex64)
    strided = base[::2]
    raw = bytearray(1) + bytearray(base.tobytes())
    misaligned = np.frombuffer(raw, dtype=np.complex64, offset=1)
    assert not misaligned.flags.aligned
    with StreamSink(endpoint, "ci32") as sink:
        for iq in (strided, misaligned):
            assert sink.send(iq, 1.0, 2.0) == 0
            got = tap.next().components(np.int32)
            components = np.ascontiguousarray(iq).view(np.float32).astype(np.float64)
            expected = np.round(components * 2**31)
            expected = np.clip(expected, -(2**31), 2**31 - 1).astype(np.int32)
            assert got.tolist() == expected.tolist()


def test_lists_and_real_arrays_are_accepted_when_the_cast_is_safe(endpoint, tap):
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.send([0.5, 0.25j], 1.0, 2.0) == 0
        assert tap.next().components(np.int16).tolist() == [16384, 0, 0, 8192]
        assert sink.send(np.array([0.5], dtype=np.float32), 1.0, 2.0) == 0
        assert tap.next().components(np.int16).tolist() == [16384, 0]


@pytest.mark.parametrize("dtype", [np.complex128, np.float64])
def test_numpy_refuses_unsafe_casts(endpoint, tap, dtype):
    with StreamSink(endpoint) as sink:
        with pytest.raises(TypeError):
            sink.send(np.zeros(4, dtype=dtype), 1.0, 2.0)
        tap.assert_quiet()


def test_empty_block_is_refused_by_the_publisher(endpoint, tap):
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.send(np.zeros(0, dtype=np.complex64), 1.0, 2.0) == -4
        assert sink.peak_dbfs == -math.inf and sink.clip_fraction == 0.0
        tap.assert_quiet()


def test_send_arguments_by_keyword(endpoint, tap):
    with StreamSink(endpoint=endpoint, sample_type="ci8") as sink:
        assert sink.send(fc=7.0, fs=3.0, iq=block((0.5, -0.5))) == 0
        frame = tap.next()
    assert (frame.sample_rate, frame.center_freq) == (3.0, 7.0)
    assert frame.components(np.int8).tolist() == [64, -64]


# ---- meters ---------------------------------------------------------------

def test_meters_of_a_new_sink(endpoint):
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.peak_dbfs == -math.inf
        assert sink.clip_fraction == 0.0
        assert sink.clipped is False


@pytest.mark.parametrize("stype", ["cf32", "cf64"])
def test_float_sinks_never_meter(endpoint, stype):
    with StreamSink(endpoint, stype) as sink:
        sink.track_clipping()
        assert sink.send(block((3.0, -5.0)), 1.0, 2.0) == 0
        assert sink.peak_dbfs == -math.inf
        assert sink.clip_fraction == 0.0
        assert sink.clipped is False


def test_peak_dbfs_of_a_half_scale_block(endpoint):
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.send(block((0.25, -0.5), (0.1, 0.0)), 1.0, 2.0) == 0
        assert sink.peak_dbfs == pytest.approx(20 * math.log10(0.5))
        assert sink.peak_dbfs == pytest.approx(-6.0206, abs=1e-4)


@pytest.mark.parametrize("stype", ["ci32", "ci16", "ci8"])
def test_clipped_means_a_peak_above_full_scale(endpoint, stype):
    with StreamSink(endpoint, stype) as sink:
        assert sink.send(block((1.0, -1.0)), 1.0, 2.0) == 0
        assert sink.clipped is False  # exactly full scale
        assert sink.peak_dbfs == 0.0
        assert sink.send(block((0.0, -1.0000001)), 1.0, 2.0) == 0
        assert sink.clipped is True  # tracking was never on: clipped is the peak's
        assert sink.clip_fraction == 0.0


def test_clip_fraction_counts_only_while_tracking(endpoint):
    loud = np.full(10, 2.0 + 2.0j, dtype=np.complex64)
    with StreamSink(endpoint, "ci16") as sink:
        assert sink.send(loud, 1.0, 2.0) == 0
        assert sink.clip_fraction == 0.0
        assert sink.peak_dbfs == pytest.approx(20 * math.log10(2.0))
        sink.track_clipping()  # no argument: on
        assert sink.send(loud, 1.0, 2.0) == 0
        assert sink.clip_fraction == 0.5  # 20 of 40 components
        sink.track_clipping(0)
        assert sink.send(loud, 1.0, 2.0) == 0
        assert sink.clip_fraction == pytest.approx(20 / 60)
        sink.track_clipping(on=1)
        assert sink.send(np.zeros(20, dtype=np.complex64), 1.0, 2.0) == 0
        assert sink.clip_fraction == pytest.approx(20 / 100)


# ---- failures -------------------------------------------------------------

@pytest.mark.parametrize("name", ["CF32", "cf16", "", "ci16 ", "complex64"])
def test_unknown_sample_type_is_a_value_error(endpoint, name):
    with pytest.raises(ValueError) as err:
        StreamSink(endpoint, name)
    assert str(err.value) == f"invalid sample_type '{name}' (choices: {CHOICES})"


@pytest.mark.parametrize("name", ["f32", "f64", "i32", "i16", "i8"])
def test_real_valued_sample_types_cannot_be_opened(endpoint, name):
    with pytest.raises(RuntimeError) as err:
        StreamSink(endpoint, name)
    assert str(err.value) == "wfm_stream_sink_open failed"


@pytest.mark.parametrize("bad_endpoint", ["", "http://127.0.0.1:4222/x", "nats://127.0.0.1:1/x"])
def test_refused_endpoint_or_no_server(bad_endpoint):
    with pytest.raises(RuntimeError) as err:
        StreamSink(bad_endpoint)
    assert str(err.value) == "wfm_stream_sink_open failed"


@pytest.mark.parametrize("args", [(), (b"nats://x",), ("nats://x", 3), (None,)])
def test_constructor_arguments_are_checked_by_the_interpreter(args):
    with pytest.raises(TypeError):
        StreamSink(*args)


def os_error_status(err: pytest.ExceptionInfo, what: str) -> int:
    match = re.fullmatch(re.escape(what) + r" \(rc=(-?\d+)\)", str(err.value))
    assert match, str(err.value)
    return int(match.group(1))


def test_send_eos_and_drain_report_failures_as_os_error(endpoint, tap):
    with StreamSink(endpoint, "ci16") as sink:
        sink.send_eos()
        assert tap.next().kind == 2
        sink.drain(2000)
        # The drained publisher is closed for good.
        with pytest.raises(OSError) as err:
            sink.send_eos()
        assert os_error_status(err, "wfm_stream_sink_send_eos failed") < 0
        with pytest.raises(OSError) as err:
            sink.drain()
        assert os_error_status(err, "wfm_stream_sink_drain failed") < 0
        assert sink.send(block((0.1, 0.1)), 1.0, 2.0) < 0  # a failed send is only a status


def test_send_eos_ignores_positional_arguments_and_refuses_keywords(endpoint, tap):
    with StreamSink(endpoint) as sink:
        assert sink.send_eos(1, "two", None) is None
        assert tap.next().kind == 2
        with pytest.raises(TypeError):
            sink.send_eos(force=True)


# ---- lifecycle ------------------------------------------------------------

CLOSED_CALLS = {
    "send": lambda s: s.send(np.zeros(1, np.complex64), 1.0, 2.0),
    "send_eos": lambda s: s.send_eos(),
    "drain": lambda s: s.drain(10),
    "track_clipping": lambda s: s.track_clipping(),
    "clip_fraction": lambda s: s.clip_fraction,
    "peak_dbfs": lambda s: s.peak_dbfs,
    "clipped": lambda s: s.clipped,
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_closed_object_refuses_everything_but_close_and_with(endpoint, call):
    sink = StreamSink(endpoint)
    sink.close()
    with pytest.raises(RuntimeError) as err:
        call(sink)
    assert str(err.value) == "StreamSink is closed"
    assert sink.close() is None  # again: nothing happens
    assert sink.__enter__() is sink
    assert sink.__exit__(None, None, None) is None


def test_closed_send_is_refused_before_the_array_is_looked_at(endpoint):
    sink = StreamSink(endpoint)
    sink.close()
    with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
        sink.send(np.zeros(1, np.complex128), 1.0, 2.0)
    with pytest.raises(TypeError):  # but the arguments are parsed first
        sink.send(np.zeros(1, np.complex64), "fast", 2.0)


def test_with_binds_the_object_and_closes_it_even_on_error(endpoint):
    sink = StreamSink(endpoint)
    with pytest.raises(KeyError):
        with sink as bound:
            assert bound is sink
            raise KeyError("propagates")
    with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
        sink.send_eos()


def test_close_inside_with_is_harmless(endpoint):
    # The with statement's exit on an already closed sink releases nothing
    # twice and still lets the body's exception through.
    with pytest.raises(KeyError):
        with StreamSink(endpoint) as sink:
            sink.close()
            sink.close()
            raise KeyError("propagates")
    with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
        sink.send_eos()


def test_reinitialisation_replaces_the_sink(nats_server, stream_name):
    first, second = stream_name + "_a", stream_name + "_b"
    tap_a = FrameTap(nats_server.url, f"iq.{first}.>")
    tap_b = FrameTap(nats_server.url, f"iq.{second}.>")
    try:
        sink = StreamSink(nats_server.endpoint(first), "ci16")
        assert sink.send(block((2.0, 0.0)), 1.0, 2.0) == 0
        assert tap_a.next().sample_type == WIRE["ci16"][0]
        assert sink.clipped

        sink.__init__(nats_server.endpoint(second), "ci8")
        assert sink.peak_dbfs == -math.inf  # meters of the old sink are gone
        assert sink.send(block((0.5, 0.0)), 1.0, 2.0) == 0
        assert tap_b.next().components(np.int8).tolist() == [64, 0]
        tap_a.assert_quiet()

        # An invalid name leaves the open sink as it was.
        with pytest.raises(ValueError):
            sink.__init__(nats_server.endpoint(first), "CI16")
        assert sink.send(block((0.5, 0.0)), 1.0, 2.0) == 0
        assert tap_b.next().sample_type == WIRE["ci8"][0]
        assert sink.peak_dbfs == pytest.approx(20 * math.log10(0.5))

        # A failed open after closing the old sink leaves the object closed...
        with pytest.raises(RuntimeError, match="^wfm_stream_sink_open failed$"):
            sink.__init__(nats_server.endpoint(first), "f32")
        with pytest.raises(RuntimeError, match="^StreamSink is closed$"):
            sink.send(block((0.5, 0.0)), 1.0, 2.0)
        # ...and a closed object opens again.
        sink.__init__(nats_server.endpoint(first))
        assert sink.send(block((0.5, 0.0)), 1.0, 2.0) == 0
        assert tap_a.next().sample_type == WIRE["cf32"][0]
        sink.close()
    finally:
        tap_a.close()
        tap_b.close()


def test_object_without_handle_goes_to_the_null_sink():
    sink = StreamSink.__new__(StreamSink)  # the constructor never ran
    assert sink.send(np.zeros(3, np.complex64), 1.0, 2.0) == -1
    assert sink.send_eos() is None
    assert sink.drain() is None
    assert sink.track_clipping() is None
    assert sink.peak_dbfs == -math.inf
    assert sink.clip_fraction == 0.0
    assert sink.clipped is False
    assert sink.close() is None


def test_type_surface():
    assert StreamSink.__doc__ == "StreamSink — handle over `wfm_stream_sink`."
    # The type's text is fixed; its package documents what it converts, how
    # it fragments and its errors (docs/python.md says the same).
    import vantrel.wfm
    for topic in ("\nConversion ", "\nFragments: ", "\nErrors: "):
        assert topic in vantrel.wfm.__doc__
    assert StreamSink.__module__ == "vantrel.wfm"
    assert StreamSink.__qualname__ == "StreamSink"
    names = list(vars(StreamSink))
    order = ["send", "send_eos", "drain", "track_clipping", "close", "__enter__", "__exit__",
             "clip_fraction", "peak_dbfs", "clipped"]
    assert [n for n in names if n in order] == order
    assert StreamSink.send.__doc__.splitlines()[0] == (
        "Convert a cf32 block to the wire type and publish it.")
    assert StreamSink.send_eos.__doc__.splitlines()[0] == "Tell subscribers this stream has ended."
    assert StreamSink.drain.__doc__.splitlines()[0] == (
        "Let everything already sent reach the server, then stop.")
    assert StreamSink.close.__doc__ == "Release the handle and free resources."
    assert StreamSink.__enter__.__doc__ is None and StreamSink.__exit__.__doc__ is None
    for prop in ("clip_fraction", "peak_dbfs", "clipped"):
        assert vars(StreamSink)[prop].__doc__ is None
    with pytest.raises(TypeError):
        type("Derived", (StreamSink,), {})  # not a base type
    with pytest.raises(AttributeError):
        StreamSink.__new__(StreamSink).extra = 1  # no instance dictionary
