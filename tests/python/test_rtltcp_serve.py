"""`vantrel serve rtltcp://` against gr-osmosdr's rtl_tcp source and plain
rtl_tcp clients."""

from __future__ import annotations

import json
import socket
import struct
import threading
import time

import numpy as np
import pytest

import vantrel
from clirun import Background, frame_payload, publish_frames, vantrel as run_vantrel
import grflows
from natsfixture import free_port

OSMO_MISSING = grflows.gnuradio_missing(osmosdr=True)


def connect(port: int, rcvbuf: int | None = None) -> socket.socket:
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def read_exact(s: socket.socket, n: int, timeout_s: float = 20) -> bytes:
    s.settimeout(timeout_s)
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(min(1 << 20, n - len(out)))
        assert chunk, f"connection closed after {len(out)} of {n} bytes"
        out += chunk
    return bytes(out)


@pytest.mark.skipif(OSMO_MISSING is not None, reason=OSMO_MISSING or "")
def test_gr_osmosdr_finds_the_tone_at_its_frequency_and_power(nats_server, stream_name, tmp_path):
    ep = nats_server.endpoint(stream_name)
    port = free_port()
    serve = Background("serve", f"rtltcp://127.0.0.1:{port}", ep)
    gen = fg = None
    out = tmp_path / "osmo.cf32"
    try:
        serve.wait_for_stderr("serving")
        gen = Background("gen", ep, "--type", "ci16", "--rate", "1M", "--fc", "100M", "--tone", "125k:-6",
                         "--block", "8192", "--duration", "60")
        fg = grflows.start("rtltcp", f"127.0.0.1:{port}", "1e6", "100e6", "65536", str(out))
        assert fg.wait(timeout=60) == 0, fg.stderr.read()
        serve.wait_for_stderr("client left")
        gen.interrupt()
        gen.finish()
        serve.interrupt()
        rc, _, err = serve.finish()
    finally:
        for p in (serve, gen):
            if p:
                p.kill()
        if fg:
            fg.kill()
    assert rc == 130, err
    # What gr-osmosdr sends as it starts, each command parsed.
    for line in ("gain mode 1", "AGC 0", "direct sampling 0", "offset tuning 0", "bias tee 0",
                 "sample rate 1000000 Hz", "frequency 100000000 Hz", "gain 19.7 dB"):
        assert f": {line}\n" in err, line
    # No producer answers NAME.ctl here: the retune is logged and ignored.
    assert '{"freq_hz": 100000000} ignored: no answer' in err
    x = np.fromfile(out, dtype=np.complex64)
    assert len(x) == 65536
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(x * np.hanning(len(x))))) ** 2
    freqs = np.fft.fftshift(np.fft.fftfreq(len(x), 1 / 1e6))
    assert abs(freqs[np.argmax(spectrum)] - 125e3) < 2 * 1e6 / len(x)
    power_dbfs = 10 * np.log10(np.mean(np.abs(x - x.mean()) ** 2))
    assert power_dbfs == pytest.approx(-6.0, abs=0.5)


def expected_cu8(frames: list[dict]) -> bytes:
    """ci8 payloads as served: full scale 128 to 127.5, around 127.5."""
    parts = []
    for f in frames:
        v = np.frombuffer(frame_payload(f["seq"], f["n"], "ci8"), dtype=np.int8).astype(np.float32) / 128
        parts.append(np.clip(np.rint(v * 127.5 + 127.5), 0, 255).astype(np.uint8).tobytes())
    return b"".join(parts)


