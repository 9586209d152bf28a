"""vantrel monitor and vantrel bridge against real servers."""

from __future__ import annotations

import json
import time
from pathlib import Path

import numpy as np
import pytest

import vantrel
from clirun import Background, on_a_terminal, publish_frames, vantrel as run_vantrel

COLUMNS = ["time_s", "type", "blocks_per_s", "msps", "mb_per_s", "power_dbfs", "gaps", "joined",
           "latency_ms", "connected", "reconnects", "dropped", "count", "last", "refused"]
# The bridge is a producer too: it also shows the blocks whose send failed.
BRIDGE_COLUMNS = [*COLUMNS[:12], "lost", *COLUMNS[12:]]


def parse_tsv(text: str, columns: list[str] = COLUMNS) -> list[dict]:
    lines = text.splitlines()
    assert lines[0].split("\t") == columns, lines[:2]
    rows = [dict(zip(columns, line.split("\t"))) for line in lines[1:]]
    assert all(len(line.split("\t")) == len(columns) for line in lines[1:]), lines
    return rows


def send_telemetry(endpoint: str, probes: dict[int, list[float]]) -> None:
    with vantrel.Publisher(endpoint, "tlm") as pub:
        for pid, values in probes.items():
            records = np.zeros(len(values), dtype=vantrel.TLM_DTYPE)
            records["probe"] = pid
            records["value"] = values
            records["stamp"] = np.arange(len(values))
            pub.send(records, 0.0, 0.0)
        pub.flush(2000)


