"""Striped streams (?stripes=N) through the Python faces and the command,
against a real nats-server: the roles and StreamSink in order and exact,
mixed with unstriped peers, the stripe figures, refused endpoints, and
`vantrel monitor` showing the stripes."""

from __future__ import annotations

import time

import numpy as np
import pytest

import vantrel
from clirun import Background, vantrel as run_vantrel
from vantrel.wfm import StreamSink

BLOCKS = 120


def block_values(seq: int) -> np.ndarray:
    """Samples that say which block they are; sizes that do not follow the stripe."""
    n = 500 + (seq * 2654435761 >> 7) % 3000
    return (np.arange(2 * n, dtype=np.int64) + seq * 7919).astype(np.int16)


def with_stripes(endpoint: str, stripes: int) -> str:
    return f"{endpoint}?stripes={stripes}" if stripes else endpoint


@pytest.mark.parametrize("pub_stripes,sub_stripes", [(1, 1), (4, 4), (8, 8), (0, 4), (4, 0), (3, 5)],
                         ids=["one", "four", "eight", "striped_sub_only", "plain_sub", "uneven"])
def test_roles_stream_exactly_and_in_order(nats_server, stream_name, pub_stripes, sub_stripes):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(with_stripes(endpoint, sub_stripes), timeout_ms=5000) as sub, \
            vantrel.Publisher(with_stripes(endpoint, pub_stripes), "ci16") as pub:
        for seq in range(BLOCKS):
            pub.send(block_values(seq), 1e6, 1e8)
        pub.send_eos()
        got = []
        for block in sub:
            assert block.stream == stream_name
            assert np.array_equal(np.asarray(block.samples).reshape(-1), block_values(block.seq))
            got.append(block.seq)
        figures = sub.stripes
    if sub_stripes:
        assert got == list(range(BLOCKS))
        assert figures["stripes"] == sub_stripes and figures["connected"] == sub_stripes
        assert figures["gaps"] == 0 and figures["late"] == 0
    else:
        assert sorted(got) == list(range(BLOCKS))  # every block, in whatever order they came
        assert figures["stripes"] == 1


def test_stream_sink_on_stripes(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(with_stripes(endpoint, 4), timeout_ms=5000) as sub:
        with StreamSink(with_stripes(endpoint, 4), "ci16") as sink:
            for seq in range(40):
                assert sink.send(np.full(1000 + seq, seq, dtype=np.complex64), 1e6, 1e8) == 0
            sink.send_eos()
        got = [(b.seq, b.num_samples) for b in sub]
    assert got == [(seq, 1000 + seq) for seq in range(40)]


@pytest.mark.parametrize("endpoint_tail,reason", [
    ("?stripes=0", "from 1 to 16"),
    ("?stripes=17", "from 1 to 16"),
    ("?reorder_ms=5", "for striped subscribers only"),
])
def test_refused_stripe_options(nats_server, stream_name, endpoint_tail, reason):
    with pytest.raises(vantrel.StreamError, match=reason):
        vantrel.Subscriber(nats_server.endpoint(stream_name) + endpoint_tail)


def test_tilde_token_refused_in_names(nats_server):
    with pytest.raises(vantrel.StreamError, match="reserved for stripes"):
        vantrel.Publisher(nats_server.endpoint("radio.~1"), "ci16")


def test_shm_handles_have_no_stripes(stream_name):
    with vantrel.Subscriber(f"shm://{stream_name}") as sub:
        assert sub.stripes is None


def test_monitor_shows_the_stripes(nats_server, stream_name):
    endpoint = with_stripes(nats_server.endpoint(stream_name), 4)
    mon = Background("monitor", endpoint)
    mon.wait_for_stderr("watching")
    try:
        gen = run_vantrel("gen", endpoint, "--rate", "1M", "--block", "8192", "--duration", "1.5")
        assert gen.returncode == 0, gen.stderr
        rc, out, err = mon.finish()
    finally:
        mon.kill()
    assert rc == 0, err
    lines = out.splitlines()
    head = lines[0].split("\t")
    assert head[-4:] == ["stripes", "reordered", "late", "held_max"]
    rows = [dict(zip(head, line.split("\t"))) for line in lines[1:]]
    total = next(r for r in rows if r["time_s"] == "total")
    assert total["stripes"] == "4/4"
    assert total["gaps"] == "0" and total["late"] == "0"
    assert "stripes 4/4 up" in err


def test_monitor_of_an_unstriped_endpoint_keeps_its_columns(nats_server, stream_name):
    mon = Background("monitor", nats_server.endpoint(stream_name), "--duration", "0.5")
    rc, out, err = mon.finish()
    assert rc == 0, err
    assert "stripes" not in out and "stripes" not in err
