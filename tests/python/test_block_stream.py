"""Block.stream against a real nats-server and shared memory: the stream each
block came on, as a wildcard subscriber needs it to tell streams apart, on
every receiving role, and the endpoint's own name where the library names
none (end of stream)."""

from __future__ import annotations

import threading
import uuid

import numpy as np
import pytest

import vantrel


def cf32(n: int, value: complex) -> np.ndarray:
    return np.full(n, value, np.complex64)


# (subscriber's name, publishers' names), with {p} a prefix of this test's own.
WILDCARD_CASES = [
    pytest.param("{p}.*", ["{p}.a", "{p}.b"], id="last_token"),
    pytest.param("*.{p}", ["x.{p}", "y.{p}"], id="first_token"),
    pytest.param("{p}.*.z", ["{p}.a.z", "{p}.b.z"], id="middle_token"),
    pytest.param("{p}", ["{p}"], id="no_wildcard"),
]


@pytest.mark.parametrize("fragmented", [False, True], ids=["whole", "fragmented"])
@pytest.mark.parametrize("pattern, names", WILDCARD_CASES)
def test_wildcard_subscriber_tells_streams_apart(nats_server, small_payload_server, stream_name,
                                                 pattern, names, fragmented):
    server = small_payload_server if fragmented else nats_server
    names = [n.format(p=stream_name) for n in names]
    samples = 2000 if fragmented else 16  # 16 kB over a 4 KiB max payload: joined
    with vantrel.Subscriber(server.endpoint(pattern.format(p=stream_name)),
                            timeout_ms=5000) as sub:
        for i, name in enumerate(names):
            with vantrel.Publisher(server.endpoint(name), "cf32") as pub:
                pub.send(cf32(samples, i + 1j), 1e6, float(i))
                pub.flush(5000)
        blocks = [sub.recv() for _ in names]
    assert [(b.stream, b.center_freq) for b in blocks] == [
        (name, float(i)) for i, name in enumerate(names)]
    assert all((b.fragments > 1) == fragmented for b in blocks)


def test_stream_outlives_the_handle(nats_server, stream_name):
    with vantrel.Subscriber(nats_server.endpoint(f"{stream_name}.*"), timeout_ms=5000) as sub, \
            vantrel.Publisher(nats_server.endpoint(f"{stream_name}.kept"), "ci16") as pub:
        pub.send(np.ones((4, 2), np.int16), 1.0, 2.0)
        block = sub.recv()
    del sub, pub
    assert block.stream == f"{stream_name}.kept"


def publish_subscribe(endpoint: str) -> list[vantrel.Block]:
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(endpoint, "cf32") as pub:
        pub.send(cf32(8, 1j), 1.0, 2.0)
        pub.send_eos()
        pub.flush(5000)
        return [sub.recv(), sub.recv()]


def push_pull(endpoint: str) -> list[vantrel.Block]:
    with vantrel.Push(endpoint, "cf32") as push, vantrel.Pull(endpoint, timeout_ms=5000) as pull:
        push.send(cf32(8, 1j), 1.0, 2.0)
        push.send_eos()
        first = pull.recv()
        first.ack()
        return [first, pull.recv()]


def request_reply(endpoint: str) -> list[vantrel.Block]:
    """The request as the replier sees it, the reply as the requester does."""
    with vantrel.Replier(endpoint, "cf32", timeout_ms=5000) as rep, \
            vantrel.Requester(endpoint, "cf32") as req:
        seen: list[vantrel.Block] = []

        def serve() -> None:
            seen.append(rep.recv())
            rep.reply(cf32(2, 1.0), 3.0, 4.0)

        server = threading.Thread(target=serve)
        server.start()
        reply = req.request(cf32(4, 1j), 1.0, 2.0, timeout_ms=5000)
        server.join(10)
        return [*seen, reply]


ROLE_CASES = [
    pytest.param(publish_subscribe, id="subscriber"),
    pytest.param(push_pull, id="pull"),
    pytest.param(request_reply, id="request_reply"),
]


@pytest.mark.parametrize("exchange", ROLE_CASES)
def test_every_receiving_role_names_its_stream(nats_server, stream_name, exchange):
    blocks = exchange(nats_server.endpoint(stream_name))
    assert [b.stream for b in blocks] == [stream_name] * len(blocks)
    assert all(isinstance(b.stream, str) for b in blocks)


def test_shared_memory_blocks_name_their_stream():
    name = f"blk{uuid.uuid4().hex[:12]}"
    block, eos = publish_subscribe(f"shm://{name}")
    assert (block.kind, block.stream) == ("samples", name)
    assert (eos.kind, eos.stream) == ("eos", name)


# An end-of-stream block has no message to ask: it names the stream its
# handle's endpoint names, as the transports read the endpoint.
EOS_CASES = [
    pytest.param("{url}/{p}.*", "{p}.*", id="wildcard_name_as_given"),
    pytest.param("{url}/{p}.x", "{p}.x", id="name"),
    pytest.param("{url}", "default", id="no_name"),
    pytest.param("{url}/", "default", id="empty_name"),
]


@pytest.mark.parametrize("endpoint, expected", EOS_CASES)
def test_end_of_stream_block_names_the_endpoint_stream(nats_server, stream_name, endpoint,
                                                       expected):
    endpoint = endpoint.format(url=nats_server.url, p=stream_name)
    publish_to = endpoint.replace("*", "x")
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(publish_to, "cf32") as pub:
        pub.send_eos()
        pub.flush(5000)
        eos = sub.recv()
    assert (eos.kind, eos.stream) == ("eos", expected.format(p=stream_name))
