"""What a hostile or broken peer sends on NATS is refused, counted and gone
past: the handles' refused and last_refusal, vantrel monitor's refused
column, and vantrel bridge skipping what the destination cannot take."""

from __future__ import annotations

import asyncio
import os
import struct
import time

import numpy as np
import pytest

import dplib
import vantrel
from clirun import Background, publish_frames

FRAG_FORMAT = "<IIQQ"


def fragment(seq: int, index: int, count: int, total: int, offset: int, payload: bytes,
             sample_type: int = dplib.DP_SAMPLE_CF32, element: int = 8) -> bytes:
    header = dplib.pack_header(sample_type, dplib.DP_KIND_SAMPLES, dplib.DP_FLAG_FRAGMENT, len(payload), seq,
                               1, 1e6, 0.0, len(payload) // element)
    return header + struct.pack(FRAG_FORMAT, index, count, total, offset) + payload


def whole(seq: int, n: int) -> bytes:
    payload = np.arange(2 * n, dtype=np.float32).tobytes()
    return dplib.pack_header(dplib.DP_SAMPLE_CF32, dplib.DP_KIND_SAMPLES, 0, len(payload), seq, 1, 1e6, 0.0,
                             n) + payload


def publish_raw(url: str, messages: list[tuple[str, bytes]]) -> None:
    import nats

    async def scenario() -> None:
        nc = await nats.connect(url)
        for subject, data in messages:
            await nc.publish(subject, data)
        await nc.flush()
        await nc.close()

    asyncio.run(scenario())


P16 = bytes(range(16))

# (messages on iq.NAME.CF32, refusals, a word of the latest reason)
HOSTILE = {
    "one_fragment_claims_4_gib": ([fragment(1, 0, 1, 0xFFFFFFF8, 0, P16)], 1, "uncovered"),
    "one_fragment_claims_256_mib": ([fragment(1, 0, 1, 256 << 20, 0, P16)], 1, "uncovered"),
    "fragments_leave_a_gap": ([fragment(2, 0, 2, 48, 0, P16), fragment(2, 1, 2, 48, 32, P16)], 1, "uncovered"),
    "later_fragment_other_total": ([fragment(3, 0, 3, 48, 0, P16), fragment(3, 1, 3, 64, 16, P16)], 1, "total"),
    "fragments_overlap": ([fragment(4, 0, 3, 48, 0, P16), fragment(4, 1, 3, 48, 8, P16)], 1, "overlaps"),
    "offset_off_element_boundary": ([fragment(5, 0, 3, 48, 0, P16), fragment(5, 1, 3, 48, 20, P16)], 1,
                                    "boundary"),
    "garbage": ([b"\x5a" * 100], 1, "no frame"),
}


@pytest.mark.parametrize("messages,refusals,reason", HOSTILE.values(), ids=HOSTILE.keys())
def test_subscriber_counts_refusals_and_the_next_frame_arrives(nats_server, stream_name, messages, refusals,
                                                              reason):
    with vantrel.Subscriber(nats_server.endpoint(stream_name), timeout_ms=3000) as sub:
        assert (sub.refused, sub.last_refusal) == (0, "")
        subject = f"iq.{stream_name}.CF32"
        publish_raw(nats_server.url, [(subject, m) for m in messages] + [(subject, whole(100, 10))])
        for _ in range(refusals):
            with pytest.raises(vantrel.StreamError) as refused:
                sub.recv()
            assert refused.value.status == dplib.DP_ERR_INVALID
            assert sub.last_refusal in str(refused.value)  # the reason, in the exception
        block = sub.recv()
        assert (block.seq, block.num_samples) == (100, 10)
        assert sub.refused == refusals
        assert reason in sub.last_refusal and subject in sub.last_refusal


def test_telemetry_between_fragments_leaves_the_block_whole(nats_server, stream_name):
    samples_subject, tlm_subject = f"iq.{stream_name}.CF32", f"iq.{stream_name}.TLM16"
    block = bytes(range(48))
    tlm = dplib.pack_header(0, dplib.DP_KIND_TLM, 0, 16, 1, 1, 0.0, 0.0, 1) + bytes(16)
    with vantrel.Subscriber(nats_server.endpoint(stream_name), timeout_ms=3000) as sub:
        publish_raw(nats_server.url, [
            (samples_subject, fragment(7, 0, 3, 48, 0, block[:16])), (tlm_subject, tlm),
            (samples_subject, fragment(7, 1, 3, 48, 16, block[16:32])), (tlm_subject, tlm),
            (samples_subject, fragment(7, 2, 3, 48, 32, block[32:])),
        ])
        kinds = [sub.recv().kind for _ in range(3)]
        assert kinds == ["telemetry", "telemetry", "samples"]
        assert sub.refused == 0


def test_monitor_shows_refusals_and_keeps_going(nats_server, stream_name):
    ep = nats_server.endpoint(stream_name)
    mon = Background("monitor", ep)
    mon.wait_for_stderr("watching")
    try:
        claim = fragment(1, 0, 1, 0xFFFFFFF8, 0, P16)
        publish_raw(nats_server.url, [(f"iq.{stream_name}.CF32", claim)] * 3)
        frames = [dict(seq=s, n=500, rate=1e6, fc=0.0, ts=time.time_ns(), type="cf32") for s in range(4)]
        publish_frames(nats_server.url, stream_name, frames)
        rc, out, err = mon.finish()
    finally:
        mon.kill()
    assert rc == 1, err  # refused frames are losses: the one exit rule
    lines = out.splitlines()
    columns = lines[0].split("\t")
    total = [dict(zip(columns, line.split("\t"))) for line in lines[1:] if line.startswith("total\tcf32")]
    assert total and total[0]["count"] == "4" and total[0]["refused"] == "3"
    assert err.count("an invalid block was skipped") == 1, err
    assert "3 refused" in err and "uncovered" in err


def test_bridge_skips_blocks_too_large_for_the_ring_and_goes_on(nats_server, stream_name, tmp_path):
    os.environ["VANTREL_SHM_BYTES"] = str(1 << 20)  # the bridge's ring: 1 MiB
    try:
        src, dst = nats_server.endpoint(stream_name), f"shm://p{os.getpid()}-{stream_name}"
        bridge = Background("bridge", src, dst, "--once")
        bridge.wait_for_stderr("forwarding")
        sub = vantrel.Subscriber(dst, timeout_ms=10000)
        try:
            # 2 MiB blocks: fragmented on NATS, too large for the ring.
            with vantrel.Publisher(src, "cf32") as pub:
                for n in (100, 1 << 18, 200, 1 << 18):
                    pub.send(np.ones(n, np.complex64), 1e6, 0.0)
                pub.send_eos()
                pub.flush(5000)
            got = [(b.seq, b.num_samples) for b in (sub.recv(), sub.recv())]
            rc, _, err = bridge.finish()
        finally:
            bridge.kill()
            sub.close()
    finally:
        del os.environ["VANTREL_SHM_BYTES"]
        for path in (f"/dev/shm/vantrel.p{os.getpid()}-{stream_name}.samples",):
            if os.path.exists(path):
                os.unlink(path)
    assert got == [(0, 100), (2, 200)]
    assert rc == 1, err  # skipped blocks are losses: the one exit rule
    assert err.count("skipping blocks too large for the destination") == 1, err
    assert "2 blocks too large for the destination skipped" in err
