"""A block the library refuses on receipt (garbage on the stream's subject, a
fragmented block with a fragment missing) is a gap: the receiving tools
count it, say it, carry on with the blocks after it and exit 1 at the end.
Frames are built and published raw with nats-py."""

from __future__ import annotations

import asyncio
import json
import struct
import warnings
from pathlib import Path

import pytest
import sigmf

import dplib
from clirun import frame_payload
from test_cli_exit_rule import start
from test_cli_monitor_bridge import parse_tsv

RATE, FC, N = 1_024_000.0, 433.92e6, 1000
T0 = 1_700_000_000_000_000_000
CI16 = dplib.DP_SAMPLE_CI16


def whole(seq: int) -> bytes:
    payload = frame_payload(seq, N, "ci16")
    return dplib.pack_header(CI16, dplib.DP_KIND_SAMPLES, 0, len(payload), seq, T0 + seq * round(N * 1e9 / RATE),
                             RATE, FC, N) + payload


def fragments(seq: int, count: int) -> list[bytes]:
    """Block `seq` cut into `count` fragments of whole samples."""
    payload = frame_payload(seq, N, "ci16")
    per = N // count
    out = []
    for index in range(count):
        first = index * per
        n = per if index < count - 1 else N - first
        part = payload[first * 4:(first + n) * 4]
        header = dplib.pack_header(CI16, dplib.DP_KIND_SAMPLES, dplib.DP_FLAG_FRAGMENT, len(part), seq,
                                   T0 + seq * round(N * 1e9 / RATE), RATE, FC, n)
        out.append(header + struct.pack(dplib.FRAG_FORMAT, index, count, len(payload), first * 4) + part)
    return out


def publish_raw(url: str, name: str, messages: list[bytes]) -> None:
    import nats

    async def scenario() -> None:
        nc = await nats.connect(url)
        for data in messages:
            subject = f"iq.{name}.EOS" if data[14:16] == struct.pack("<H", dplib.DP_KIND_EOS) else f"iq.{name}.CI16"
            await nc.publish(subject, data)
            await nc.flush()  # in order, one at a time
        await nc.close()

    asyncio.run(scenario())


def damaged_stream() -> list[bytes]:
    """Blocks 0 to 4: garbage after block 1, block 3 with its middle fragment lost."""
    first, _, last = fragments(3, 3)
    eos = dplib.pack_header(0, dplib.DP_KIND_EOS, 0, 0, 5, 0, 0.0, 0.0, 0)
    return [whole(0), whole(1), b"\x00garbage, not a frame" * 5, whole(2), first, last, whole(4), eos]


READY = {"record": "recording", "monitor": "watching", "bridge": "forwarding", "vantrel-bridge": "forwarding"}


def args_for(tool: str, ep: str, far: str, out: str) -> list[str]:
    return {"record": [ep, out], "monitor": [ep], "bridge": [ep, far, "--once"],
            "vantrel-bridge": ["--once", ep, far]}[tool]


@pytest.mark.parametrize("tool, said", [
    ("record", "2 invalid blocks skipped; stopped: end-of-stream"),
    ("monitor", "stopped: end-of-stream, 1 block lost, 2 invalid blocks skipped"),
    ("bridge", "1 stream forwarded, 1 block lost, 2 invalid blocks skipped"),
    ("vantrel-bridge", "stopped: end-of-stream; 5 frames"),
])
def test_an_invalid_or_incomplete_block_is_a_counted_gap(nats_server, stream_name, tmp_path, tool, said):
    ep, far = nats_server.endpoint(stream_name), nats_server.endpoint(stream_name + "_far")
    out = tmp_path / "rec"
    cmd = start(tool, *args_for(tool, ep, far, str(out)))
    try:
        cmd.wait_for_stderr(READY[tool])
        publish_raw(nats_server.url, stream_name, damaged_stream())
        rc, stdout, err = cmd.finish()
    finally:
        cmd.kill()
    assert rc == 1, err
    assert said in err and "Traceback" not in err
    assert "invalid" in err
    if tool == "vantrel-bridge":
        assert "1 blocks lost, 2 invalid frames skipped" in err
    if tool == "monitor":
        total = {r["type"]: r for r in parse_tsv(stdout) if r["time_s"] == "total"}
        assert (total["ci16"]["count"], total["ci16"]["gaps"]) == ("4", "1")
    if tool == "record":
        # The blocks after each gap are kept; each gap has its annotation.
        assert Path(f"{out}.sigmf-data").read_bytes() == b"".join(frame_payload(s, N, "ci16") for s in (0, 1, 2, 4))
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            recording = sigmf.fromfile(f"{out}.sigmf-meta")
            recording.validate()
        assert recording.sample_count == 4 * N
        meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
        notes = [(a["core:sample_start"], a.get("vantrel:lost_blocks"), a["core:comment"]) for a in meta["annotations"]]
        assert [(start, lost) for start, lost, _ in notes] == [(2 * N, None), (3 * N, 1)]
        assert notes[0][2].startswith("1 invalid block skipped")
        assert notes[1][2].startswith("1 block lost (sequence 2 to 4); 1 invalid block skipped")
        assert meta["global"]["vantrel:lost_blocks"] == 1


def test_garbage_alone_leaves_the_recording_whole_but_exits_1(nats_server, stream_name, tmp_path):
    ep = nats_server.endpoint(stream_name)
    out = tmp_path / "rec"
    cmd = start("record", ep, str(out))
    try:
        cmd.wait_for_stderr("recording")
        eos = dplib.pack_header(0, dplib.DP_KIND_EOS, 0, 0, 2, 0, 0.0, 0.0, 0)
        publish_raw(nats_server.url, stream_name, [whole(0), whole(1), b"DPSTREAM" + b"\xff" * 80, eos])
        rc, _, err = cmd.finish()
    finally:
        cmd.kill()
    assert rc == 1, err
    assert "1 invalid block skipped; stopped: end-of-stream" in err
    meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
    # Skipped after the last block: annotated at the end of the recording.
    assert [(a["core:sample_start"], a["core:comment"][:23]) for a in meta["annotations"]] == \
        [(2 * N, "1 invalid block skipped")]
    assert meta["global"]["vantrel:sample_count"] == 2 * N
