"""The Python roles against a real nats-server: round trips of every wire type
and role, zero-copy views, lifetimes, wrong input, errors and interrupts."""

from __future__ import annotations

import asyncio
import gc
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import nats
import numpy as np
import pytest

import dplib
import vantrel
from blocks import (WIRE_TYPES, assert_block, assert_view_inside_message, expected_complex64,
                    expected_power, make_samples)
from natsfixture import NatsServer, free_port
from vantrel.interrupt import interrupt as vi


def memory_in_use() -> int:
    """Resident bytes, or under AddressSanitizer (whose quarantine keeps freed
    blocks resident) the allocator's own count of live bytes."""
    import ctypes
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        process.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t
        return int(process.__sanitizer_get_current_allocated_bytes())
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("fragmented", [False, True], ids=["whole", "fragmented"])
@pytest.mark.parametrize("sample_type", WIRE_TYPES)
def test_publish_subscribe_round_trip(nats_server, small_payload_server, stream_name,
                                      sample_type, fragmented):
    server = small_payload_server if fragmented else nats_server
    endpoint = server.endpoint(stream_name)
    samples = make_samples(sample_type, 3000 if fragmented else 500)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, sample_type) as pub:
        pub.set_timestamp_ns(1_700_000_000_000_000_042)
        pub.send(samples, 2.4e6, 433.92e6)
        pub.send_eos()
        pub.flush()
        block = sub.recv()
        assert_block(block, sample_type, samples, 2.4e6, 433.92e6)
        assert block.timestamp_ns == 1_700_000_000_000_000_042
        assert block.seq == 0
        assert (block.fragments > 1) == fragmented
        eos = sub.recv()
        assert (eos.kind, eos.sample_type, eos.samples, eos.seq) == ("eos", "", None, 1)


def test_large_cf32_block_is_joined_from_fragments_without_copy(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    samples = make_samples("cf32", 300_000)  # 2.4 MB over a 1 MiB max payload
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "cf32") as pub:
        pub.send(samples, 1e6, 2e6)
        block = sub.recv()
        assert block.fragments == 3
        np.testing.assert_array_equal(block.samples, samples)
        assert_view_inside_message(block)


def test_whole_block_view_points_into_the_message(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "ci16") as pub:
        pub.send(make_samples("ci16", 1024), 1.0, 2.0)
        block = sub.recv()
        assert block.fragments == 0
        assert_view_inside_message(block)


@pytest.mark.parametrize("name_length", range(1, 9))
def test_unaligned_payload_converts_exactly(nats_server, name_length):
    # The client puts a message's data right after its subject, so the
    # subject length decides the payload's alignment.
    name = "n" * name_length
    samples = make_samples("ci16", 257)
    cf64 = make_samples("cf64", 33)
    with vantrel.Subscriber(nats_server.endpoint(name), timeout_ms=5000) as sub, \
            vantrel.Publisher(nats_server.endpoint(name), "ci16") as pub, \
            vantrel.Publisher(nats_server.endpoint(name), "cf64") as pub64:
        pub.send(samples, 1.0, 2.0)
        pub.flush()
        pub64.send(cf64, 1.0, 2.0)
        pub64.flush()
        first, second = sub.recv(), sub.recv()
        np.testing.assert_array_equal(first.complex64(), expected_complex64("ci16", samples))
        np.testing.assert_array_equal(second.complex64(), cf64.astype(np.complex64))
        assert first.mean_power == pytest.approx(expected_power("ci16", samples), rel=1e-9)


def test_some_subject_length_misaligns_the_payload(nats_server):
    seen_unaligned = False
    for length in range(1, 9):
        name = "m" * length
        with vantrel.Subscriber(nats_server.endpoint(name), timeout_ms=5000) as sub, \
                vantrel.Publisher(nats_server.endpoint(name), "cf64") as pub:
            pub.send(make_samples("cf64", 4), 1.0, 2.0)
            block = sub.recv()
            seen_unaligned |= not block.samples.flags.aligned
    assert seen_unaligned, "no subject length gave an unaligned payload: the case is not tested"