def test_a_slow_client_loses_whole_blocks_and_holds_up_nobody(nats_server, stream_name):
    ep = nats_server.endpoint(stream_name)
    port = free_port()
    serve = Background("serve", f"rtltcp://127.0.0.1:{port}", ep, "--queue", "16")
    n = 65536
    batches = [[dict(seq=b * 5 + k, n=n, rate=2.048e6, fc=0, ts=1, type="ci8") for k in range(5)]
               for b in range(24)]
    try:
        serve.wait_for_stderr("serving")
        slow = connect(port, rcvbuf=4096)   # never reads
        fast = connect(port)
        for _ in range(2):
            serve.wait_for_stderr("client connected")
        header = read_exact(fast, 12)
        assert header[:4] == b"RTL0" and struct.unpack(">II", header[4:]) == (5, 29)
        got = bytearray()
        reader_done = threading.Event()

        def read_fast() -> None:
            fast.settimeout(20)
            try:
                while len(got) < 120 * 2 * n:
                    chunk = fast.recv(1 << 20)
                    if not chunk:
                        break
                    got.extend(chunk)
            finally:
                reader_done.set()

        threading.Thread(target=read_fast, daemon=True).start()
        for batch in batches:
            publish_frames(nats_server.url, stream_name, batch, eos=False)
            time.sleep(0.03)
        assert reader_done.wait(30)
        serve.wait_for_stderr("too slow")
        slow.close()
        fast.close()
        serve.interrupt()
        rc, _, err = serve.finish()
    finally:
        serve.kill()
    assert rc == 130, err
    assert bytes(got) == expected_cu8([f for b in batches for f in b])
    fast_line = [line for line in err.splitlines() if "client left" in line and "0 lost" in line]
    slow_line = [line for line in err.splitlines() if "client left" in line and "0 lost" not in line]
    assert fast_line and slow_line, err


def test_commands_are_parsed_and_forwarded_to_the_control_name(nats_server, stream_name):
    ep = nats_server.endpoint(stream_name)
    port = free_port()
    asked: list[dict] = []

    def producer() -> None:
        with vantrel.Replier(nats_server.endpoint(stream_name + ".ctl"), "ci8", timeout_ms=10_000) as rep:
            for _ in range(2):
                req = json.loads(rep.recv_bytes())
                asked.append(req)
                rep.reply_bytes(json.dumps({"ok": True, **req}).encode())

    t = threading.Thread(target=producer, daemon=True)
    t.start()
    time.sleep(0.3)
    serve = Background("serve", f"rtltcp://127.0.0.1:{port}", ep)
    try:
        serve.wait_for_stderr("serving")
        c = connect(port)
        read_exact(c, 12)
        # frequency, an unknown command, gain in tenths of a dB, a command cut in two sends
        c.sendall(struct.pack(">BI", 0x01, 433_920_000) + struct.pack(">BI", 0x7F, 9))
        c.sendall(struct.pack(">BI", 0x04, 296)[:2])
        time.sleep(0.1)
        c.sendall(struct.pack(">BI", 0x04, 296)[2:])
        for text in ('{"freq_hz": 433920000} done', "unknown command 0x7f (9) ignored", "gain 29.6 dB",
                     '{"gain_db": 29.6} done'):
            serve.wait_for_stderr(text)
        c.close()
        serve.interrupt()
        rc, _, err = serve.finish()
    finally:
        serve.kill()
    t.join(5)
    assert rc == 130, err
    assert asked == [{"freq_hz": 433_920_000}, {"gain_db": 29.6}]


@pytest.mark.parametrize("address, message", [
    ("rtltcp://127.0.0.1", "no port number"),
    ("rtltcp://127.0.0.1:99999", "no port number"),
    ("tcp://127.0.0.1:1234", "not an rtl_tcp endpoint"),
])
def test_bad_addresses_are_usage_errors(address, message):
    r = run_vantrel("serve", address, "shm://x")
    assert r.returncode == 2 and message in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) == 1


def test_a_port_in_use_is_a_one_line_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        r = run_vantrel("serve", f"rtltcp://127.0.0.1:{s.getsockname()[1]}", "shm://x")
    assert r.returncode == 2 and "cannot listen on 127.0.0.1" in r.stderr, r.stderr
