"""What the tests of `vantrel web` share: the command as a child process on
a free port, test-signal producers (`vantrel gen`), the three sources it
reads (nats://, tls:// through a TLS nats-server, shm://), a WebSocket
reader of its rows and a viewer that stops reading."""

from __future__ import annotations

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request
import uuid
from pathlib import Path
from typing import Any

import pytest

from clirun import Background
from natsfixture import NatsServer

RATE_HZ = 2.4e6
CENTER_HZ = 100e6
TONE_HZ = 300e3          # from the centre
FFT = 2048
BIN_HZ = RATE_HZ / FFT


def gen(endpoint: str, *extra: str, fc: float = CENTER_HZ, tone: float = TONE_HZ,
        duration_s: float | None = None) -> Background:
    """A ci16 test signal: one tone at fc + tone, -20 dBFS, over -70 dBFS noise."""
    args = ["gen", endpoint, "--rate", str(RATE_HZ), "--fc", str(fc), f"--tone={tone}", "--noise", "-70",
            "--block", "16384", *extra]
    if duration_s is not None:
        args += ["--duration", str(duration_s)]
    return Background(*args)


class Web:
    """`vantrel web SRC --listen 127.0.0.1:0 ...`, once it serves."""

    def __init__(self, endpoint: str, *extra: str, listen: str = "127.0.0.1:0"):
        self.cmd = Background("web", endpoint, *([] if listen is None else ["--listen", listen]), *extra)
        line = self.cmd.wait_for_stderr("serving http://", timeout_s=20)
        self.base = line.split("serving ", 1)[1].split("?", 1)[0].strip().rstrip("/")
        self.hostport = self.base.split("://", 1)[1]

    def url(self, path: str = "/", **query: str) -> str:
        q = "&".join(f"{k}={v}" for k, v in query.items())
        return f"{self.base}{path}{'?' + q if q else ''}"

    def get(self, path: str = "/", headers: dict[str, str] | None = None, **query: str) -> tuple[int, bytes]:
        request = urllib.request.Request(self.url(path, **query), headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def status(self, **query: str) -> dict[str, Any]:
        code, body = self.get("/status.json", **query)
        assert code == 200, body
        return json.loads(body)

    def stream(self, name: str, **query: str) -> dict[str, Any] | None:
        return next((s for s in self.status(**query)["streams"] if s["name"] == name), None)

    def wait_stream(self, name: str, predicate, timeout_s: float = 15, **query: str) -> dict[str, Any]:
        deadline = time.monotonic() + timeout_s
        while True:
            s = self.stream(name, **query)
            if s is not None and predicate(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"stream {name}: {s}")
            time.sleep(0.1)

    def socket(self, **query: str):
        import websocket

        return websocket.create_connection(self.url("/ws", **query).replace("http://", "ws://"), timeout=10)

    def stop(self, signo: int = 2) -> tuple[int, str]:
        self.cmd.proc.send_signal(signo)
        rc, _, err = self.cmd.finish()
        return rc, err

    def kill(self) -> None:
        self.cmd.kill()


def web_on_default_address(endpoint: str) -> Web:
    """`vantrel web` without --listen; skips where another program holds its port."""
    try:
        return Web(endpoint, listen=None)
    except AssertionError as error:
        if "address already in use" in str(error).lower():
            pytest.skip("port 8073, the default, is taken on this machine")
        raise


def read_rows(ws, count: int, timeout_s: float = 15) -> list[bytes]:
    """The next `count` row frames of a socket (status lines are passed over)."""
    rows: list[bytes] = []
    deadline = time.monotonic() + timeout_s
    while len(rows) < count:
        assert time.monotonic() < deadline, f"{len(rows)} rows of {count} within {timeout_s} s"
        message = ws.recv()
        if isinstance(message, bytes):
            rows.append(message)
    return rows


class StalledViewer:
    """A WebSocket client that completes the handshake and then never reads:
    a viewer on a link that stopped. Its receive buffer is small, so that the
    server's queue for it fills within seconds."""

    def __init__(self, hostport: str, path: str):
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect((host, int(port)))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        reply = self.sock.recv(1024)  # the 101 and at most a little more
        assert reply.startswith(b"HTTP/1.1 101"), reply

    def close(self) -> None:
        self.sock.close()


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 (its own authority) and its key."""
    cert, key = folder / "server.pem", folder / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


class Sources:
    """Endpoints of unique names on each source kind the command reads."""

    def __init__(self, tmp_path_factory: pytest.TempPathFactory):
        self._factory = tmp_path_factory
        self._servers: dict[str, NatsServer] = {}
        self._shm: list[str] = []

    def endpoint(self, kind: str, name: str, monkeypatch: pytest.MonkeyPatch) -> str:
        if kind == "shm":
            unique = f"web{os.getpid()}-{uuid.uuid4().hex[:8]}-{name}"
            self._shm.append(unique)
            monkeypatch.setenv("VANTREL_SHM_BYTES", str(16 << 20))
            return f"shm://{unique}"
        server = self._servers.get(kind)
        if server is None:
            tls = make_certificate(self._factory.mktemp("tls")) if kind == "tls" else None
            server = self._servers[kind] = NatsServer(tls=tls).start()
        if kind == "tls":
            monkeypatch.setenv("VANTREL_TLS_CA", str(server.tls[0]))
        return f"{kind}://127.0.0.1:{server.port}/{name}"

    def cleanup(self) -> None:
        for server in self._servers.values():
            server.cleanup()
        for name in self._shm:
            for suffix in ("samples", "tlm"):
                try:
                    os.unlink(f"/dev/shm/vantrel.{name}.{suffix}")
                except FileNotFoundError:
                    pass
