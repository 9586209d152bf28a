"""vantrel serve: serve a stream to rtl_tcp clients (GQRX, SDR++, gr-osmosdr)."""

from __future__ import annotations

import argparse
import contextlib
import json
import queue
import socket
import struct
import threading
import time
from typing import Any

import numpy as np

from . import common
from .common import say

NAME = "serve"

EXAMPLE = """\
example:
  vantrel serve rtltcp://127.0.0.1:1234 nats://127.0.0.1:4222/radio1
  vantrel serve rtltcp://:1234 shm://radio1 --listen 0.0.0.0

  Every rtl_tcp client that connects gets the stream as 8-bit unsigned IQ
  (cu8), whatever the stream's wire type: full scale of the source type maps
  to ±127.5 around 127.5. Each client has its own queue of --queue blocks; a
  client that cannot keep up loses whole blocks (counted and logged) and
  never holds up the stream or the other clients.

  Frequency, sample-rate and gain commands are passed on as JSON requests
  ({"freq_hz": ...}, {"sample_rate_hz": ...}, {"gain_db": ...}) to NAME.ctl
  on the stream's NATS server; a producer that answers retunes, otherwise
  the command is logged and ignored. The stream's own rate is what clients
  get: set the same rate in the application.

  Listens on 127.0.0.1 unless --listen says otherwise. rtl_tcp has no
  authentication: with --listen 0.0.0.0 anyone who can reach the port gets
  the samples and may send commands.
"""

# What clients are told they talk to: an R820T with its 29 gain steps, the
# tuner most applications know best.
TUNER_R820T = 5
R820T_GAINS_TENTHS = [0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328,
                      338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496]
COMMANDS = {
    0x01: "frequency", 0x02: "sample rate", 0x03: "gain mode", 0x04: "gain", 0x05: "frequency correction",
    0x06: "IF gain", 0x07: "test mode", 0x08: "AGC", 0x09: "direct sampling", 0x0A: "offset tuning",
    0x0B: "RTL crystal", 0x0C: "tuner crystal", 0x0D: "gain by index", 0x0E: "bias tee",
}
_COMMAND = struct.Struct(">BI")
CONTROL_TIMEOUT_MS = 500


def cu8(block: Any) -> bytes:
    """The block as interleaved unsigned bytes, full scale to 0..255."""
    v = block.complex64().view(np.float32)
    return np.clip(np.rint(v * 127.5 + 127.5), 0, 255).astype(np.uint8).tobytes()


def rtltcp_address(text: str) -> tuple[str, int]:
    scheme, sep, rest = text.partition("://")
    if scheme != "rtltcp" or not sep:
        raise argparse.ArgumentTypeError(f"not an rtl_tcp endpoint: {text!r} (expected rtltcp://ADDR:PORT)")
    host, colon, port = rest.rpartition(":")
    if not colon:
        host, port = "", rest
    host = host.strip("[]")
    if not (port.isascii() and port.isdigit()) or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"no port number in {text!r} (expected rtltcp://ADDR:PORT)")
    return host or "127.0.0.1", int(port)


class Control:
    """Commands to the producer: NAME.ctl on the stream's NATS server, asked
    with a short timeout; no control name (shm://) or no answer means the
    command is only logged."""

    def __init__(self, api: Any, src: str, prog: str):
        self.api, self.prog = api, prog
        self.lock = threading.Lock()
        self.endpoint = None
        if src.startswith(("nats://", "tls://")):
            base = common.without_options(src)
            self.endpoint = base + ".ctl" + src[len(base):]
        self.requester: Any = None

    def ask(self, who: str, request: dict) -> None:
        if self.endpoint is None:
            say(self.prog, f"{who}: {json.dumps(request)} ignored: the stream has no control name")
            return
        with self.lock:  # one request at a time, whichever client sent it
            try:
                if self.requester is None:
                    self.requester = self.api.Requester(self.endpoint, "ci8",
                                                        timeout_ms=CONTROL_TIMEOUT_MS)
                answer = self.requester.request_bytes(json.dumps(request).encode(), CONTROL_TIMEOUT_MS)
            except self.api.StreamError:
                say(self.prog, f"{who}: {json.dumps(request)} ignored: no answer from "
                                      f"{common.redact(self.endpoint)} within {CONTROL_TIMEOUT_MS} ms")
                return
        try:
            reply = json.loads(answer[:4096])
            ok = isinstance(reply, dict) and reply.get("ok") is True
        except ValueError:
            reply, ok = answer[:80], False
        say(self.prog, f"{who}: {json.dumps(request)} {'done' if ok else 'refused'}: {reply}")

    def close(self) -> None:
        if self.requester is not None:
            self.requester.close()


