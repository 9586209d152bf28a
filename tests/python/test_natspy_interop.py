"""An independent client (nats-py) against the native API loaded with ctypes:
frames on the wire, frames from outside, and the JetStream objects a push and
a pull handle make."""

from __future__ import annotations

import asyncio
import ctypes
import struct

import nats
import pytest
from nats.js.api import AckPolicy, RetentionPolicy, StorageType

import dplib


@pytest.fixture(scope="module")
def lib():
    try:
        return dplib.load()
    except (RuntimeError, OSError) as error:
        pytest.fail(f"cannot load the native library: {error}")


class Handle:
    """A role handle released on exit (without a drain)."""

    def __init__(self, lib, ctx):
        assert ctx, "handle creation failed"
        self.lib, self.ctx = lib, ctx

    def __enter__(self):
        return self.ctx

    def __exit__(self, *exc):
        self.lib.dp_pub_destroy(self.ctx)


def cf32_samples(n: int) -> bytes:
    return struct.pack(f"<{2 * n}f", *[i * 0.5 - 1.0 for i in range(2 * n)])


def test_natspy_subscriber_decodes_a_published_frame(lib, nats_server, stream_name):
    samples = cf32_samples(100)

    async def scenario():
        nc = await nats.connect(nats_server.url)
        try:
            sub = await nc.subscribe(f"iq.{stream_name}.>")
            await nc.flush()
            with Handle(lib, lib.dp_pub_create(nats_server.endpoint(stream_name).encode(),
                                               dplib.DP_SAMPLE_CF32)) as pub:
                lib.dp_ctx_set_timestamp_ns(pub, 1_700_000_000_123_456_789)
                assert lib.dp_pub_send_cf32(pub, samples, 100, 2.4e6, 433.92e6) == dplib.DP_OK
                assert lib.dp_pub_flush(pub, 2000) == dplib.DP_OK
                return await sub.next_msg(timeout=5)
        finally:
            await nc.close()

    msg = asyncio.run(scenario())
    assert msg.subject == f"iq.{stream_name}.CF32"
    assert len(msg.data) == 64 + 800
    header = dplib.unpack_header(msg.data)
    assert header == dict(magic=b"DPSTREAM", host_rep=b"EEEI", sample_type=dplib.DP_SAMPLE_CF32,
                          kind=dplib.DP_KIND_SAMPLES, version=2, flags=0, payload_len=800, seq=0,
                          timestamp_ns=1_700_000_000_123_456_789, sample_rate=2.4e6,
                          center_freq=433.92e6, num_samples=100)
    assert msg.data[64:] == samples


def test_natspy_subscriber_sees_fragments_of_whole_elements(lib, small_payload_server, stream_name):
    samples = cf32_samples(1100)  # 8800 bytes: three fragments under a 4096-byte max payload

    async def scenario():
        nc = await nats.connect(small_payload_server.url)
        try:
            sub = await nc.subscribe(f"iq.{stream_name}.>")
            await nc.flush()
            with Handle(lib, lib.dp_pub_create(small_payload_server.endpoint(stream_name).encode(),
                                               dplib.DP_SAMPLE_CF32)) as pub:
                assert lib.dp_pub_send_cf32(pub, samples, 1100, 1.0, 2.0) == dplib.DP_OK
                assert lib.dp_pub_flush(pub, 2000) == dplib.DP_OK
                return [await sub.next_msg(timeout=5) for _ in range(3)]
        finally:
            await nc.close()

    messages = asyncio.run(scenario())
    chunk = (4096 - 88) // 8 * 8
    joined = b""
    for index, msg in enumerate(messages):
        header, frag = dplib.unpack_header(msg.data), dplib.unpack_frag(msg.data)
        assert len(msg.data) <= 4096
        assert header["flags"] == dplib.DP_FLAG_FRAGMENT
        assert header["payload_len"] == len(msg.data) - 88
        assert header["num_samples"] * 8 == header["payload_len"]
        assert frag == dict(frag_index=index, frag_count=3, total_len=8800, frag_offset=index * chunk)
        joined += msg.data[88:]
    assert joined == samples


