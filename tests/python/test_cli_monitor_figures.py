"""What monitor's figures say and when monitor and bridge stop, on every
transport: the tuning columns (a retune shows), latency only from blocks
stamped near the clock, total rates from the first block, and one rule for
end-of-stream (--once, --follow) and --duration."""

from __future__ import annotations

import re
import subprocess
import time

import pytest

import dplib
import vantrel
from clirun import Background, on_a_terminal, vantrel as run_vantrel
from natsfixture import free_port
from test_cli_monitor_bridge import BRIDGE_COLUMNS, COLUMNS, parse_tsv
from transports import FrameWriter

TUNING_COLUMNS = [*COLUMNS, "center_freq_hz", "sample_rate_hz"]
N = 1000  # samples per block
CODES = {"ci16": dplib.DP_SAMPLE_CI16, "cf32": dplib.DP_SAMPLE_CF32, "ci8": dplib.DP_SAMPLE_CI8}
BYTES_PER_SAMPLE = {"ci16": 4, "cf32": 8, "ci8": 2}
JAN_2024_NS = 1_704_067_200 * 10**9


def send(writer: FrameWriter, sample_type: str, seq: int, timestamp_ns: int | None = None,
         rate: float = 1e6, fc: float = 0.0) -> None:
    writer.send(CODES[sample_type], dplib.DP_KIND_SAMPLES, seq, time.time_ns() if timestamp_ns is None else timestamp_ns,
                rate, fc, N, bytes(N * BYTES_PER_SAMPLE[sample_type]))


@pytest.fixture
def watch(request):
    """Starts monitor on an endpoint and returns once its subscription is in
    place; a monitor still running when the test ends is killed."""
    def start(endpoint: str, *options: str) -> Background:
        mon = Background("monitor", endpoint, *options)
        request.addfinalizer(mon.kill)
        mon.wait_for_stderr("watching")
        return mon
    return start


def totals(out: str, columns: list[str] = COLUMNS) -> dict[str, dict]:
    return {r["type"]: r for r in parse_tsv(out, columns) if r["time_s"] == "total"}


def test_tuning_columns_show_a_retune(transport, stream_name, watch):
    endpoint = transport.endpoint(stream_name)
    mon = watch(endpoint, "--tuning")
    with FrameWriter(endpoint) as writer:
        for seq in (0, 1):
            send(writer, "ci16", seq, rate=1.024e6, fc=433.92e6)
        time.sleep(1.3)  # at least one line per second in between
        for seq in (2, 3):
            send(writer, "ci16", seq, rate=2.048e6, fc=100.3e6 + 0.5)
        writer.send_eos()
        rc, out, err = mon.finish()
    assert rc == 0, err
    rows = parse_tsv(out, TUNING_COLUMNS)
    tunings = [(r["center_freq_hz"], r["sample_rate_hz"]) for r in rows if r["time_s"] != "total"]
    assert tunings[0] == ("433920000", "1024000")
    total = totals(out, TUNING_COLUMNS)["ci16"]
    assert (total["center_freq_hz"], total["sample_rate_hz"], total["count"]) == ("100300000.5", "2048000", "4")


# Per sample type: the blocks' timestamps (None: the clock at the send, else
# an offset from it in seconds, or an absolute time in ns) and the latency
# the total line shows, in ms ("—": none).
LATENCY_CASES = {
    "ci16": ([None, ("offset", 86_400)], (-1_000, 5_000)),   # a block a day ahead is left out
    "ci8": ([("offset", -30)], (29_000, 40_000)),            # 30 s late is still a latency
    "cf32": ([("at", JAN_2024_NS)], "—"),                    # a replayed 2024 recording
}


def stamp(when) -> int | None:
    if when is None:
        return None
    how, value = when
    return time.time_ns() + value * 10**9 if how == "offset" else value


def test_latency_only_from_blocks_stamped_near_the_clock(transport, stream_name, watch):
    endpoint = transport.endpoint(stream_name)
    mon = watch(endpoint)
    with FrameWriter(endpoint) as writer:
        seqs = {key: 0 for key in LATENCY_CASES}
        for key, (stamps, _) in LATENCY_CASES.items():
            for when in stamps:
                send(writer, key, seqs[key], stamp(when))
                seqs[key] += 1
        writer.send_eos()
        rc, out, err = mon.finish()
    assert rc == 0, err
    assert err.count("latency is left out") == 1  # said once, for the first such block
    for key, (_, expected) in LATENCY_CASES.items():
        shown = totals(out)[key]["latency_ms"]
        if expected == "—":
            assert shown == "—", key
        else:
            assert expected[0] < float(shown) < expected[1], (key, shown)