class Client:
    def __init__(self, server: "Server", conn: socket.socket, peer: str):
        self.server, self.conn, self.peer = server, conn, peer
        self.queue: queue.Queue[bytes | None] = queue.Queue(maxsize=server.queue_blocks)
        self.sent = self.lost = 0
        self.closed = threading.Event()
        self._closing = threading.Lock()
        self.last_loss_log = 0.0
        self.rate_logged = False

    def start(self) -> None:
        header = b"RTL0" + struct.pack(">II", TUNER_R820T, len(R820T_GAINS_TENTHS))
        threading.Thread(target=self._write, args=(header,), daemon=True).start()
        threading.Thread(target=self._read, daemon=True).start()

    def offer(self, data: bytes) -> None:
        try:
            self.queue.put_nowait(data)
        except queue.Full:
            self.lost += 1
            now = time.monotonic()
            if now - self.last_loss_log >= 1.0:
                self.last_loss_log = now
                self.server.say(f"{self.peer}: too slow, {self.lost} blocks lost so far")

    def _write(self, header: bytes) -> None:
        try:
            self.conn.sendall(header)
            while not self.closed.is_set():
                data = self.queue.get()
                if data is None:
                    break
                self.conn.sendall(data)
                self.sent += 1
        except OSError:
            pass
        self.close()

    def _read(self) -> None:
        buf = bytearray()
        try:
            while not self.closed.is_set():
                chunk = self.conn.recv(_COMMAND.size - len(buf))
                if not chunk:
                    break
                buf += chunk
                if len(buf) == _COMMAND.size:
                    self.server.command(self, *_COMMAND.unpack(buf))
                    buf.clear()
        except OSError:
            pass
        self.close()

    def close(self) -> None:
        # The writer and the reader both end here; only the first closes.
        with self._closing:
            if self.closed.is_set():
                return
            self.closed.set()
        with contextlib.suppress(OSError, queue.Full):
            self.queue.put_nowait(None)
        with contextlib.suppress(OSError, queue.Full):
            self.conn.shutdown(socket.SHUT_RDWR)
        self.conn.close()
        self.server.left(self)


