"""Python receives on shm:// go through the shared-memory transport: a block a
Publisher sends reaches a Subscriber, and an idle stream times out as on NATS."""

from __future__ import annotations

import os

import numpy as np
import pytest

import vantrel


@pytest.fixture
def shm_endpoint(monkeypatch, stream_name):
    monkeypatch.setenv("VANTREL_SHM_BYTES", str(4 << 20))  # small rings: suites run side by side
    return f"shm://{stream_name}_{os.getpid()}"


def test_subscriber_receives_a_publishers_block_then_times_out(shm_endpoint):
    samples = np.arange(512, dtype=np.int16).reshape(256, 2)
    with vantrel.Subscriber(shm_endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(shm_endpoint, "ci16") as pub:
        pub.send(samples, 2.4e6, 433.92e6)
        block = sub.recv()
        assert (block.kind, block.sample_type, block.seq) == ("samples", "ci16", 0)
        assert (block.sample_rate, block.center_freq) == (2.4e6, 433.92e6)
        np.testing.assert_array_equal(block.samples, samples)
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=50)
