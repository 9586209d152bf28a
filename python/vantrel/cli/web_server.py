"""The serving side of `vantrel web`: the page, its WebSocket, and one
bounded queue per viewer.

Threads: aiohttp's loop thread owns the viewers and the hub; the receive
thread (web_source.Source) hands rows and status over with
call_soon_threadsafe and never waits for a viewer. A viewer whose socket
does not keep up loses its oldest queued rows (counted), never the stream's
or another viewer's.
"""

from __future__ import annotations

import asyncio
import hmac
import ipaddress
import json
import socket
from dataclasses import dataclass
from importlib import resources
from typing import Any

from aiohttp import WSMsgType, web

from .web_rows import Settings
from .web_source import Source

VIEWER_QUEUE_ROWS = 64          # rows (and status lines) queued per viewer at most
# The kernel's buffer for a viewer's socket: small, so that a viewer that
# stops reading fills its own queue within seconds instead of megabytes of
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


class Viewer:
    """One page's socket; only the loop thread touches it."""

    def __init__(self, ws: web.WebSocketResponse, stream: str | None, number: int):
        self.ws = ws
        self.stream = stream
        self.number = number
        self.queue: asyncio.Queue[bytes | str] = asyncio.Queue(VIEWER_QUEUE_ROWS)
        self.sent_rows = 0
        self.lost_rows = 0

    def offer(self, message: bytes | str) -> None:
        """Queue a message; when the queue is full its oldest goes (a row lost)."""
        if self.queue.full():
            if isinstance(self.queue.get_nowait(), bytes):
                self.lost_rows += 1
        self.queue.put_nowait(message)

    async def pump(self) -> None:
        while True:
            message = await self.queue.get()
            if isinstance(message, bytes):
                await self.ws.send_bytes(message)
                self.sent_rows += 1
            else:
                await self.ws.send_str(message)

    def counts(self) -> dict[str, Any]:
        return {"viewer": self.number, "stream": self.stream, "sent_rows": self.sent_rows,
                "lost_rows": self.lost_rows}


class Hub:
    """The viewers of one source, and what the source last said."""

    def __init__(self, source: Source, prog: str):
        self.source = source
        self.prog = prog
        self.viewers: set[Viewer] = set()
        self.latest: dict[str, Any] | None = None
        self.viewers_seen = 0

    def _rewatch(self) -> None:
        self.source.watched = frozenset(v.stream for v in self.viewers if v.stream)

    def join(self, viewer: Viewer) -> None:
        self.viewers.add(viewer)
        self.viewers_seen += 1
        self._pick_stream(viewer)
        self._rewatch()
        if self.latest is not None:
            viewer.offer(self._status_text(viewer))

    def leave(self, viewer: Viewer) -> None:
        self.viewers.discard(viewer)
        self._rewatch()

    def select(self, viewer: Viewer, stream: str) -> None:
        viewer.stream = stream
        self._rewatch()

    def _pick_stream(self, viewer: Viewer) -> None:
        if viewer.stream is None and self.latest and self.latest["streams"]:
            viewer.stream = self.latest["streams"][0]["name"]

    def rows(self, stream: str, frames: list[bytes]) -> None:
        for viewer in self.viewers:
            if viewer.stream == stream:
                for frame in frames:
                    viewer.offer(frame)

    def status(self, status: dict[str, Any]) -> None:
        self.latest = status
        picked = False
        for viewer in self.viewers:
            if viewer.stream is None:
                self._pick_stream(viewer)
                picked = True
            viewer.offer(self._status_text(viewer))
        if picked:
            self._rewatch()

    def _status_text(self, viewer: Viewer) -> str:
        return json.dumps({**(self.latest or {}), "you": viewer.counts()})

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
        ws = web.WebSocketResponse(heartbeat=20.0, max_msg_size=4096)
        await ws.prepare(request)
        sock = request.transport.get_extra_info("socket") if request.transport else None
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, VIEWER_SEND_BUFFER_BYTES)
        viewer = Viewer(ws, request.query.get("stream") or None, hub.viewers_seen + 1)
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
