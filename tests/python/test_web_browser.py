"""The page of `vantrel web` in a real headless Chromium (Debian's), driven
over the DevTools protocol, against `vantrel gen` streams: rows received and
the peak the page finds at the tone, carriers drawn in the waterfall (a
screenshot is kept in the test's folder), five pages at once beside a viewer
that stops reading, the token, the loopback default, a stream that ends and
restarts, picking a stream of a wildcard source, and the controls."""

from __future__ import annotations

import time

import pytest

pytest.importorskip("aiohttp", reason="vantrel web needs aiohttp (pip install 'vantrel[web]')")

from browser import Browser  # noqa: E402
from webfixture import (BIN_HZ, CENTER_HZ, RATE_HZ, TONE_HZ, Sources, StalledViewer, Web, gen,  # noqa: E402
                        web_on_default_address)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    made = Sources(tmp_path_factory)
    yield made
    made.cleanup()


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture
def running():
    procs: list = []
    yield procs
    for p in procs:
        p.kill()


# The waterfall's brightest column in its newest rows, as a frequency.
BRIGHTEST_HZ = """(() => {
  const c = document.getElementById('waterfall'), d = c.getContext('2d').getImageData(0, 0, c.width, 4).data;
  let best = 0, at = 0;
  for (let x = 0; x < c.width; x++) { const v = d[x * 4] + d[x * 4 + 1]; if (v > best) { best = v; at = x; } }
  const v = window.vantrelView;
  return v.centerHz + ((at + 0.5) / c.width - 0.5) * v.rateHz;
})()"""


