"""Both bridges (vantrel bridge and vantrel-bridge) from NATS into shm://: a
subscriber on the shared-memory side finds rings only inside its receives,
so one that takes the first telemetry block and is then busy elsewhere
(record validating the stream's metadata) still gets the samples and the
end of stream that came meanwhile, from a bridge already gone."""

from __future__ import annotations

import numpy as np
import pytest

import vantrel
from clirun import Background, bridge_program


def start(tool: str, *args: str) -> Background:
    return Background(*args, command=[bridge_program()]) if tool == "vantrel-bridge" else Background(tool, *args)


@pytest.mark.parametrize("tool", ["bridge", "vantrel-bridge"])
def test_a_subscriber_away_after_the_first_telemetry_block_gets_the_rest(transports, stream_name, tool):
    near = transports.get("nats").endpoint(stream_name)
    far = transports.get("shm").endpoint("far")
    samples = np.arange(2 * 700, dtype=np.int16).reshape(700, 2)
    # Subscribed before the bridge names any ring: it attaches them in its receives.
    with vantrel.Subscriber(far, timeout_ms=5000) as sub:
        bridge = start(tool, near, far, "--once")
        try:
            bridge.wait_for_stderr("forwarding")
            with vantrel.Publisher(near, "tlm") as tlm, vantrel.Publisher(near, "ci16") as pub:
                tlm.send(np.zeros(3, vantrel.TLM_DTYPE), 1e6, 100e6)
                tlm.flush(2000)
                first = sub.recv()
                assert first.kind == "telemetry"
                # The subscriber is away until the bridge has forwarded
                # everything, ended and removed its rings.
                for _ in range(4):
                    pub.send(samples, 1e6, 100e6)
                pub.send_eos()
                pub.drain(2000)
                rc, _, err = bridge.finish()
                assert rc == 0, err
        finally:
            bridge.kill()
        kinds = []
        while not kinds or kinds[-1] != "eos":
            try:
                block = sub.recv()
            except vantrel.StreamTimeout:
                pytest.fail(f"the stream stopped after {kinds}: the samples ring was never seen")
            kinds.append(block.kind)
            if block.kind == "samples":
                np.testing.assert_array_equal(block.samples, samples)
    assert kinds == ["samples"] * 4 + ["eos"]