def test_telemetry_round_trip(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    records = np.zeros(5, dtype=vantrel.TLM_DTYPE)
    records["stamp"] = np.arange(5) + 10**12
    records["value"] = np.linspace(-1, 1, 5, dtype=np.float32)
    records["probe"] = [0, 1, 2, 1, 0]
    assert vantrel.TLM_DTYPE.itemsize == 16
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "tlm") as pub:
        pub.send(records, 10.0, 0.0)
        block = sub.recv()
        assert (block.kind, block.sample_type) == ("telemetry", "tlm")
        assert block.samples.dtype == vantrel.TLM_DTYPE
        np.testing.assert_array_equal(block.samples, records)
        assert block.mean_power == 0.0 and block.mean_power_dbfs == -np.inf
        with pytest.raises(TypeError, match="telemetry"):
            block.complex64()


@pytest.mark.parametrize("sample_type, code, dtype", [
    ("si8", 0x4253, np.int8), ("si16", 0x4953, np.int16), ("si32", 0x4C53, np.int32),
    ("sf32", 0x4653, np.float32), ("sf64", 0x4453, np.float64),
])
def test_scalar_frame_from_another_producer(nats_server, stream_name, sample_type, code, dtype):
    values = np.arange(1, 9).astype(dtype)
    frame = dplib.pack_header(code, dplib.DP_KIND_SAMPLES, 0, values.nbytes, 5, 77, 1e3, 0.0,
                              len(values)) + values.tobytes()
    with vantrel.Subscriber(nats_server.endpoint(stream_name), timeout_ms=5000) as sub:
        asyncio.run(natspy_publish(nats_server.url, f"iq.{stream_name}.X", [frame]))
        block = sub.recv()
        assert block.sample_type == sample_type and block.seq == 5
        assert block.samples.shape == (8,)
        np.testing.assert_array_equal(block.samples, values)
        scale = {"si8": 2.0**7, "si16": 2.0**15, "si32": 2.0**31}.get(sample_type, 1.0)
        np.testing.assert_array_equal(block.complex64(), (values / scale).astype(np.complex64))


async def natspy_publish(url: str, subject: str, payloads: list[bytes], gap_s: float = 0.0) -> None:
    nc = await nats.connect(url)
    try:
        for payload in payloads:
            await nc.publish(subject, payload)
            await nc.flush()
            if gap_s:
                await asyncio.sleep(gap_s)
    finally:
        await nc.close()


def test_block_sent_by_publisher_decodes_in_natspy(nats_server, stream_name):
    samples = make_samples("ci16", 64)

    async def scenario() -> bytes:
        nc = await nats.connect(nats_server.url)
        try:
            sub = await nc.subscribe(f"iq.{stream_name}.>")
            await nc.flush()
            with vantrel.Publisher(nats_server.endpoint(stream_name), "ci16") as pub:
                pub.send(samples, 3e6, 1e9)
            return (await sub.next_msg(timeout=5)).data
        finally:
            await nc.close()

    data = asyncio.run(scenario())
    header = dplib.unpack_header(data)
    assert (header["sample_type"], header["num_samples"], header["sample_rate"],
            header["center_freq"]) == (dplib.DP_SAMPLE_CI16, 64, 3e6, 1e9)
    assert data[64:] == samples.tobytes()


