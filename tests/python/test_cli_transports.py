"""The `vantrel` subcommands on every transport (the `transport` fixture): record,
monitor and spectrum of the same streams on nats:// and shm://, the bridge in
each direction between them, and commands outliving a producer that dies.

Producers run in this process (or are killed children) and keep their
publisher open until the command has finished, so that what a command got is
compared with exactly what was sent."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import ExitStack
from pathlib import Path

import numpy as np
import pytest

import dplib
import vantrel
from blocks import make_samples
from clirun import Background, validated
from test_cli_monitor_bridge import parse_tsv
from test_cli_spectrum import png_size, read_csv
from transports import TRANSPORTS, FrameWriter

RATE, FC = 1_024_000.0, 433.92e6
N = 1000                                  # samples per scripted block
T0 = 1_700_000_000_123_456_789
STEP = round(N * 1e9 / RATE)              # ns per block
CODES = {"ci16": dplib.DP_SAMPLE_CI16, "cf32": dplib.DP_SAMPLE_CF32, "ci8": dplib.DP_SAMPLE_CI8}


def payload(seq: int, sample_type: str) -> bytes:
    return make_samples(sample_type, N, seed=seq).tobytes()


def tlm_records(probe: int, values: list[float]) -> np.ndarray:
    records = np.zeros(len(values), dtype=vantrel.TLM_DTYPE)
    records["probe"] = probe
    records["value"] = values
    records["stamp"] = np.arange(len(values))
    return records


# ---- record -------------------------------------------------------------------

# Frames as (seq, block slot in time, centre frequency); the captures expected
# as (sample_start, frequency, slot), the annotations as (sample_start, lost).
RECORD_CASES = {
    "whole stream": ([(0, 0, FC), (1, 1, FC), (2, 2, FC)], [(0, FC, 0)], []),
    "gap of two blocks": ([(0, 0, FC), (1, 1, FC), (4, 4, FC)], [(0, FC, 0), (2 * N, FC, 4)], [(2 * N, 2)]),
    "centre frequency change": ([(0, 0, FC), (1, 1, FC + 1e6)], [(0, FC, 0), (N, FC + 1e6, 1)], []),
    "timestamp jump": ([(0, 0, FC), (1, 40, FC)], [(0, FC, 0), (N, FC, 40)], []),
}


@pytest.mark.parametrize("sample_type, datatype", [("ci16", "ci16_le"), ("cf32", "cf32_le")])
@pytest.mark.parametrize("case", RECORD_CASES)
def test_record_writes_the_stream_as_sent(transport, stream_name, tmp_path, case, sample_type, datatype):
    scripted, want_captures, want_annotations = RECORD_CASES[case]
    endpoint = transport.endpoint(stream_name)
    path = tmp_path / "rec"
    rec = Background("record", endpoint, str(path))
    rec.wait_for_stderr("recording")
    sent = b""
    try:
        with FrameWriter(endpoint) as writer:
            for seq, slot, fc in scripted:
                data = payload(seq, sample_type)
                writer.send(CODES[sample_type], dplib.DP_KIND_SAMPLES, seq, T0 + slot * STEP, RATE, fc, N, data)
                sent += data
            writer.send_eos()
            rc, _, err = rec.finish()
    finally:
        rec.kill()
    assert rc == (1 if want_annotations else 0), err  # lost blocks make the exit status 1
    assert "stopped: end-of-stream" in err and "Traceback" not in err
    assert Path(f"{path}.sigmf-data").read_bytes() == sent
    recording = validated(path)
    assert recording.sample_count == len(scripted) * N
    meta = json.loads(Path(f"{path}.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == datatype
    assert meta["global"]["core:sample_rate"] == RATE
    assert meta["global"]["core:description"] == f"recorded from {endpoint}"
    assert [(c["core:sample_start"], c["core:frequency"], c["vantrel:timestamp_ns"]) for c in meta["captures"]] == \
        [(start, fc, T0 + slot * STEP) for start, fc, slot in want_captures]
    assert [(a["core:sample_start"], a["vantrel:lost_blocks"]) for a in meta["annotations"]] == want_annotations


@pytest.mark.parametrize("wire_type", ["ci8", "cf64"])
def test_gen_record_play_record_gives_the_same_data(transport, stream_name, tmp_path, wire_type):
    """gen and play publish on the transport; both recordings hold the same samples."""
    first, second = tmp_path / "first", tmp_path / "second"
    for source, ep, path in ((None, transport.endpoint(stream_name + "g"), first),
                             (first, transport.endpoint(stream_name + "p"), second)):
        rec = Background("record", ep, str(path))
        rec.wait_for_stderr("recording")
        try:
            # Paced, not --fast: the producer lives longer than a reader's look for it.
            args = (["gen", ep, "--type", wire_type, "--rate", "200k", "--block", "8192", "--duration", "0.3"]
                    if source is None else ["play", f"{source}.sigmf-meta", ep, "--block", "5000"])
            producer = Background(*args)
            rc_producer, _, err_producer = producer.finish()
            rc, _, err = rec.finish()
        finally:
            rec.kill()
        assert rc_producer == 0, err_producer
        assert rc == 0 and "stopped: end-of-stream" in err, err
        assert validated(path).sample_count == 60_000
    assert Path(f"{first}.sigmf-data").read_bytes() == Path(f"{second}.sigmf-data").read_bytes()


# ---- monitor ------------------------------------------------------------------

def test_monitor_counts_blocks_power_gaps_and_telemetry(transport, stream_name):
    endpoint = transport.endpoint(stream_name)
    mon = Background("monitor", endpoint)
    mon.wait_for_stderr("watching")
    half_scale = np.full((N, 2), -(2**14), np.int16).tobytes()  # -3.01 dBFS
    try:
        with FrameWriter(endpoint) as writer, vantrel.Publisher(endpoint, "tlm") as tlm:
            for seq in (0, 1, 2, 5, 6):  # two blocks missing
                writer.send(dplib.DP_SAMPLE_CI16, dplib.DP_KIND_SAMPLES, seq, time.time_ns(), RATE, FC, N,
                            half_scale)
            tlm.send(tlm_records(3, [1.0, 2.0, 3.5]), 0.0, 0.0)
            tlm.send(tlm_records(7, [0.25]), 0.0, 0.0)
            time.sleep(0.3)  # the telemetry is not ordered with the samples' end of stream
            writer.send_eos()
            rc, out, err = mon.finish()
    finally:
        mon.kill()
    assert rc == 1, err  # two blocks were lost
    assert "stopped: end-of-stream" in err and "Traceback" not in err
    total = {r["type"]: r for r in parse_tsv(out) if r["time_s"] == "total"}
    assert (total["ci16"]["count"], total["ci16"]["gaps"], total["ci16"]["joined"]) == ("5", "2", "0")
    assert float(total["ci16"]["power_dbfs"]) == pytest.approx(-3.0103, abs=1e-3)
    assert (total["tlm#3"]["count"], total["tlm#3"]["last"]) == ("3", "3.5")
    assert (total["tlm#7"]["count"], total["tlm#7"]["last"]) == ("1", "0.25")
    assert total["ci16"]["reconnects"] == "0" and total["ci16"]["dropped"] == "0"


# ---- spectrum -----------------------------------------------------------------

def test_spectrum_of_a_tone_draws_the_picture(transport, stream_name, tmp_path):
    endpoint = transport.endpoint(stream_name)
    png, csv = tmp_path / "s.png", tmp_path / "s.csv"
    spectrum = Background("spectrum", endpoint, "--out", str(png), "--csv", str(csv), "--fft", "1024",
                          "--duration", "0.25")
    spectrum.wait_for_stderr("reading")
    try:
        n = 65536
        k = np.arange(4 * n)
        tone = 0.1 * np.exp(2j * np.pi * 125e3 / RATE * k)  # -20 dBFS on a bin centre
        with vantrel.Publisher(endpoint, "cf32") as pub:
            for first in range(0, len(k), n):
                pub.send(tone[first:first + n].astype(np.complex64), RATE, FC)
            pub.send_eos()
            rc, _, err = spectrum.finish()
    finally:
        spectrum.kill()
    assert rc == 0, err
    freqs, db = read_csv(csv)
    peak = int(np.argmax(db))
    assert freqs[peak] == pytest.approx(FC + 125e3)
    assert db[peak] == pytest.approx(-20.0, abs=0.01)
    assert "peak -20.00 dBFS at 434.045 MHz" in err
    width, height = png_size(png)
    assert width >= 600 and height >= 400


# ---- bridge -------------------------------------------------------------------

BRIDGES = [pytest.param(src, dst, id=f"{src}-to-{dst}") for src in TRANSPORTS for dst in TRANSPORTS]


def frame_tuple(block: vantrel.Block) -> tuple:
    data = b"" if block.samples is None else block.samples.tobytes()
    return (block.kind, block.sample_type, block.seq, block.timestamp_ns, block.sample_rate,
            block.center_freq, block.num_samples, data)


def receive_all(sub: vantrel.Subscriber, into: list) -> None:
    """Every block up to and with the end of stream (or the exception that ended it)."""
    try:
        while True:
            block = sub.recv()
            into.append(frame_tuple(block))
            if block.kind == "eos":
                return
    except BaseException as error:  # noqa: BLE001 - shown by the test thread
        into.append(error)


def wait_until(condition, timeout_s: float = 15.0) -> None:
    deadline = time.monotonic() + timeout_s
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize("src, dst", BRIDGES)
def test_bridge_forwards_every_block_exactly(transports, stream_name, src, dst):
    source = transports.get(src).endpoint(stream_name + "_in")
    target = transports.get(dst).endpoint(stream_name + "_out")
    # Two sample types through one writer, and a block above NATS's 1 MiB
    # max payload: joined on one side, cut again (or whole) on the other.
    big = make_samples("cf32", 150_000).tobytes()
    frames = [(dplib.DP_SAMPLE_CI16, 0, payload(0, "ci16"), N), (dplib.DP_SAMPLE_CI16, 1, payload(1, "ci16"), N),
              (dplib.DP_SAMPLE_CF32, 7, big, 150_000), (dplib.DP_SAMPLE_CI16, 8, payload(8, "ci16"), N)]
    records = tlm_records(4, [0.5, 1.5])
    bridge = Background("bridge", source, target, "--once")
    bridge.wait_for_stderr("forwarding")
    far_blocks: list = []
    near_blocks: list = []
    try:
        with ExitStack() as stack:
            far = stack.enter_context(vantrel.Subscriber(target, timeout_ms=15000))
            near = stack.enter_context(vantrel.Subscriber(source, timeout_ms=15000))
            receivers = [threading.Thread(target=receive_all, args=(far, far_blocks)),
                         threading.Thread(target=receive_all, args=(near, near_blocks))]
            for t in receivers:
                t.start()
            writer = stack.enter_context(FrameWriter(source))
            tlm = stack.enter_context(FrameWriter(source, telemetry=True))
            # The telemetry first, and through before the samples: a NATS
            # subscriber drops a block whose fragments another publisher's
            # frame comes between.
            tlm.send(0, dplib.DP_KIND_TLM, 3, T0, 5.0, 0.0, len(records), records.tobytes())
            wait_until(lambda: far_blocks and near_blocks)
            for code, seq, data, count in frames:
                writer.send(code, dplib.DP_KIND_SAMPLES, seq, T0 + seq * STEP, RATE, FC + seq, count, data)
            writer.send_eos()
            for t in receivers:
                t.join(30)
            rc, _, err = bridge.finish()
    finally:
        bridge.kill()
    assert rc == 1, err  # blocks 2 to 6 never came: the rest is forwarded as it is, and that said
    assert "1 stream forwarded, " in err and " blocks lost" in err and "Traceback" not in err
    assert not [b for b in far_blocks + near_blocks if isinstance(b, BaseException)], far_blocks + near_blocks
    assert [b[2] for b in near_blocks if b[0] == "samples"] == [0, 1, 7, 8]
    for kind in ("samples", "telemetry", "eos"):  # each kind in order, header and bytes as sent
        assert [b for b in far_blocks if b[0] == kind] == [b for b in near_blocks if b[0] == kind], err
    assert far_blocks[-1][0] == "eos"


# ---- producers that die ---------------------------------------------------------

DYING_PRODUCER = textwrap.dedent("""
    import sys, time
    import numpy as np, vantrel
    pub = vantrel.Publisher(sys.argv[1], "ci16")
    for _ in range(3):
        pub.send(np.ones((1000, 2), np.int16), 1e6, 1e8)
    print("sent", flush=True)
    time.sleep(60)
