"""Headless Chromium for the tests of `vantrel web`: Debian's `chromium`,
driven over the DevTools protocol (a screenshot taken at load would come
before any row arrives, so the tests navigate, poll the page's state with
Runtime.evaluate and then capture the screen).

`Browser()` raises pytest's skip, with the reason, where Chromium or the
websocket-client package is missing (scripts/setup.sh --browser installs both).
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Any

import pytest

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
START_TIMEOUT_S = 20.0


class Page:
    """One tab, with its own DevTools socket."""

    def __init__(self, ws_url: str):
        import websocket

        self._ws = websocket.create_connection(ws_url, timeout=10, suppress_origin=True)
        self._next_id = 0

    def call(self, method: str, **params: Any) -> dict[str, Any]:
        self._next_id += 1
        self._ws.send(json.dumps({"id": self._next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self._ws.recv())
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def goto(self, url: str) -> None:
        self.call("Page.enable")
        self.call("Page.navigate", url=url)

    def evaluate(self, expression: str) -> Any:
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def view(self) -> dict[str, Any]:
        """window.vantrelView without its functions and the status copy."""
        return self.evaluate("JSON.parse(JSON.stringify(window.vantrelView || null,"
                             " (k, v) => k === 'status' ? undefined : v))") or {}

    def wait_for(self, expression: str, timeout_s: float = 15.0) -> Any:
        """The expression's value once truthy; while the page loads it may throw."""
        deadline = time.monotonic() + timeout_s
        while True:
            value = self.evaluate(f"(() => {{ try {{ return ({expression}); }} catch (e) {{ return null; }} }})()")
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"the page never had {expression}: {self.view()}")
            time.sleep(0.1)

    def screenshot(self, path: Path) -> Path:
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path.write_bytes(base64.b64decode(data))
        return path

    def close(self) -> None:
        self._ws.close()


class Browser:
    def __init__(self, width: int = 1280, height: int = 800):
        if CHROMIUM is None:
            pytest.skip("chromium is not installed (scripts/setup.sh --browser installs it)")
        try:
            import websocket  # noqa: F401
        except ImportError:
            pytest.skip("the websocket-client package is missing (scripts/setup.sh installs it)")
        self.dir = Path(tempfile.mkdtemp(prefix="vantrel-chromium-"))
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                f"--user-data-dir={self.dir}", f"--window-size={width},{height}", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
        self.pages: list[Page] = []
        # The browser is no part of the build under test: the sanitizer
        # stage's preloaded ASan runtime would only make it die at start.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True, env=env)
        self.port = self._wait_for_port()

    def _wait_for_port(self) -> int:
        active = self.dir / "DevToolsActivePort"
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.skip(f"chromium exited at start with status {self.proc.returncode}")
            if active.exists() and active.read_text().strip():
                return int(active.read_text().split()[0])
            time.sleep(0.05)
        self.close()
        pytest.skip(f"chromium gave no DevTools port within {START_TIMEOUT_S:g} s")

    def open(self, url: str) -> Page:
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(request, timeout=10) as reply:
            target = json.loads(reply.read())
        page = Page(target["webSocketDebuggerUrl"])
        page.goto(url)
        self.pages.append(page)
        return page

    def close(self) -> None:
        for page in self.pages:
            page.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