def test_work_queue_round_trip_and_iteration(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    items = [make_samples("cf32", 100, seed) for seed in range(3)]
    with vantrel.Push(endpoint, "cf32") as push, vantrel.Pull(endpoint, timeout_ms=1000) as pull:
        for i, item in enumerate(items):
            push.send(item, 1e6, float(i))
        push.send_eos()
        push.send(items[0], 1e6, 9.0)
        received = []
        for block in pull:
            assert block.kind == "samples"
            received.append(block.center_freq)
            block.ack()
        assert received == [0.0, 1.0, 2.0, 9.0], "end of stream is passed over, timeout ends"
        push.send_eos()
        eos = pull.recv()
        assert eos.kind == "eos"
        eos.ack()  # acknowledged by the library already: harmless


def test_pull_block_dropped_without_ack_is_redelivered(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    samples = make_samples("ci16", 10)
    with vantrel.Push(endpoint, "ci16") as push:
        push.send(samples, 1.0, 2.0)
    with vantrel.Pull(endpoint, timeout_ms=2000) as pull:
        block = pull.recv()
        assert block.seq == 0
        del block  # dropped without ack()
        # The server hands it out again once its acknowledgement wait (5 s) is over.
        again = pull.recv(timeout_ms=10_000)
        assert again.seq == 0
        np.testing.assert_array_equal(again.samples, samples)
        again.ack()
        with pytest.raises(vantrel.StreamTimeout):
            pull.recv(timeout_ms=300)


@pytest.mark.parametrize("sample_type", ["ci16", "cf32"])
def test_request_reply(nats_server, stream_name, sample_type):
    endpoint = nats_server.endpoint(stream_name)
    request = make_samples(sample_type, 256)
    answer = make_samples(sample_type, 16, seed=9)
    with vantrel.Replier(endpoint, sample_type, timeout_ms=5000) as rep, \
            vantrel.Requester(endpoint, sample_type) as req:
        def serve() -> None:
            block = rep.recv()
            assert_block(block, sample_type, request, 1.0, 2.0)
            rep.reply(answer, 3.0, 4.0)
            assert rep.recv_bytes() == b"ping"
            rep.reply_bytes(b"pong")

        server = threading.Thread(target=serve)
        server.start()
        reply = req.request(request, 1.0, 2.0, timeout_ms=5000)
        assert_block(reply, sample_type, answer, 3.0, 4.0)
        assert req.request_bytes(b"ping", timeout_ms=5000) == b"pong"
        server.join(10)
        assert not server.is_alive()


def test_request_that_gets_no_reply_times_out(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Replier(endpoint, "cf32"), vantrel.Requester(endpoint, "cf32") as req:
        with pytest.raises(vantrel.StreamTimeout) as caught:
            req.request_bytes(b"x", timeout_ms=150)
        assert isinstance(caught.value, TimeoutError) and caught.value.status == dplib.DP_ERR_TIMEOUT


# Wrong input: the error type, what the message names, and nothing sent.
BAD_INPUT = [
    ("cf32", np.zeros(8, np.float32), TypeError, "complex64"),
    ("cf32", np.zeros(8, np.complex128), TypeError, "complex64"),
    ("cf32", np.zeros(0, np.complex64), ValueError, "empty"),
    ("cf32", np.zeros((4, 2), np.complex64), ValueError, r"shape \(n,\)"),
    ("cf32", np.array([1, 2], dtype=object), TypeError, "complex64"),
    ("cf32", None, TypeError, "NoneType"),
    ("cf32", [1 + 1j, 2 + 2j], TypeError, "list"),
    ("cf32", np.zeros(8, ">c8"), TypeError, "complex64"),
    ("ci16", np.zeros(7, np.int16), ValueError, "even length"),
    ("ci16", np.zeros((4, 3), np.int16), ValueError, r"\(n, 2\)"),
    ("ci16", np.zeros((4, 2), np.int32), TypeError, "int16"),
    ("ci16", np.zeros((4, 2), np.float32), TypeError, "int16"),
    ("ci8", np.zeros((0, 2), np.int8), ValueError, "empty"),
    ("cf64", np.zeros(4, np.complex64), TypeError, "complex128"),
    ("tlm", np.zeros(4, np.uint8), TypeError, "TLM_DTYPE"),
]


@pytest.mark.parametrize("sample_type, samples, error, text", BAD_INPUT,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_INPUT)])
def test_wrong_input_is_refused_and_nothing_sent(nats_server, stream_name, sample_type, samples,
                                                 error, text):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=150) as sub, \
            vantrel.Publisher(endpoint, sample_type) as pub:
        with pytest.raises(error, match=text):
            pub.send(samples, 1.0, 2.0)
        pub.flush()
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv()


