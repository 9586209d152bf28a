"""The serving side of `vantrel web`: the page, its WebSocket, and a
bounded backlog per viewer.

Threads: aiohttp's loop thread owns the viewers and the hub; the receive
thread (web_source.Source) hands rows and status over with
call_soon_threadsafe and never waits for a viewer. Each row is framed as a
WebSocket message once and the same bytes are written to every viewer of
its stream (ten viewers cost little more than one). A viewer whose socket
does not keep up, with VIEWER_BACKLOG_BYTES waiting for it already, loses
the new row (counted), never the stream's or another viewer's.
"""

from __future__ import annotations

import asyncio
import hmac
import ipaddress
import json
import socket
import struct
from dataclasses import dataclass
from importlib import resources
from typing import Any

from aiohttp import WSMsgType, web

from . import common
from .web_rows import Settings
from .web_source import Source

# What may wait for one viewer in its connection's write buffer: about a
# hundred rows of 2048 bins. Past it new rows are dropped for that viewer.
VIEWER_BACKLOG_BYTES = 256 * 1024
STATUS_QUEUE = 8                # status lines queued per viewer at most (one a second)
# The kernel's buffer for a viewer's socket: small, so that a viewer that
# stops reading fills its backlog within seconds instead of megabytes of
# stale rows later.
VIEWER_SEND_BUFFER_BYTES = 64 * 1024
STATIC_FILES = {"view.js": "text/javascript", "view.css": "text/css"}
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                               "frame-ancestors 'none'",
    "Referrer-Policy": "no-referrer",       # the token is in the page's URL
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
}


def page_file(name: str) -> bytes:
    return resources.files("vantrel.web").joinpath(name).read_bytes()


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def binary_frame(payload: bytes) -> bytes:
    """One final, unmasked binary WebSocket frame, as a server sends it (RFC 6455)."""
    n = len(payload)
    if n < 126:
        header = struct.pack("!BB", 0x82, n)
    elif n < 1 << 16:
        header = struct.pack("!BBH", 0x82, 126, n)
    else:
        header = struct.pack("!BBQ", 0x82, 127, n)
    return header + payload


class Viewer:
    """One page's socket; only the loop thread touches it."""

    def __init__(self, ws: web.WebSocketResponse, transport: asyncio.Transport, stream: str | None, number: int):
        self.ws = ws
        self.transport = transport
        self.stream = stream
        self.number = number
        self.texts: asyncio.Queue[str] = asyncio.Queue(STATUS_QUEUE)
        self.sent_rows = 0
        self.lost_rows = 0

    def send_row(self, frame: bytes) -> None:
        """Write a framed row unless the backlog is full (then it is lost).
        Whole frames are written in one call from the loop thread, as
        aiohttp's own writer does, so messages never interleave."""
        if self.ws.closed or self.transport.is_closing():
            return
        if self.transport.get_write_buffer_size() + len(frame) > VIEWER_BACKLOG_BYTES:
            self.lost_rows += 1
            return
        self.transport.write(frame)
        self.sent_rows += 1

    def offer(self, text: str) -> None:
        """Queue a status or error line; when the queue is full its oldest goes."""
        if self.texts.full():
            self.texts.get_nowait()
        self.texts.put_nowait(text)

    async def pump(self) -> None:
        while True:
            await self.ws.send_str(await self.texts.get())

    def counts(self) -> dict[str, Any]:
        return {"viewer": self.number, "stream": self.stream, "sent_rows": self.sent_rows,
                "lost_rows": self.lost_rows}


class Hub:
    """The viewers of one source, and what the source last said. Only the
    loop thread touches it; the source's `watched` set is replaced from here."""

    def __init__(self, source: Source, prog: str):
        self.source = source
        self.prog = prog
        self.viewers: set[Viewer] = set()
        self.latest: dict[str, Any] | None = None
        self._latest_text = "{}"
        self.viewers_seen = 0

    def _rewatch(self) -> None:
        self.source.watched = frozenset(v.stream for v in self.viewers if v.stream)

    def join(self, viewer: Viewer) -> None:
        self.viewers.add(viewer)
        self.viewers_seen += 1
        common.say(self.prog, f"viewer {viewer.number} joined ({len(self.viewers)} watching)")
        self._pick_stream(viewer)
        self._rewatch()
        if self.latest is not None:
            viewer.offer(self._status_text(viewer))

    def leave(self, viewer: Viewer) -> None:
        self.viewers.discard(viewer)
        self._rewatch()
        common.say(self.prog, f"viewer {viewer.number} left: {common.counted(viewer.sent_rows, 'row')} sent, "
                              f"{viewer.lost_rows} lost")

    def select(self, viewer: Viewer, stream: str) -> None:
        viewer.stream = stream
        self._rewatch()

    def _pick_stream(self, viewer: Viewer) -> None:
        if viewer.stream is None and self.latest and self.latest["streams"]:
            viewer.stream = self.latest["streams"][0]["name"]

    def rows(self, stream: str, rows: list[bytes]) -> None:
        watching = [v for v in self.viewers if v.stream == stream]
        for row in rows:
            frame = binary_frame(row)
            for viewer in watching:
                viewer.send_row(frame)

    def status(self, status: dict[str, Any]) -> None:
        self.latest = status
        self._latest_text = json.dumps(status)
        picked = False
        for viewer in self.viewers:
            if viewer.stream is None:
                self._pick_stream(viewer)
                picked = True
            viewer.offer(self._status_text(viewer))
        if picked:
            self._rewatch()

    def _status_text(self, viewer: Viewer) -> str:
        """The source's status, encoded once a second, with this viewer's own counts."""
        return f'{self._latest_text[:-1]}, "you": {json.dumps(viewer.counts())}}}'

    def snapshot(self) -> dict[str, Any]:
        return {**(self.latest or {"type": "status", "streams": []}),
                "viewers": [v.counts() for v in sorted(self.viewers, key=lambda v: v.number)],
                "viewers_seen": self.viewers_seen}