""")


def kill_a_producer_after_three_blocks(endpoint: str) -> None:
    child = subprocess.Popen([sys.executable, "-c", DYING_PRODUCER, endpoint], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "sent"
        time.sleep(0.5)  # the command has its three blocks
    finally:
        child.kill()
        child.wait()
    time.sleep(0.5)  # long enough to notice that it died


@pytest.mark.parametrize("command", ["monitor", "record", "bridge"])
def test_a_producer_that_dies_does_not_end_the_command(transport, stream_name, tmp_path, command):
    endpoint = transport.endpoint(stream_name)
    far = transport.endpoint(stream_name + "_far")
    args = {"monitor": [endpoint], "record": [endpoint, str(tmp_path / "rec")], "bridge": [endpoint, far, "--once"]}
    ready = {"monitor": "watching", "record": "recording", "bridge": "forwarding"}
    cmd = Background(command, *args[command])
    cmd.wait_for_stderr(ready[command])
    far_blocks: list = []
    try:
        with ExitStack() as stack:
            if command == "bridge":
                far_sub = stack.enter_context(vantrel.Subscriber(far, timeout_ms=15000))
                receiver = threading.Thread(target=receive_all, args=(far_sub, far_blocks))
                receiver.start()
                stack.callback(receiver.join, 20)
            kill_a_producer_after_three_blocks(endpoint)
            assert cmd.proc.poll() is None, "".join(cmd.stderr_lines)
            with vantrel.Publisher(endpoint, "ci16") as pub:  # the next producer
                pub.send(np.ones((1000, 2), np.int16), 1e6, 1e8)
                pub.send_eos()
                rc, out, err = cmd.finish()
    finally:
        cmd.kill()
    assert rc == 0, err
    assert "stopped: end-of-stream" in err and "Traceback" not in err
    if command == "monitor":
        total = {r["type"]: r for r in parse_tsv(out) if r["time_s"] == "total"}
        assert total["ci16"]["count"] == "4"
    elif command == "record":
        meta = json.loads((tmp_path / "rec.sigmf-meta").read_text())
        assert meta["global"]["vantrel:sample_count"] == 4000
        assert [a["core:comment"] for a in meta["annotations"]] == \
            ["sequence restarted at 0 after 2 (the producer restarted)"]
    else:
        assert [(b[0], b[2]) for b in far_blocks] == \
            [("samples", 0), ("samples", 1), ("samples", 2), ("samples", 0), ("eos", 1)]


@pytest.mark.parametrize("command", ["monitor", "record", "bridge", "spectrum"])
def test_ctrl_c_ends_a_waiting_command_cleanly(transport, stream_name, tmp_path, command):
    endpoint = transport.endpoint(stream_name)
    args = {"monitor": [endpoint], "record": [endpoint, str(tmp_path / "rec")],
            "bridge": [endpoint, transport.endpoint(stream_name + "_far")],
            "spectrum": [endpoint, "--csv", str(tmp_path / "s.csv")]}
    ready = {"monitor": "watching", "record": "recording", "bridge": "forwarding", "spectrum": "reading"}
    cmd = Background(command, *args[command])
    try:
        cmd.wait_for_stderr(ready[command])
        time.sleep(0.3)  # inside its wait for a block that never comes
        cmd.interrupt()
        rc, _, err = cmd.finish(timeout_s=10)
    finally:
        cmd.kill()
    assert rc == 130, err
    assert "interrupted" in err and "Traceback" not in err
