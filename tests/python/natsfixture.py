"""A real nats-server for the Python tests: a child process on a free loopback
port with JetStream and a temporary store, stopped by its own pid."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path


def free_port() -> int:
    """A loopback port nothing listens on (a dead server, or a port for a child to bind)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    def __init__(self, max_payload: int = 0, user: str = "", password: str = "", token: str = "",
                 jetstream: bool = True, tls: tuple[Path, Path] | None = None):
        """tls: (certificate, key) files: clients must speak TLS (tls:// endpoints)."""
        self.max_payload = max_payload
        self.tls = tls
        self.jetstream = jetstream
        self.user = user
        self.password = password
        self.token = token
        self.dir = Path(tempfile.mkdtemp(prefix="dp-nats-py-"))
        self.port = -1
        self.proc: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    def endpoint(self, name: str) -> str:
        return f"{self.url}/{name}"

    def start(self, timeout_s: float = 10.0) -> "NatsServer":
        conf = self.dir / "server.conf"
        lines = []
        if self.max_payload:
            lines.append(f"max_payload: {self.max_payload}")
        if self.user and self.password:
            lines.append(f'authorization {{ user: "{self.user}", password: "{self.password}" }}')
        elif self.token:
            lines.append(f'authorization {{ token: "{self.token}" }}')
        if self.tls:
            lines.append(f'tls {{ cert_file: "{self.tls[0]}", key_file: "{self.tls[1]}" }}')
        conf.write_text("\n".join(lines) + "\n")
        ports_dir = self.dir / "ports"
        ports_dir.mkdir(exist_ok=True)
        args = ["nats-server", "-a", "127.0.0.1", "-p", str(self.port),
                "--ports_file_dir", str(ports_dir), "-c", str(conf),
                "-l", str(self.dir / "server.log")]
        if self.jetstream:
            args += ["-js", "-sd", str(self.dir / "store")]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ports_file = ports_dir / f"nats-server_{self.proc.pid}.ports"
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nats-server exited: {self.log_text()}")
            if self.port < 0 and ports_file.exists():
                try:
                    url = json.loads(ports_file.read_text())["nats"][0]
                    self.port = int(url.rsplit(":", 1)[1])
                except (ValueError, KeyError, IndexError):
                    pass
            if self.port > 0:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return self
                except OSError:
                    pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("nats-server did not start in time")

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log_text(self) -> str:
        try:
            return (self.dir / "server.log").read_text()
        except OSError:
            return ""

    def cleanup(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
