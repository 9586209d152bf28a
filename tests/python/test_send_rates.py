"""Sample rates and centre frequencies a send refuses: a rate that is not a
finite number above 0 (or beyond 1 THz) and a centre frequency that is not
finite raise ValueError naming the argument, and nothing is sent. Through
Publisher and StreamSink on every transport, and through the tools' options."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

import vantrel
from clirun import vantrel as run_vantrel
from vantrel.wfm import StreamSink

BAD = {
    "zero rate": (0.0, 1e8, "sample rate"),
    "negative rate": (-1.0, 1e8, "sample rate"),
    "NaN rate": (math.nan, 1e8, "sample rate"),
    "infinite rate": (math.inf, 1e8, "sample rate"),
    "rate beyond 1 THz": (1e15, 1e8, "sample rate"),
    "NaN centre frequency": (1e6, math.nan, "centre frequency"),
    "infinite centre frequency": (1e6, -math.inf, "centre frequency"),
}


def only_good_block_arrives(sub: vantrel.Subscriber) -> None:
    block = sub.recv(timeout_ms=5000)
    assert (block.seq, block.sample_rate, block.center_freq) == (0, 2e6, 5e6)


@pytest.mark.parametrize("case", BAD)
def test_publisher_send_refuses(transport, stream_name, case):
    rate, fc, what = BAD[case]
    ep = transport.endpoint(stream_name)
    with vantrel.Publisher(ep, "ci16") as pub, vantrel.Subscriber(ep, timeout_ms=5000) as sub:
        with pytest.raises(ValueError, match=f"(sample_rate|center_freq) must be a finite {what}"):
            pub.send(np.ones((16, 2), np.int16), rate, fc)
        pub.send(np.ones((16, 2), np.int16), 2e6, 5e6)  # the handle goes on; the refused send used no seq
        only_good_block_arrives(sub)


@pytest.mark.parametrize("case", BAD)
def test_streamsink_send_refuses(transport, stream_name, case):
    rate, fc, what = BAD[case]
    ep = transport.endpoint(stream_name)
    with StreamSink(ep, "cf32") as sink, vantrel.Subscriber(ep, timeout_ms=5000) as sub:
        with pytest.raises(ValueError, match=f"(fs|fc) must be a finite {what}"):
            sink.send(np.ones(16, np.complex64), rate, fc)
        assert sink.send(np.ones(16, np.complex64), 2e6, 5e6) == 0
        only_good_block_arrives(sub)


def test_telemetry_keeps_its_rate_of_zero(transport, stream_name):
    ep = transport.endpoint(stream_name)
    with vantrel.Publisher(ep, "tlm") as pub, vantrel.Subscriber(ep, timeout_ms=5000) as sub:
        pub.send(np.zeros(2, dtype=vantrel.TLM_DTYPE), 0.0, 0.0)
        assert sub.recv().kind == "telemetry"


@pytest.mark.parametrize("option, value", [
    ("--rate", "0"), ("--rate", "-1"), ("--rate", "nan"), ("--rate", "inf"), ("--rate", "1e15"),
    ("--fc", "nan"), ("--fc", "inf"),
])
def test_gen_refuses_the_option(transport, stream_name, option, value):
    r = run_vantrel("gen", transport.endpoint(stream_name), f"{option}={value}", "--duration", "1")
    assert r.returncode == 2, r.stderr
    assert "Traceback" not in r.stderr and len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("rate", [1e15, 0])
def test_play_refuses_a_recording_of_a_bad_rate(transport, stream_name, tmp_path, rate):
    base = tmp_path / "rec"
    Path(f"{base}.sigmf-data").write_bytes(b"\0" * 64)
    Path(f"{base}.sigmf-meta").write_text(json.dumps({
        "global": {"core:datatype": "ci16_le", "core:version": "1.2.0", "core:sample_rate": rate},
        "captures": [{"core:sample_start": 0, "core:frequency": 1e8}], "annotations": []}))
    r = run_vantrel("play", f"{base}.sigmf-meta", transport.endpoint(stream_name))
    assert r.returncode == 2, r.stderr
    assert "sample_rate" in r.stderr and "Traceback" not in r.stderr