@pytest.mark.parametrize("samples", [
    (np.arange(64) * (1 + 2j)).astype(np.complex64).reshape(16, 4)[:, 1],  # strided
    np.asfortranarray(np.arange(6, dtype=np.int16).reshape(3, 2)),        # Fortran order
    np.arange(12, dtype=np.int16),                  # interleaved 1-D
], ids=["strided_cf32", "fortran_ci16", "interleaved_ci16"])
def test_non_contiguous_and_interleaved_input_is_sent(nats_server, stream_name, samples):
    sample_type = "cf32" if samples.dtype == np.complex64 else "ci16"
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, sample_type) as pub:
        pub.send(samples, 1.0, 2.0)
        block = sub.recv()
        expected = samples.reshape(-1, 2) if sample_type == "ci16" else samples
        np.testing.assert_array_equal(block.samples, expected)


@pytest.mark.parametrize("endpoint_of, reason", [
    (lambda s: "http://127.0.0.1:1/x", "nats://"),
    (lambda s: f"nats://127.0.0.1:{free_port()}/x", "cannot connect"),
    (lambda s: f"nats://alice:wrong-secret@127.0.0.1:{s.port}/x", "uthoriz"),
], ids=["refused_endpoint", "connection_refused", "authentication"])
@pytest.mark.parametrize("make", [
    lambda ep: vantrel.Subscriber(ep), lambda ep: vantrel.Publisher(ep, "cf32"),
    lambda ep: vantrel.Push(ep, "ci16"), lambda ep: vantrel.Pull(ep),
    lambda ep: vantrel.Requester(ep, "cf32"), lambda ep: vantrel.Replier(ep, "cf32"),
], ids=["Subscriber", "Publisher", "Push", "Pull", "Requester", "Replier"])
def test_constructor_failure_names_endpoint_and_reason(auth_server, endpoint_of, reason, make):
    endpoint = endpoint_of(auth_server)
    with pytest.raises(vantrel.StreamError) as caught:
        make(endpoint)
    text = str(caught.value)
    assert "wrong-secret" not in text and "alice" not in text
    assert re.search(reason, text), text
    assert endpoint.split("@")[-1].split("/")[0] in text or "http" in text
    assert caught.value.status == dplib.DP_ERR_INIT


@pytest.fixture(scope="module")
def auth_server():
    server = NatsServer(user="alice", password="right-secret").start()
    yield server
    server.cleanup()


# Endpoint options: no transport knows one yet, so every constructor raises
# with the library's reason; the same endpoint without them opens.
OPTION_ENDPOINTS = {
    "nats_flag": ("nats://{server}/{name}?lossless",
                  "unknown endpoint option 'lossless' for nats:// endpoints"),
    "nats_values": ("nats://{server}/{name}?lanes=4&reconnect_buffer=1048576",
                    "unknown endpoint option 'lanes' for nats:// endpoints"),
    "nats_list": ("nats://{server},{server}/{name}?lanes=4",
                  "unknown endpoint option 'lanes' for nats:// endpoints"),
    "nats_malformed": ("nats://{server}/{name}?a&&b", "endpoint option 2 is empty"),
    "shm_flag": ("shm://{name}?frobnicate",
                 "unknown endpoint option 'frobnicate' for shm:// endpoints (known: lossless)"),
    "shm_second_question_mark": ("shm://{name}?a?b", "a second '?'"),
}
ROLE_MAKERS = {  # name: (make, takes shm://)
    "Subscriber": (lambda ep: vantrel.Subscriber(ep), True),
    "Publisher": (lambda ep: vantrel.Publisher(ep, "cf32"), True),
    "Telemetry": (lambda ep: vantrel.Publisher(ep, "tlm"), True),
    "Push": (lambda ep: vantrel.Push(ep, "ci16"), False),
    "Pull": (lambda ep: vantrel.Pull(ep), False),
    "Requester": (lambda ep: vantrel.Requester(ep, "cf32"), False),
    "Replier": (lambda ep: vantrel.Replier(ep, "cf32"), False),
}