class Server:
    def __init__(self, api: Any, args: argparse.Namespace, prog: str):
        self.prog = prog
        self.queue_blocks = args.queue
        self.max_clients = args.max_clients
        self.clients: list[Client] = []
        self.lock = threading.Lock()
        self.control = Control(api, args.src, prog)
        self.stream_rate = 0.0

    def say(self, message: str) -> None:
        say(self.prog, message)

    def joined(self, conn: socket.socket, addr: Any) -> None:
        peer = f"{addr[0]}:{addr[1]}"
        with self.lock:
            if len(self.clients) >= self.max_clients:
                self.say(f"{peer}: refused, already {self.max_clients} clients (--max-clients)")
                conn.close()
                return
            client = Client(self, conn, peer)
            self.clients.append(client)
        self.say(f"{peer}: client connected")
        client.start()

    def left(self, client: Client) -> None:
        with self.lock:
            if client in self.clients:
                self.clients.remove(client)
        self.say(f"{client.peer}: client left, {client.sent} blocks sent, {client.lost} lost")

    def broadcast(self, block: Any) -> None:
        self.stream_rate = float(block.sample_rate)
        with self.lock:
            clients = list(self.clients)
        if not clients:
            return
        data = cu8(block)
        for c in clients:
            c.offer(data)

    def command(self, client: Client, code: int, value: int) -> None:
        name = COMMANDS.get(code)
        who = client.peer
        if name is None:
            self.say(f"{who}: unknown command 0x{code:02x} ({value}) ignored")
            return
        shown = {0x01: f"{value} Hz", 0x02: f"{value} Hz", 0x04: f"{value / 10:g} dB",
                 0x05: f"{struct.unpack('>i', struct.pack('>I', value))[0]} ppm"}.get(code, str(value))
        self.say(f"{who}: {name} {shown}")
        if code == 0x01:
            self.control.ask(who, {"freq_hz": value})
        elif code == 0x02:
            if self.stream_rate and value != self.stream_rate and not client.rate_logged:
                client.rate_logged = True
                self.say(f"{who}: asks for {common.si(value, 'sps')} but the stream runs at "
                         f"{common.si(self.stream_rate, 'sps')}; set that rate in the application")
            self.control.ask(who, {"sample_rate_hz": value})
        elif code == 0x04:
            self.control.ask(who, {"gain_db": value / 10})
        elif code == 0x0D:
            if value < len(R820T_GAINS_TENTHS):
                self.control.ask(who, {"gain_db": R820T_GAINS_TENTHS[value] / 10})

    def close(self) -> None:
        with self.lock:
            clients = list(self.clients)
        for c in clients:
            c.close()
        self.control.close()


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="serve a stream to rtl_tcp clients (GQRX, SDR++, gr-osmosdr)",
                       description=__doc__.split(":", 1)[1].strip(), epilog=common.epilog(EXAMPLE),
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("address", type=rtltcp_address, metavar="rtltcp://ADDR:PORT", help="where to listen")
    p.add_argument("src", type=common.endpoint, help=f"the stream to serve ({common.ENDPOINT_HELP})")
    p.add_argument("--listen", metavar="ADDR", help="listen on this address instead (0.0.0.0: every interface; "
                                                    "rtl_tcp has no authentication)")
    p.add_argument("--queue", type=common.positive_int, default=32, help="blocks queued per client (default 32)")
    p.add_argument("--max-clients", type=common.positive_int, default=8, help="clients at once (default 8)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    host, port = args.address
    if args.listen:
        host = args.listen
    api = common.stream_api()
    try:
        listener = socket.create_server((host, port), family=socket.AF_INET6 if ":" in host else socket.AF_INET,
                                        reuse_port=False)
    except OSError as error:
        raise common.UsageError(f"cannot listen on {host}:{port}: {error.strerror or error}") from None
    listener.settimeout(0.5)
    sub = None
    server = Server(api, args, prog)
    stop = threading.Event()

    def accept() -> None:
        while not stop.is_set():
            try:
                conn, addr = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                break
            conn.settimeout(None)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server.joined(conn, addr)

    status, why = common.EXIT_OK, "end-of-stream"
    blocks = 0
    try:
        sub = common.open_handle(api.Subscriber, args.src)
        threading.Thread(target=accept, daemon=True).start()
        say(prog, f"serving {common.redact(args.src)} to rtl_tcp clients on {host}:{port}")
        refused = common.refused_frames(prog)
        while True:
            block = common.receive(api, sub, 500, prog, refused)
            if block is None or block.kind != "samples":
                continue
            server.broadcast(block)
            blocks += 1
    except (KeyboardInterrupt, api.StreamError) as error:
        status, why = common.ended(prog, error)
    finally:
        stop.set()
        listener.close()
        server.close()
        if sub is not None:
            sub.close()
    say(prog, f"{why}, {blocks} blocks served")
    return status
