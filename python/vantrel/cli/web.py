"""vantrel web: a live spectrum and waterfall of a stream in the browser, for many viewers."""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
from typing import TYPE_CHECKING, Any

from . import common

if TYPE_CHECKING:
    from .web_server import Access

NAME = "web"
DEFAULT_LISTEN = "127.0.0.1:8073"
TOKEN_ENV = "VANTREL_WEB_TOKEN"
DEFAULT_ROWS_PER_S = 25.0
MAX_ROWS_PER_S = 100.0

EXAMPLE = f"""\
example:
  vantrel web nats://127.0.0.1:4222/radio1
  {TOKEN_ENV}=s3cret vantrel web 'nats://127.0.0.1:4222/radio.*' --listen 0.0.0.0:8073

  Then open http://127.0.0.1:8073/ (with ?token=... when a token is set).
  The page shows the spectrum, a waterfall and the per-second figures of
  `vantrel monitor`; a wildcard endpoint lists its streams to pick from.
  One row pipeline runs per stream, whatever the number of viewers; a
  viewer that cannot keep up loses rows (counted), never the stream's.
  Listening on anything but a loopback address prints a warning: give a
  token then, preferably through {TOKEN_ENV} (a --token is visible to other
  users in the process list). It serves until Ctrl-C, SIGTERM or SIGHUP.
  Needs aiohttp: pip install 'vantrel[web]'.
"""


def listen_address(text: str) -> tuple[str, int]:
    """HOST:PORT or [V6]:PORT; port 0 takes a free one."""
    host, sep, port = text.rpartition(":")
    host = host.strip("[]")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"not HOST:PORT: {text!r}")
    return host, int(port)


def rows_per_s(text: str) -> float:
    value = common.positive_number(text)
    if value > MAX_ROWS_PER_S:
        raise argparse.ArgumentTypeError(f"at most {MAX_ROWS_PER_S:g} rows a second: {text!r}")
    return value


def add_parser(sub: argparse._SubParsersAction) -> None:
    p = sub.add_parser(NAME, help="serve a live spectrum and waterfall page of a stream",
                       description=__doc__.split(":", 1)[1].strip(), epilog=EXAMPLE + "\n" + common.EXIT_RULE,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("endpoint", type=common.endpoint,
                   help="the stream (nats://HOST:PORT/NAME, tls://..., shm://NAME; a * or > token lists streams)")
    p.add_argument("--listen", type=listen_address, default=listen_address(DEFAULT_LISTEN), metavar="HOST:PORT",
                   help=f"where to serve the page (default {DEFAULT_LISTEN}; port 0: a free one)")
    p.add_argument("--token", help=f"require ?token=TOKEN on the page and its socket (or set {TOKEN_ENV})")
    p.add_argument("--rows-per-s", type=rows_per_s, default=DEFAULT_ROWS_PER_S, metavar="N",
                   help=f"waterfall rows per second of stream time, at most (default {DEFAULT_ROWS_PER_S:g})")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    prog = f"vantrel {NAME}"
    try:
        from . import web_server
    except ImportError as error:
        raise common.UsageError(f"the web view needs aiohttp: pip install 'vantrel[web]' ({error})") from None
    token = args.token if args.token is not None else os.environ.get(TOKEN_ENV) or None
    if token is not None and not token:
        raise common.UsageError("--token is empty")
    host, port = args.listen
    loopback = web_server.is_loopback(host)
    if not loopback:
        common.say(prog, f"warning: serving on {host}:{port}, not a loopback address: whoever reaches it "
                         f"sees the stream{'' if token else f'; give a token (--token or {TOKEN_ENV})'}")
    api = common.stream_api()
    sub = common.open_handle(api.Subscriber, args.endpoint)
    return asyncio.run(serve(api, sub, args, prog, web_server.Access(token, loopback)))


async def serve(api: Any, sub: Any, args: argparse.Namespace, prog: str, access: "Access") -> int:
    """Serve until a stop signal; the receive thread runs meanwhile."""
    from aiohttp import web

    from . import web_server
    from .web_source import Source

    loop = asyncio.get_running_loop()
    hub: web_server.Hub

    def on_rows(stream: str, frames: list[bytes]) -> None:
        loop.call_soon_threadsafe(hub.rows, stream, frames)

    def on_status(status: dict[str, Any]) -> None:
        loop.call_soon_threadsafe(hub.status, status)

    source = Source(api, sub, args.endpoint, args.rows_per_s, prog, on_rows, on_status)
    hub = web_server.Hub(source, prog)
    stopped = asyncio.Event()
    signo_seen: list[int] = []

    def on_signal(signo: int) -> None:
        signo_seen.append(signo)
        stopped.set()

    for signo in common.stop_signals():
        loop.add_signal_handler(signo, on_signal, signo)
    runner = web.AppRunner(web_server.make_app(hub, access), handle_signals=False, access_log=None)
    await runner.setup()
    host, port = args.listen
    site = web.TCPSite(runner, host, port)
    try:
        await site.start()
    except OSError as error:
        await runner.cleanup()
        sub.close()
        raise common.UsageError(f"cannot listen on {host}:{port}: {error.strerror or error}") from None
    access.port = runner.addresses[0][1]
    shown_host = f"[{host}]" if ":" in host else host
    source.start()
    common.say(prog, f"watching {common.redact(args.endpoint)}")
    common.say(prog, f"serving http://{shown_host}:{access.port}/"
                     f"{'?token=(the token)' if access.token else ''}")
    try:
        await stopped.wait()
    finally:
        for viewer in list(hub.viewers):
            await viewer.ws.close(code=1001, message=b"server stopping")
        await runner.cleanup()
        await loop.run_in_executor(None, source.stop)
    signo = signo_seen[0] if signo_seen else signal.SIGINT
    common.say(prog, f"{common.stop_reason(common.Interrupted(signo))}; {hub.viewers_seen} viewers served")
    if source.failure or source.invalid.count:
        common.say(prog, source.failure or source.invalid.text())
    return common.signal_status(signo)