@pytest.mark.parametrize("role, case", [
    pytest.param(role, case, id=f"{role}-{case}")
    for role, (_, takes_shm) in ROLE_MAKERS.items() for case, (template, _) in OPTION_ENDPOINTS.items()
    if takes_shm or not template.startswith("shm://")])
def test_endpoint_options_are_refused_with_the_reason(nats_server, stream_name, monkeypatch, role, case):
    monkeypatch.setenv("VANTREL_SHM_BYTES", str(1 << 20))
    make = ROLE_MAKERS[role][0]
    template, reason = OPTION_ENDPOINTS[case]
    endpoint = template.format(server=nats_server.url.removeprefix("nats://"), name=stream_name)
    with pytest.raises(vantrel.StreamError) as caught:
        make(endpoint)
    assert reason in str(caught.value)
    assert caught.value.status == dplib.DP_ERR_INIT
    with make(endpoint.partition("?")[0]):
        pass


@pytest.fixture(scope="module")
def question_mark_server():
    server = NatsServer(user="alice", password="Qm?s3cr=1&x").start()
    yield server
    server.cleanup()


def test_password_with_question_mark_connects_and_is_not_shown(question_mark_server, stream_name):
    """A '?' in the user info is part of the server, not the start of options."""
    host = question_mark_server.url.removeprefix("nats://")
    endpoint = f"nats://alice:Qm?s3cr=1&x@{host}/{stream_name}"
    samples = make_samples("cf32", 64)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, vantrel.Publisher(endpoint, "cf32") as pub:
        pub.send(samples, 1.0, 2.0)
        np.testing.assert_array_equal(sub.recv().samples, samples)
        assert "s3cr" not in sub.endpoint and sub.endpoint.startswith("nats://***@")
    with pytest.raises(vantrel.StreamError) as caught:
        vantrel.Subscriber(endpoint + "?lossless")
    assert "unknown endpoint option 'lossless' for nats:// endpoints" in str(caught.value)
    assert "s3cr" not in str(caught.value)


@pytest.mark.parametrize("make, message", [
    (lambda ep: vantrel.Publisher(ep, "cf16"), "invalid sample_type"),
    (lambda ep: vantrel.Push(ep, "tlm"), "invalid sample_type"),
    (lambda ep: vantrel.Subscriber(ep, timeout_ms=-5), "timeout_ms"),
    (lambda ep: vantrel.Publisher(ep, 3), "str"),
], ids=["unknown_type", "push_telemetry", "negative_timeout", "type_not_str"])
def test_constructor_argument_errors(nats_server, stream_name, make, message):
    with pytest.raises((ValueError, TypeError), match=message):
        make(nats_server.endpoint(stream_name))


def test_block_keeps_its_handle_alive_after_close(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    samples = make_samples("cf32", 1000)
    sub = vantrel.Subscriber(endpoint, timeout_ms=5000)
    with vantrel.Publisher(endpoint, "cf32") as pub:
        pub.send(samples, 1.0, 2.0)
    view = sub.recv().samples  # the Block itself is gone; its view keeps it
    sub.close()
    assert sub.closed
    with pytest.raises(RuntimeError, match="Subscriber is closed"):
        sub.recv()
    gc.collect()
    np.testing.assert_array_equal(view, samples)
    sub.close()  # a second close is harmless


def test_close_while_another_thread_receives_is_busy(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=3000) as sub:
        outcome: list[BaseException] = []
        receiver = threading.Thread(target=lambda: outcome.append(catch(sub.recv)))
        receiver.start()
        time.sleep(0.2)
        with pytest.raises(RuntimeError, match="^Subscriber is busy$"):
            sub.close()
        with pytest.raises(RuntimeError, match="^Subscriber is busy$"):
            sub.recv()
        with vantrel.Publisher(endpoint, "ci8") as pub:
            pub.send(make_samples("ci8", 4), 1.0, 2.0)
        receiver.join(5)
        assert isinstance(outcome[0], vantrel.Block)


def catch(call):
    try:
        return call()
    except BaseException as error:  # noqa: BLE001 - handed to the test thread
        return error


def test_interrupt_from_another_thread_stops_a_receive(nats_server, stream_name):
    with vantrel.Subscriber(nats_server.endpoint(stream_name)) as sub:
        timer = threading.Timer(0.2, vi.interrupt)
        timer.start()
        try:
            with pytest.raises(vantrel.StreamInterrupted) as caught:
                sub.recv()
            assert isinstance(caught.value, InterruptedError)
            assert caught.value.status == dplib.DP_ERR_INTERRUPTED
            assert vi.interrupted(), "the flag stays set until resume()"
            with pytest.raises(vantrel.StreamInterrupted):
                sub.recv(timeout_ms=1000)
        finally:
            timer.join()
            vi.resume()
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=50)


