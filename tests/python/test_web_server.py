"""`vantrel web` through its socket and HTTP face, against real streams
(nats://, tls:// and shm://, `vantrel gen` producing): rows whose peak is the
tone, the stream's figures, a viewer that stops reading losing only its own
rows, the token, the loopback guard, a stream that ends and restarts, a
wildcard source listing its streams, and the exit statuses."""

from __future__ import annotations

import json
import signal
import time

import numpy as np
import pytest

pytest.importorskip("aiohttp", reason="vantrel web needs aiohttp (pip install 'vantrel[web]')")
pytest.importorskip("websocket", reason="the tests read the socket with websocket-client (scripts/setup.sh)")

from clirun import vantrel  # noqa: E402
from natsfixture import NatsServer  # noqa: E402
from vantrel.cli.web_rows import unpack_row  # noqa: E402
from webfixture import (BIN_HZ, CENTER_HZ, TONE_HZ, Sources, StalledViewer, Web, gen,  # noqa: E402
                        read_rows, web_on_default_address)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    made = Sources(tmp_path_factory)
    yield made
    made.cleanup()


@pytest.fixture
def running(request):
    """Processes of one test, stopped at its end whatever happened."""
    procs: list = []
    yield procs
    for p in procs:
        p.kill()


def peak_hz(frame: bytes) -> float:
    header, db = unpack_row(frame)
    return header["center_hz"] + (int(np.argmax(db)) - header["bins"] / 2) * header["rate_hz"] / header["bins"]