def test_frame_published_by_natspy_is_received(lib, nats_server, stream_name):
    payload = struct.pack("<8h", 16384, 0, 0, 16384, -16384, 0, 0, -16384)
    frame = dplib.pack_header(dplib.DP_SAMPLE_CI16, dplib.DP_KIND_SAMPLES, 0, len(payload), 41,
                              123, 1e6, 2e6, 4) + payload
    with Handle(lib, lib.dp_sub_create(nats_server.endpoint(stream_name).encode())) as sub:
        lib.dp_sub_set_timeout(sub, 5000)
        assert lib.dp_pub_flush(sub, 2000) == dplib.DP_OK  # the subscription is in place

        async def publish():
            nc = await nats.connect(nats_server.url)
            await nc.publish(f"iq.{stream_name}.CI16", frame)
            await nc.publish(f"iq.{stream_name}.EOS",
                             dplib.pack_header(0, dplib.DP_KIND_EOS, 0, 0, 42, 124, 0.0, 0.0, 0))
            await nc.flush()
            await nc.close()

        asyncio.run(publish())
        msg = ctypes.c_void_p()
        header = dplib.FrameHeader()
        assert lib.dp_sub_recv(sub, ctypes.byref(msg), ctypes.byref(header)) == dplib.DP_OK
        try:
            assert header.seq == 41 and header.timestamp_ns == 123
            assert lib.dp_msg_sample_type(msg) == dplib.DP_SAMPLE_CI16
            assert lib.dp_msg_num_samples(msg) == 4
            assert dplib.message_bytes(lib, msg) == payload
            assert lib.dp_msg_mean_power(msg) == pytest.approx(0.25)
        finally:
            lib.dp_msg_free(msg)
        assert lib.dp_sub_recv(sub, ctypes.byref(msg), ctypes.byref(header)) == dplib.DP_EOS
        assert not msg.value
        assert header.kind == dplib.DP_KIND_EOS and header.seq == 42


def test_work_stream_and_durable_consumer_have_the_configured_settings(lib, nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name).encode()
    with Handle(lib, lib.dp_push_create(endpoint, dplib.DP_SAMPLE_CF32)), \
            Handle(lib, lib.dp_pull_create(endpoint)):

        async def read_back():
            nc = await nats.connect(nats_server.url)
            try:
                js = nc.jetstream()
                stream = await js.stream_info(f"DP_WORK_{stream_name}")
                consumer = await js.consumer_info(f"DP_WORK_{stream_name}", f"DP_PULL_{stream_name}")
                return stream.config, consumer.config
            finally:
                await nc.close()

        stream, consumer = asyncio.run(read_back())
    assert stream.name == f"DP_WORK_{stream_name}"
    assert stream.subjects == [f"work.{stream_name}.>"]
    assert stream.retention == RetentionPolicy.WORK_QUEUE
    assert stream.storage == StorageType.FILE
    assert stream.max_age == pytest.approx(3600.0)
    assert stream.num_replicas == 1
    assert consumer.durable_name == f"DP_PULL_{stream_name}"
    assert consumer.filter_subject == f"work.{stream_name}.>"
    assert consumer.ack_policy == AckPolicy.EXPLICIT
    assert consumer.ack_wait == pytest.approx(5.0)
    assert consumer.max_ack_pending == 1000


def test_natspy_reads_a_work_item_pushed_through_the_api(lib, nats_server, stream_name):
    samples = cf32_samples(8)
    with Handle(lib, lib.dp_push_create(nats_server.endpoint(stream_name).encode(),
                                        dplib.DP_SAMPLE_CF32)) as push:
        assert lib.dp_push_send_cf32(push, samples, 8, 5.0, 6.0) == dplib.DP_OK

        async def fetch():
            nc = await nats.connect(nats_server.url)
            try:
                js = nc.jetstream()
                sub = await js.pull_subscribe(f"work.{stream_name}.>", durable="natspy_reader",
                                              stream=f"DP_WORK_{stream_name}")
                [msg] = await sub.fetch(1, timeout=5)
                await msg.ack()
                return msg
            finally:
                await nc.close()

        msg = asyncio.run(fetch())
    assert msg.subject == f"work.{stream_name}.CF32"
    assert dplib.unpack_header(msg.data)["num_samples"] == 8
    assert msg.data[64:] == samples