def test_monitor_lines_per_second_with_power_rate_and_telemetry(nats_server, stream_name):
    ep = nats_server.endpoint(stream_name)
    mon = Background("monitor", ep)
    mon.wait_for_stderr("watching")
    try:
        gen = Background("gen", ep, "--rate", "256k", "--block", "16384", "--tone", "10k:-20", "--duration", "2.5")
        time.sleep(0.5)
        send_telemetry(ep, {3: [1.0, 2.0, 3.5], 7: [0.25]})
        rc_gen, _, err = gen.finish()
        assert rc_gen == 0, err
        rc, out, err = mon.finish()
    finally:
        mon.kill()
    assert rc == 0, err
    rows = parse_tsv(out)
    per_second = [r for r in rows if r["time_s"] != "total" and r["type"] == "ci16"]
    assert len(per_second) >= 2
    for r in per_second:
        assert float(r["power_dbfs"]) == pytest.approx(-20.0, abs=0.05)
        assert r["gaps"] == "0" and r["joined"] == "0"
        assert r["connected"] in ("—", "yes")
    # A full second in the middle carries the generator's rate.
    assert max(float(r["msps"]) for r in per_second) == pytest.approx(0.256, rel=0.3)
    total = {r["type"]: r for r in rows if r["time_s"] == "total"}
    assert total["ci16"]["count"] == str(-(-640_000 // 16384))  # every block, the last one shorter
    assert float(total["ci16"]["power_dbfs"]) == pytest.approx(-20.0, abs=0.05)
    assert (total["tlm#3"]["count"], total["tlm#3"]["last"]) == ("3", "3.5")
    assert (total["tlm#7"]["count"], total["tlm#7"]["last"]) == ("1", "0.25")


def test_monitor_counts_lost_blocks(nats_server, stream_name):
    ep = nats_server.endpoint(stream_name)
    mon = Background("monitor", ep)
    mon.wait_for_stderr("watching")
    try:
        frames = [dict(seq=s, n=500, rate=1e6, fc=0.0, ts=time.time_ns(), type="cf32") for s in (0, 1, 5, 6, 9)]
        publish_frames(nats_server.url, stream_name, frames)
        rc, out, err = mon.finish()
    finally:
        mon.kill()
    assert rc == 1, err  # blocks were lost
    assert "stopped: end-of-stream, 5 blocks lost" in err
    total = {r["type"]: r for r in parse_tsv(out) if r["time_s"] == "total"}
    assert (total["cf32"]["count"], total["cf32"]["gaps"]) == ("5", "5")


def test_monitor_counts_blocks_joined_from_fragments(small_payload_server, stream_name):
    ep = small_payload_server.endpoint(stream_name)
    mon = Background("monitor", ep)
    mon.wait_for_stderr("watching")
    try:
        # 4,096 ci16 samples are 16 KiB: four fragments or more at a 4 KiB max payload.
        r = run_vantrel("gen", ep, "--rate", "100k", "--block", "4096", "--duration", "0.2", "--fast")
        assert r.returncode == 0, r.stderr
        rc, out, err = mon.finish()
    finally:
        mon.kill()
    assert rc == 0, err
    total = {r["type"]: r for r in parse_tsv(out) if r["time_s"] == "total"}
    assert (total["ci16"]["count"], total["ci16"]["joined"], total["ci16"]["gaps"]) == ("5", "5", "0")


def test_monitor_on_a_terminal_redraws_a_table(nats_server, stream_name):
    ep = nats_server.endpoint(stream_name)
    # The monitor ends at gen's end of stream (its default); the first table
    # on the terminal says it has subscribed, however slow its start.
    with on_a_terminal("monitor", ep, "--duration", "30") as (proc, read):
        read(until="waiting for blocks")
        r = run_vantrel("gen", ep, "--rate", "100k", "--block", "10000", "--duration", "1")
        assert r.returncode == 0, r.stderr
        text = read()
        assert proc.wait(timeout=10) == 0
    assert "\x1b[" in text                     # moved back over the previous table
    assert "blocks/s" in text and "latency ms" in text
    assert "summary:" in text and "ci16: 10 blocks, 100000 samples" in text


def record_in_background(endpoint: str, path: Path) -> Background:
    rec = Background("record", endpoint, str(path))
    rec.wait_for_stderr("recording")
    return rec


def test_bridge_once_forwards_a_stream_unchanged(nats_server, small_payload_server, stream_name, tmp_path):
    src = nats_server.endpoint(stream_name)
    dst = small_payload_server.endpoint(stream_name)  # another server, with fragments on the far side
    here, there = record_in_background(src, tmp_path / "here"), record_in_background(dst, tmp_path / "there")
    bridge = Background("bridge", src, dst, "--once")
    bridge.wait_for_stderr("forwarding")
    try:
        r = run_vantrel("gen", src, "--type", "cf32", "--rate", "500k", "--fc", "7M", "--block", "3000",
                        "--duration", "0.2", "--fast")
        assert r.returncode == 0, r.stderr
        rc, out, err = bridge.finish()
        assert rc == 0, err
        for rec in (here, there):
            rc_rec, _, err_rec = rec.finish()
            assert rc_rec == 0, err_rec
            assert "end-of-stream" in err_rec
    finally:
        for p in (bridge, here, there):
            p.kill()
    assert (tmp_path / "here.sigmf-data").read_bytes() == (tmp_path / "there.sigmf-data").read_bytes()
    meta_here = json.loads((tmp_path / "here.sigmf-meta").read_text())
    meta_there = json.loads((tmp_path / "there.sigmf-meta").read_text())
    assert meta_here["captures"] == meta_there["captures"]  # frequency and timestamps kept
    assert meta_there["global"]["core:sample_rate"] == 500e3
    total = {r["type"]: r for r in parse_tsv(out, BRIDGE_COLUMNS) if r["time_s"] == "total"}
    assert total["cf32"]["count"] == str(-(-100_000 // 3000))
    assert total["cf32"]["lost"] == "0"
    assert "1 stream forwarded" in err


def test_bridge_keeps_sequence_numbers(nats_server, stream_name, tmp_path):
    src, dst = nats_server.endpoint(stream_name), nats_server.endpoint(stream_name + "_far")
    there = record_in_background(dst, tmp_path / "there")
    bridge = Background("bridge", src, dst, "--once")
    bridge.wait_for_stderr("forwarding")
    try:
        frames = [dict(seq=s, n=100, rate=1e6, fc=5e6, ts=1_000_000 + s * 100_000, type="ci16") for s in (4, 5, 8)]
        publish_frames(nats_server.url, stream_name, frames)
        rc, _, err = bridge.finish()
        rc_rec, _, err_rec = there.finish()
    finally:
        bridge.kill()
        there.kill()
    assert rc == 1 and rc_rec == 1, err + err_rec  # two blocks were lost on the way in
    if "cannot forward frames with their own header" in err:
        pytest.skip("this library has no frame forwarding with the caller's header (dp_pub_send_frame)")
    meta = json.loads((tmp_path / "there.sigmf-meta").read_text())
    assert [(a["core:sample_start"], a["vantrel:lost_blocks"]) for a in meta["annotations"]] == [(200, 2)]


def test_bridge_without_once_carries_on_after_end_of_stream(nats_server, stream_name, tmp_path):
    src, dst = nats_server.endpoint(stream_name), nats_server.endpoint(stream_name + "_far")
    bridge = Background("bridge", src, dst)
    bridge.wait_for_stderr("forwarding")
    try:
        for k in range(2):
            rec = record_in_background(dst, tmp_path / f"run{k}")
            r = run_vantrel("gen", src, "--rate", "100k", "--block", "1000", "--duration", "0.05", "--fast")
            assert r.returncode == 0, r.stderr
            rc_rec, _, err_rec = rec.finish()
            assert rc_rec == 0 and "end-of-stream" in err_rec, err_rec
            assert (tmp_path / f"run{k}.sigmf-data").stat().st_size == 5000 * 4
        assert bridge.proc.poll() is None  # still forwarding
        bridge.interrupt()
        rc, _, err = bridge.finish()
    finally:
        bridge.kill()
    assert rc == 130, err
    assert "2 streams forwarded" in err
    assert "Traceback" not in err