CTRL_C_CHILD = textwrap.dedent("""
    import sys, time
    import vantrel
    sub = vantrel.Subscriber(sys.argv[1])
    print("ready", flush=True)
    block = sub.recv()
    print("joined", block.fragments, block.num_samples, int(block.samples.sum()), flush=True)
    try:
        sub.recv()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print("usable", sub.recv(timeout_ms=5000).num_samples, flush=True)
""")


def test_ctrl_c_ends_a_receive_without_limit_and_keeps_blocks_whole(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, endpoint],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        # Three fragments 250 ms apart: the block spans several slices.
        block = np.arange(1, 13, dtype=np.int16)
        fragments = []
        for index in range(3):
            part = block[index * 4:(index + 1) * 4].tobytes()
            header = dplib.pack_header(dplib.DP_SAMPLE_CI16, dplib.DP_KIND_SAMPLES,
                                       dplib.DP_FLAG_FRAGMENT, len(part), 3, 5, 1.0, 2.0, 2)
            frag = struct.pack("<IIQQ", index, 3, block.nbytes, index * len(part))
            fragments.append(header + frag + part)
        asyncio.run(natspy_publish(nats_server.url, f"iq.{stream_name}.CI16", fragments, 0.25))
        assert child.stdout.readline().split() == ["joined", "3", "6", str(int(block.sum()))]
        time.sleep(0.3)  # the child is now waiting without limit
        sent_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line[0] == "interrupted", child.stderr.read()
        assert float(line[1]) - sent_at < 0.5
        with vantrel.Publisher(endpoint, "ci16") as pub:
            pub.send(make_samples("ci16", 7), 1.0, 2.0)
        assert child.stdout.readline().split() == ["usable", "7"]
        assert child.wait(10) == 0
    finally:
        child.kill()
        child.wait()


def test_memory_stays_flat_over_many_receives(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    samples = make_samples("ci16", 1024)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "ci16") as pub:
        baseline = 0
        for batch in range(10):
            for _ in range(1000):
                pub.send(samples, 1.0, 2.0)
            pub.flush()
            for _ in range(1000):
                block = sub.recv()
                _ = block.samples
            if batch == 0:
                gc.collect()
                baseline = memory_in_use()
        gc.collect()
        assert memory_in_use() - baseline < 8 * 2**20


ONE_INSTANCE_CHILD = textwrap.dedent("""
    import ctypes, os
    import vantrel
    import vantrel.wfm.wfm_sink as module
    try:
        vantrel.Subscriber("bogus://endpoint")
    except vantrel.StreamError:
        pass
    mapped = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and os.path.basename(fields[5]).startswith("wfm_sink"):
                mapped.add((fields[3], fields[4]))  # device and inode
    lib = ctypes.CDLL(module.__file__)
    lib.dp_last_create_error.restype = ctypes.c_char_p
    print(len(mapped), lib.dp_last_create_error().decode() != "")
""")