@dataclass
class Access:
    """Who may see the page. token: required as ?token= on the page, the
    socket and the status; loopback: listening on a loopback address only,
    where every request's Host must be a loopback name with `port` (a page
    of another site that rebinds its name to 127.0.0.1 is refused). `port`
    is set once the server listens."""

    token: str | None
    loopback: bool
    port: int = 0

    def host_allowed(self, host_header: str) -> bool:
        host, _, port = host_header.rpartition(":")
        return not self.loopback or (is_loopback(host.strip("[]")) and port == str(self.port))

    def token_allowed(self, given: str) -> bool:
        return self.token is None or hmac.compare_digest(given.encode(), self.token.encode())


def make_app(hub: Hub, access: Access) -> web.Application:

    @web.middleware
    async def guard(request: web.Request, handler: Any) -> web.StreamResponse:
        if not access.host_allowed(request.host or ""):
            raise web.HTTPMisdirectedRequest(text="this server answers only on its loopback address\n")
        if request.path.lstrip("/") not in STATIC_FILES:
            if not access.token_allowed(request.query.get("token", "")):
                raise web.HTTPForbidden(text="a valid ?token= is required\n")
        response = await handler(request)
        response.headers.update(SECURITY_HEADERS)
        return response

    async def index(request: web.Request) -> web.Response:
        return web.Response(body=page_file("index.html"), content_type="text/html")

    async def static(request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if name not in STATIC_FILES:
            raise web.HTTPNotFound()
        return web.Response(body=page_file(name), content_type=STATIC_FILES[name])

    async def status(request: web.Request) -> web.Response:
        return web.json_response(hub.snapshot())

    async def socket_handler(request: web.Request) -> web.WebSocketResponse:
        origin = request.headers.get("Origin")
        if origin is not None and origin.partition("://")[2] != request.host:
            raise web.HTTPForbidden(text="cross-site socket refused\n")
        # No per-message deflate: quantised noise hardly compresses, and it
        # would cost every viewer a compression of every row.
        ws = web.WebSocketResponse(heartbeat=20.0, max_msg_size=4096, compress=False)
        await ws.prepare(request)
        transport = request.transport
        if transport is None:  # the client went during the handshake
            return ws
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, VIEWER_SEND_BUFFER_BYTES)
        viewer = Viewer(ws, transport, request.query.get("stream") or None, hub.viewers_seen + 1)
        hub.join(viewer)
        pump = asyncio.ensure_future(viewer.pump())
        try:
            async for message in ws:
                if message.type == WSMsgType.TEXT:
                    handle_request(hub, viewer, message.data)
        finally:
            pump.cancel()
            hub.leave(viewer)
        return ws

    app = web.Application(middlewares=[guard])
    app.router.add_get("/", index)
    app.router.add_get("/status.json", status)
    app.router.add_get("/ws", socket_handler)
    app.router.add_get("/{name}", static)
    return app


def handle_request(hub: Hub, viewer: Viewer, text: str) -> None:
    """A page's request: pick a stream, or set its stream's row settings
    (for every viewer of it: one pipeline per stream). A malformed one is
    answered with the reason."""
    try:
        message = json.loads(text)
        if not isinstance(message, dict):
            raise ValueError("a request is a JSON object")
        kind = message.get("type")
        if kind == "select":
            stream = message.get("stream")
            if not isinstance(stream, str) or not stream:
                raise ValueError("select needs a stream name")
            hub.select(viewer, stream)
        elif kind == "settings":
            if viewer.stream is None:
                raise ValueError("no stream is selected")
            hub.source.request_settings(viewer.stream, Settings.from_message(message))
        else:
            raise ValueError(f"unknown request type {kind!r}")
    except ValueError as error:  # json.JSONDecodeError is one
        viewer.offer(json.dumps({"type": "error", "message": str(error)}))