@pytest.mark.parametrize("kind", ["nats", "tls", "shm"])
def test_rows_show_the_tone_and_the_status_the_stream(sources, monkeypatch, running, kind):
    endpoint = sources.endpoint(kind, "radio", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    running.append(gen(endpoint))
    ws = web.socket()
    try:
        rows = read_rows(ws, 10)
    finally:
        ws.close()
    header, db = unpack_row(rows[-1])
    assert (header["bins"], header["center_hz"], header["rate_hz"]) == (2048, CENTER_HZ, 2.4e6)
    assert abs(peak_hz(rows[-1]) - (CENTER_HZ + TONE_HZ)) <= BIN_HZ
    assert -23 < db.max() < -17                      # the tone's -20 dBFS, through 8 bits
    # A whole second of the stream: the first one may have begun before it.
    stream = web.wait_stream(endpoint.rsplit("/", 1)[1], lambda s: s["figures"]["msps"] == pytest.approx(2.4, rel=0.2))
    assert (stream["state"], stream["sample_type"], stream["rate_hz"]) == ("live", "ci16", 2.4e6)
    assert stream["figures"]["power_dbfs"] == pytest.approx(-20, abs=0.5)
    rc, err = web.stop(signal.SIGTERM)
    assert rc == 143 and "Traceback" not in err


def test_a_viewer_that_stops_reading_loses_only_its_own_rows(sources, monkeypatch, running):
    endpoint = sources.endpoint("nats", "slow", monkeypatch)
    web = Web(endpoint, "--rows-per-s", "100")
    running.append(web)
    running.append(gen(endpoint))
    stalled = StalledViewer(web.hostport, "/ws")
    reader = web.socket()
    try:
        read_rows(reader, 5)
        started = time.monotonic()
        got = len(read_rows(reader, 300, timeout_s=20))
        rows_per_s = got / (time.monotonic() - started)
        viewers = {v["viewer"]: v for v in web.status()["viewers"]}
    finally:
        reader.close()
        stalled.close()
    stalled_counts, reader_counts = viewers[1], viewers[2]
    assert rows_per_s > 60, rows_per_s            # 100 a second asked, on a loaded machine
    assert stalled_counts["lost_rows"] > 0 and reader_counts["lost_rows"] == 0
    stream = web.stream("slow")
    assert stream["gaps_total"] == 0 and stream["restarts"] == 0


def test_the_token_guards_the_page_the_socket_and_the_status(sources, monkeypatch, running):
    endpoint = sources.endpoint("nats", "guarded", monkeypatch)
    monkeypatch.setenv("VANTREL_WEB_TOKEN", "s3cret-t0ken")
    web = Web(endpoint)
    running.append(web)
    monkeypatch.delenv("VANTREL_WEB_TOKEN")
    assert "s3cret" not in "".join(web.cmd.stderr_lines)
    for path in ("/", "/status.json", "/ws"):
        assert web.get(path)[0] == 403
        assert web.get(path, token="wrong")[0] == 403
    code, body = web.get("/", token="s3cret-t0ken")
    assert code == 200 and b"view.js" in body
    assert web.get("/view.js")[0] == 200          # the page's code holds nothing to guard
    assert web.status(token="s3cret-t0ken")["type"] == "status"
    web.socket(token="s3cret-t0ken").close()


def test_no_endpoint_secret_reaches_the_page(tmp_path, running):
    server = NatsServer(user="watcher", password="pa55word").start()
    try:
        endpoint = f"nats://watcher:pa55word@127.0.0.1:{server.port}/secret"
        web = Web(endpoint)
        running.append(web)
        running.append(gen(endpoint))
        web.wait_stream("secret", lambda s: s["state"] == "live")
        ws = web.socket()
        try:
            texts = [m for m in (ws.recv() for _ in range(40)) if isinstance(m, str)]
        finally:
            ws.close()
        shown = json.dumps(web.status()) + "".join(texts) + "".join(web.cmd.stderr_lines)
        where = shown.find("pa55word")
        assert where < 0, shown[max(0, where - 300):where + 50]
        assert "nats://***@127.0.0.1" in json.dumps(web.status())
    finally:
        server.cleanup()


def test_loopback_server_refuses_other_host_names_and_cross_site_sockets(sources, monkeypatch, running):
    web = Web(sources.endpoint("nats", "rebind", monkeypatch))
    running.append(web)
    port = web.hostport.rsplit(":", 1)[1]
    assert web.get("/", headers={"Host": f"evil.example:{port}"})[0] == 421
    assert web.get("/", headers={"Host": f"localhost:{port}"})[0] == 200
    assert web.get("/ws", headers={"Origin": "http://evil.example", "Upgrade": "websocket",
                                   "Connection": "Upgrade", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
                                   "Sec-WebSocket-Version": "13"})[0] == 403


def test_listens_on_loopback_by_default_and_warns_for_other_addresses(sources, monkeypatch, running):
    endpoint = sources.endpoint("nats", "where", monkeypatch)
    web = web_on_default_address(endpoint)
    running.append(web)
    assert web.base == "http://127.0.0.1:8073"
    assert not any("warning" in line for line in web.cmd.stderr_lines)
    web.stop()
    wide = Web(endpoint, listen="0.0.0.0:0")
    running.append(wide)
    assert any("warning: serving on 0.0.0.0" in line and "give a token" in line
               for line in wide.cmd.stderr_lines)


def test_follows_a_stream_across_its_end_and_restart(sources, monkeypatch, running):
    endpoint = sources.endpoint("nats", "again", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    first = gen(endpoint, duration_s=1.0)
    running.append(first)
    web.wait_stream("again", lambda s: s["state"] == "ended" and s["ends"] == 1)
    running.append(gen(endpoint))
    stream = web.wait_stream("again", lambda s: s["state"] == "live" and s["restarts"] == 1)
    assert stream["gaps_total"] == 0


def test_a_wildcard_source_lists_its_streams_and_serves_the_one_picked(sources, monkeypatch, running):
    base = sources.endpoint("nats", "band", monkeypatch)
    web = Web(base + ".*")
    running.append(web)
    running.append(gen(base + ".a", fc=100e6))
    running.append(gen(base + ".b", fc=200e6))
    name = base.rsplit("/", 1)[1]
    for s in ("a", "b"):
        web.wait_stream(f"{name}.{s}", lambda s: s["state"] == "live")
    ws = web.socket(stream=f"{name}.b")
    try:
        assert unpack_row(read_rows(ws, 2)[-1])[0]["center_hz"] == 200e6
        ws.send(json.dumps({"type": "select", "stream": f"{name}.a"}))
        assert unpack_row(read_rows(ws, 30)[-1])[0]["center_hz"] == 100e6
    finally:
        ws.close()


def test_a_wildcard_end_of_stream_ends_only_the_stream_that_stopped(sources, monkeypatch, running):
    base = sources.endpoint("nats", "ends", monkeypatch)
    name = base.rsplit("/", 1)[1]
    web = Web(base + ".*")
    running.append(web)
    running.append(gen(base + ".short", duration_s=1.0))
    running.append(gen(base + ".long"))
    web.wait_stream(f"{name}.short", lambda s: s["state"] == "ended")
    time.sleep(1.5)
    assert web.stream(f"{name}.short")["ends"] == 1
    long = web.stream(f"{name}.long")
    assert (long["state"], long["ends"]) == ("live", 0)


BAD_REQUESTS = [
    pytest.param({"type": "settings", "fft": 1000}, "fft 1000 is not one of", id="fft"),
    pytest.param({"type": "settings", "window": "kaiser"}, "window 'kaiser'", id="window"),
    pytest.param({"type": "settings", "average": 3}, "average 3", id="average"),
    pytest.param({"type": "nonsense"}, "unknown request type", id="type"),
    pytest.param([1, 2], "a request is a JSON object", id="not_object"),
]


def test_settings_apply_to_the_stream_and_bad_requests_get_the_reason(sources, monkeypatch, running):
    endpoint = sources.endpoint("nats", "set", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    running.append(gen(endpoint))
    ws = web.socket()
    try:
        read_rows(ws, 1)
        ws.send(json.dumps({"type": "settings", "fft": 8192, "window": "blackman-harris", "average": 1}))
        deadline = time.monotonic() + 10
        while unpack_row(read_rows(ws, 1)[0])[0]["bins"] != 8192:
            assert time.monotonic() < deadline
        for case in BAD_REQUESTS:
            request, reason = case.values
            ws.send(json.dumps(request))
            while isinstance(reply := ws.recv(), bytes) or json.loads(reply)["type"] != "error":
                pass
            assert reason in json.loads(reply)["message"]
    finally:
        ws.close()
    web.wait_stream("set", lambda s: s["settings"] == {"fft": 8192, "window": "blackman-harris", "average": 1})


@pytest.mark.parametrize("args, text", [
    pytest.param(["web", "nats://127.0.0.1:1/a b"], "stream name", id="refused_name"),
    pytest.param(["web", "nats://127.0.0.1:1/x", "--listen", "nowhere"], "not HOST:PORT", id="listen"),
    pytest.param(["web", "nats://127.0.0.1:1/x", "--rows-per-s", "1000"], "at most 100", id="rows"),
    pytest.param(["web", "http://x/y"], "unknown endpoint scheme", id="scheme"),
])
def test_usage_errors_exit_2_with_one_line(args, text):
    done = vantrel(*args)
    assert done.returncode == 2, done.stderr
    assert text in done.stderr and "Traceback" not in done.stderr


def test_a_port_in_use_is_a_usage_error(sources, monkeypatch, running):
    endpoint = sources.endpoint("nats", "busy", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    done = vantrel("web", endpoint, "--listen", web.hostport, timeout_s=30)
    assert done.returncode == 2 and "cannot listen on" in done.stderr and "Traceback" not in done.stderr