def test_the_library_is_mapped_once_and_shared():
    # A fresh interpreter: the suite itself also loads a build tree's copy.
    result = subprocess.run([sys.executable, "-c", ONE_INSTANCE_CHILD], capture_output=True,
                            text=True, timeout=60)
    # One mapping, and the roles' failed create wrote the slot StreamSink's library reads.
    assert result.stdout.split() == ["1", "True"], result.stdout + result.stderr


def test_importing_the_package_loads_no_library():
    code = "import sys, vantrel, vantrel.interrupt; print('vantrel.wfm.wfm_sink' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "False", result.stdout + result.stderr


@pytest.mark.parametrize("make", [
    lambda ep: vantrel.Subscriber(ep), lambda ep: vantrel.Publisher(ep, "cf32"),
    lambda ep: vantrel.Push(ep, "ci16"), lambda ep: vantrel.Pull(ep),
    lambda ep: vantrel.Requester(ep, "cf32"), lambda ep: vantrel.Replier(ep, "cf32"),
], ids=["Subscriber", "Publisher", "Push", "Pull", "Requester", "Replier"])
def test_connection_properties_of_every_handle(nats_server, stream_name, make):
    with make(nats_server.endpoint(stream_name)) as handle:
        # None exactly when the loaded library lacks the function.
        assert (handle.connected is None) == (not library_has("dp_ctx_connected"))
        assert handle.connected in (True, None)
        for name, function in (("reconnects", "dp_ctx_reconnects"), ("dropped", "dp_ctx_dropped")):
            value = getattr(handle, name)
            assert (value is None) == (not library_has(function))
            assert value is None or value == 0
    assert handle.closed


def library_has(function: str) -> bool:
    import ctypes
    import vantrel.wfm.wfm_sink as module
    return hasattr(ctypes.CDLL(module.__file__), function)


def test_forward_republishes_a_block_with_its_header(nats_server, stream_name):
    source, target = nats_server.endpoint(stream_name), nats_server.endpoint(stream_name + "_out")
    samples = make_samples("ci16", 100)
    with vantrel.Subscriber(source, timeout_ms=5000) as sub, \
            vantrel.Subscriber(target, timeout_ms=5000) as out, \
            vantrel.Publisher(source, "ci16") as pub, vantrel.Publisher(target, "ci16") as bridge:
        pub.set_timestamp_ns(123_456)
        for _ in range(3):
            pub.send(samples, 5e6, 7e8)
        block = [sub.recv() for _ in range(3)][-1]
        if not library_has("dp_pub_send_frame"):
            with pytest.raises(NotImplementedError):
                bridge.forward(block)
            return
        bridge.forward(block)
        copy = out.recv()
        assert (copy.seq, copy.timestamp_ns, copy.sample_rate, copy.center_freq) == \
            (block.seq, block.timestamp_ns, 5e6, 7e8)
        np.testing.assert_array_equal(copy.samples, samples)


@pytest.mark.parametrize("make, function", [
    (lambda ep: vantrel.Push(ep, "cf32", window=8), "dp_push_set_window"),
    (lambda ep: vantrel.Pull(ep, timeout_ms=1000, batch=8), "dp_pull_set_batch"),
], ids=["push_window", "pull_batch"])
def test_pipelined_work_queue_options(nats_server, stream_name, make, function):
    endpoint = nats_server.endpoint(stream_name)
    if not library_has(function):
        with pytest.raises(NotImplementedError):
            make(endpoint)
        return
    with make(endpoint) as handle:
        assert not handle.closed


def test_ack_on_a_subscriber_block_is_refused(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "cf32") as pub:
        pub.send(make_samples("cf32", 2), 1.0, 2.0)
        with pytest.raises(vantrel.StreamError, match="Pull"):
            sub.recv().ack()


def test_subscriber_iteration_stops_after_end_of_stream(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "ci16") as pub:
        for i in range(3):
            pub.send(make_samples("ci16", 4), 1.0, float(i))
        pub.send_eos()
        assert [b.center_freq for b in sub] == [0.0, 1.0, 2.0]
        with pytest.raises(vantrel.StreamTimeout):
            for _ in vantrel.Subscriber(endpoint, timeout_ms=100):
                pass