@pytest.mark.parametrize("kind", ["nats", "tls", "shm"])
def test_the_page_shows_the_tone_in_spectrum_and_waterfall(sources, monkeypatch, running, browser, tmp_path,
                                                           kind):
    endpoint = sources.endpoint(kind, "tone", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    running.append(gen(endpoint))
    page = browser.open(web.url())
    page.wait_for("window.vantrelView.rows >= 40")
    view = page.view()
    assert view["state"] == "live" and view["connected"]
    assert abs(view["peakHz"] - (CENTER_HZ + TONE_HZ)) <= BIN_HZ
    assert abs(page.evaluate(BRIGHTEST_HZ) - (CENTER_HZ + TONE_HZ)) <= RATE_HZ / 1200 + BIN_HZ
    assert page.evaluate("document.getElementById('f-type').textContent") == "ci16"
    assert page.evaluate("document.getElementById('f-rate').textContent") == "2.4 Msps"
    page.screenshot(tmp_path / f"web-{kind}.png")


def stalled_losses(web: Web, timeout_s: float = 15) -> int:
    """Rows lost for the first viewer (the stalled one), once there are any."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        lost = web.status()["viewers"][0]["lost_rows"]
        if lost:
            return lost
        time.sleep(0.2)
    raise AssertionError(f"the stalled viewer lost nothing: {web.status()['viewers']}")


def test_five_pages_go_on_beside_a_viewer_that_stopped_reading(sources, monkeypatch, running, browser):
    endpoint = sources.endpoint("nats", "many", monkeypatch)
    web = Web(endpoint, "--rows-per-s", "100")
    running.append(web)
    running.append(gen(endpoint))
    stalled = StalledViewer(web.hostport, "/ws")
    try:
        pages = [browser.open(web.url()) for _ in range(5)]
        for page in pages:
            page.wait_for("window.vantrelView.rows >= 5")
        stalled_losses(web)
        before = [page.view()["rows"] for page in pages]
        started = time.monotonic()
        time.sleep(3.0)
        after = [page.view()["rows"] for page in pages]
        seconds = time.monotonic() - started
        rows_per_s = [(a - b) / seconds for a, b in zip(after, before)]
        viewers = web.status()["viewers"]
    finally:
        stalled.close()
    assert min(rows_per_s) > 60, rows_per_s                     # 100 a second asked
    lost = {v["viewer"]: v["lost_rows"] for v in viewers}
    assert lost.pop(1) > 0 and set(lost.values()) == {0}, lost  # the stalled one was first
    assert [p.view()["lostRows"] for p in pages] == [0] * 5
    assert web.stream("many")["gaps_total"] == 0


def test_the_token_is_needed_for_the_page(sources, monkeypatch, running, browser):
    endpoint = sources.endpoint("nats", "token", monkeypatch)
    web = Web(endpoint, "--token", "open-sesame")
    running.append(web)
    running.append(gen(endpoint))
    refused = browser.open(web.url())
    refused.wait_for("document.readyState === 'complete'")
    assert refused.evaluate("typeof window.vantrelView") == "undefined"
    assert "token" in refused.evaluate("document.body.innerText")
    page = browser.open(web.url(token="open-sesame"))
    page.wait_for("window.vantrelView && window.vantrelView.rows >= 3")


def test_the_default_address_is_loopback(sources, monkeypatch, running, browser):
    endpoint = sources.endpoint("nats", "default", monkeypatch)
    web = web_on_default_address(endpoint)
    running.append(web)
    running.append(gen(endpoint))
    assert web.base == "http://127.0.0.1:8073"
    browser.open("http://127.0.0.1:8073/").wait_for("window.vantrelView && window.vantrelView.rows >= 3")


def test_the_page_follows_a_stream_that_ends_and_restarts(sources, monkeypatch, running, browser):
    endpoint = sources.endpoint("nats", "restart", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    page = browser.open(web.url())
    page.wait_for("window.vantrelView.state === 'waiting'")
    running.append(gen(endpoint, duration_s=1.0))
    page.wait_for("window.vantrelView.state === 'ended'")
    assert "ended" in page.evaluate("document.getElementById('state').textContent")
    rows = page.view()["rows"]
    running.append(gen(endpoint, tone=-200e3))
    page.wait_for("window.vantrelView.state === 'live' && window.vantrelView.restarts === 1")
    page.wait_for(f"window.vantrelView.rows > {rows + 5}")
    assert abs(page.view()["peakHz"] - (CENTER_HZ - 200e3)) <= BIN_HZ
    assert "restarted" in page.evaluate("document.getElementById('state').textContent")
    # The newest rows are at the top of the waterfall: the new tone is drawn there.
    page.wait_for(f"Math.abs({BRIGHTEST_HZ} - {CENTER_HZ - 200e3}) <= {RATE_HZ / 1200 + BIN_HZ}")


def test_the_page_lists_the_streams_of_a_wildcard_and_shows_the_one_picked(sources, monkeypatch, running,
                                                                           browser):
    base = sources.endpoint("nats", "pick", monkeypatch)
    name = base.rsplit("/", 1)[1]
    web = Web(base + ".*")
    running.append(web)
    running.append(gen(base + ".a", tone=100e3))
    running.append(gen(base + ".b", tone=-400e3))
    page = browser.open(web.url())
    page.wait_for("document.getElementById('stream').options.length === 2")
    assert not page.evaluate("document.getElementById('stream-pick').hidden")
    page.evaluate(f"window.vantrelView.select('{name}.b')")
    page.wait_for(f"window.vantrelView.rows > 3 && Math.abs(window.vantrelView.peakHz - {CENTER_HZ - 400e3})"
                  f" <= {BIN_HZ}")
    page.evaluate(f"window.vantrelView.select('{name}.a')")
    page.wait_for(f"Math.abs(window.vantrelView.peakHz - {CENTER_HZ + 100e3}) <= {BIN_HZ}")


def click(page, element: str, fraction: float) -> None:
    box = page.evaluate(f"(() => {{ const r = document.getElementById('{element}').getBoundingClientRect();"
                        " return [r.left, r.top, r.width, r.height]; })()")
    x, y = box[0] + box[2] * fraction, box[1] + box[3] / 2
    for kind in ("mousePressed", "mouseReleased"):
        page.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


def test_zoom_click_colour_and_peak_hold(sources, monkeypatch, running, browser):
    endpoint = sources.endpoint("nats", "controls", monkeypatch)
    web = Web(endpoint)
    running.append(web)
    running.append(gen(endpoint))
    page = browser.open(web.url())
    page.wait_for("window.vantrelView.rows >= 3")
    # Zoomed on the quarter of the band around the tone (at 0.625 of it),
    # a click in the waterfall's middle reads the tone.
    page.evaluate("window.vantrelView.setZoom(0.5, 0.75)")
    click(page, "waterfall", 0.5)
    readout = page.wait_for("window.vantrelView.readout")
    assert abs(readout["hz"] - (CENTER_HZ + TONE_HZ)) <= 2 * BIN_HZ
    assert readout["db"] == pytest.approx(-20, abs=1.5)
    assert "dBFS" in page.evaluate("document.getElementById('readout').textContent")
    page.evaluate("window.vantrelView.setColour(-90, -10)")
    assert page.evaluate("[document.getElementById('cauto').checked,"
                         " Number(document.getElementById('cmin').value)]") == [False, -90]
    page.evaluate("document.getElementById('hold').click()")
    page.wait_for("window.vantrelView.rows > 10")
    click(page, "spectrum", 0.9)
    assert "hold" in page.evaluate("document.getElementById('readout').textContent")
    # A drag to the left pans up in frequency by the distance dragged.
    box = page.evaluate("(() => { const r = document.getElementById('waterfall').getBoundingClientRect();"
                        " return [r.left, r.top, r.width, r.height]; })()")
    y = box[1] + box[3] / 2
    for kind, fraction, buttons in (("mousePressed", 0.6, 1), ("mouseMoved", 0.4, 1), ("mouseReleased", 0.4, 0)):
        page.call("Input.dispatchMouseEvent", type=kind, x=box[0] + box[2] * fraction, y=y, button="left",
                  buttons=buttons, clickCount=1)
    zoom = page.view()["zoom"]
    assert zoom["lo"] == pytest.approx(0.55, abs=0.01) and zoom["hi"] == pytest.approx(0.80, abs=0.01)
    # The page's FFT preset is the stream's: its rows change size.
    page.evaluate("(() => { const f = document.getElementById('fft'); f.value = '4096';"
                  " f.dispatchEvent(new Event('change')); })()")
    page.wait_for("window.vantrelView.bins === 4096")