def test_total_rate_is_counted_from_the_first_block(transport, stream_name, watch):
    endpoint = transport.endpoint(stream_name)
    mon = watch(endpoint)
    with FrameWriter(endpoint) as writer:
        time.sleep(1.5)  # nothing comes for a while
        for seq in range(20):
            send(writer, "ci16", seq)
            time.sleep(0.01)
        writer.send_eos()
        rc, out, err = mon.finish()
    assert rc == 0, err
    # 20 blocks in about 0.3 s: counted from the start they would be below 14/s.
    assert float(totals(out)["ci16"]["blocks_per_s"]) > 30


def test_monitor_follow_carries_on_past_end_of_stream_until_duration(transport, stream_name, watch):
    endpoint = transport.endpoint(stream_name)
    mon = watch(endpoint, "--follow", "--duration", "1.2")
    started = time.monotonic()
    with FrameWriter(endpoint) as writer:
        for seq in (0, 1, 2):
            send(writer, "ci16", seq)
        writer.send_eos()
        time.sleep(0.3)
        for seq in (7, 8):  # the next stream numbers its blocks afresh: no gap
            send(writer, "ci16", seq)
        writer.send_eos()
        rc, out, err = mon.finish()
    assert rc == 0, err
    assert time.monotonic() - started > 1.0
    assert "stopped: duration reached" in err
    assert (totals(out)["ci16"]["count"], totals(out)["ci16"]["gaps"]) == ("5", "0")


def test_bridge_duration_ends_it_past_an_end_of_stream(transport, stream_name):
    src, dst = transport.endpoint(stream_name), transport.endpoint(stream_name + "_far")
    bridge = Background("bridge", src, dst, "--duration", "1.5", "--tuning")
    bridge.wait_for_stderr("forwarding")
    got = []
    try:
        with vantrel.Subscriber(dst, timeout_ms=5000) as sub, FrameWriter(src) as writer:
            for seq in (0, 1, 2):
                send(writer, "ci16", seq, rate=2.4e6, fc=-1.5e3)
            writer.send_eos()
            for block in sub:  # ends at the forwarded end-of-stream
                got.append(block.seq)
            assert bridge.proc.poll() is None  # still forwarding: --follow is its default
            rc, out, err = bridge.finish()
    finally:
        bridge.kill()
    assert got == [0, 1, 2]
    assert rc == 0, err
    assert "stopped: duration reached, 1 stream forwarded" in err
    total = totals(out, [*BRIDGE_COLUMNS, "center_freq_hz", "sample_rate_hz"])["ci16"]
    assert (total["count"], total["center_freq_hz"], total["sample_rate_hz"]) == ("3", "-1500", "2400000")


@pytest.mark.parametrize("command", ["monitor", "bridge"])
def test_once_and_follow_exclude_each_other_and_are_in_the_help(command):
    endpoints = ["nats://127.0.0.1:1/a"] + (["nats://127.0.0.1:1/b"] if command == "bridge" else [])
    r = run_vantrel(command, *endpoints, "--once", "--follow")
    assert r.returncode == 2 and "not allowed with argument" in r.stderr and "Traceback" not in r.stderr
    text = run_vantrel(command, "--help").stdout
    assert "when it stops (monitor and bridge alike):" in text
    for option in ("--once", "--follow", "--duration S"):
        assert option in text


def test_the_table_shows_the_tuning_and_totals_from_the_first_block(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with on_a_terminal("monitor", endpoint, stderr=subprocess.PIPE) as (proc, read):
        proc.stderr.readline()  # "watching": the subscription is in place
        with FrameWriter(endpoint) as writer:
            time.sleep(1.2)  # nothing comes for a while
            for seq in range(10):
                send(writer, "ci16", seq, rate=2.4e6, fc=433.92e6)
                time.sleep(0.02)
            time.sleep(1.1)  # one table drawn with the blocks
            writer.send_eos()
            text = read()
        assert proc.wait(timeout=10) == 0
    assert "fc MHz" in text and "rate Msps" in text
    assert "433.920000" in text and "2.400000" in text
    # 10,000 samples in about 1.3 s from the first block; from the start about 2.5 s.
    msps = float(re.search(r"ci16: 10 blocks, 10000 samples, [0-9.]+ MB, ([0-9.]+) Msps", text).group(1))
    assert msps > 0.0055


@pytest.mark.parametrize("zmq_side", ["src", "dst"])
def test_bridge_duration_with_a_zeromq_end(nats_server, stream_name, zmq_side):
    pytest.importorskip("zmq", reason="pyzmq is not installed (pip install 'vantrel[zmq]')")
    door = f"zmq+tcp://127.0.0.1:{free_port()}?type=cf32"  # nobody on the other side of it
    stream = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(stream, timeout_ms=10_000) as sub:
        r = run_vantrel("bridge", *((door, stream) if zmq_side == "src" else (stream, door)), "--duration", "1",
                        timeout_s=20)
        assert r.returncode == 0, r.stderr
        assert "duration reached" in r.stderr
        if zmq_side == "src":  # ending the bridge ends the vantrel stream it made
            assert list(sub) == []
