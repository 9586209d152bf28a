"""Recordings of `vantrel record` open in a third-party viewer: Debian's
inspectrum under Xvfb, without its error dialog. A datatype inspectrum 0.2.3
cannot open shows that the dialog is seen when it comes."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from clirun import publish_frames, record_while

PROGRAMS = ("Xvfb", "inspectrum", "xdotool", "import")
MISSING = [p for p in PROGRAMS if shutil.which(p) is None]
pytestmark = pytest.mark.skipif(bool(MISSING), reason=f"{', '.join(MISSING)} not installed "
                                "(scripts/setup.sh --gnuradio installs inspectrum, xvfb, xdotool, imagemagick)")

RATE, FC, N = 1_000_000.0, 433.92e6, 20_000
T0 = 1_700_000_000_000_000_000


@pytest.fixture
def display():
    """A virtual X display of our own; its name (":N")."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        server.wait()
        pytest.skip("Xvfb did not start")
    yield f":{number}"
    server.kill()
    server.wait()


def windows(display: str) -> list[str]:
    r = subprocess.run(["xdotool", "search", "--name", ".", "getwindowname", "%@"], capture_output=True, text=True,
                       env=dict(os.environ, DISPLAY=display), timeout=10)
    return r.stdout.splitlines()


def open_in_inspectrum(meta: Path, display: str, shot: Path) -> list[str]:
    """Open a recording; the window titles once it settled, and a screenshot."""
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=str(shot.parent))
    viewer = subprocess.Popen(["inspectrum", str(meta)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        titles: list[str] = []
        while time.monotonic() < deadline:
            titles = windows(display)
            if any("error" in t.lower() for t in titles) or f"inspectrum: {meta.name}" in titles:
                break
            time.sleep(0.2)
        time.sleep(1.0)  # a dialog that follows the main window comes within this
        titles = windows(display)
        subprocess.run(["import", "-window", "root", str(shot)], env=env, check=True, timeout=20)
        return titles
    finally:
        viewer.kill()
        viewer.wait()


def record(nats_server, stream_name: str, path: Path, wire_type: str) -> Path:
    """Two captures (a retune) and an annotation."""
    frames = [dict(seq=i, n=N // 4, rate=RATE, fc=FC if i < 2 else FC + 1e5, ts=T0 + i * N // 4 * 1000,
                   type=wire_type) for i in range(4)]
    rc, err = record_while(nats_server.endpoint(stream_name), path,
                           lambda: publish_frames(nats_server.url, stream_name, frames), "--annotate", "vantrel test")
    assert rc == 0, err
    meta = Path(f"{path}.sigmf-meta")
    assert len(json.loads(meta.read_text())["captures"]) == 2
    return meta


@pytest.mark.parametrize("wire_type", ["ci16", "cf32"])
def test_a_recording_opens_in_inspectrum(nats_server, stream_name, tmp_path, display, wire_type):
    meta = record(nats_server, stream_name, tmp_path / wire_type, wire_type)
    shot = tmp_path / "inspectrum.png"
    titles = open_in_inspectrum(meta, display, shot)
    assert f"inspectrum: {meta.name}" in titles, titles
    assert not [t for t in titles if "error" in t.lower()], titles
    assert shot.stat().st_size > 10_000  # a drawn window, not an empty screen


def test_the_error_dialog_is_seen_when_it_comes(nats_server, stream_name, tmp_path, display):
    meta = record(nats_server, stream_name, tmp_path / "rec", "ci16")
    bad = json.loads(meta.read_text())
    bad["global"]["core:datatype"] = "cf64_le"  # inspectrum 0.2.3 has no reader for it
    bad_meta = tmp_path / "bad.sigmf-meta"
    bad_meta.write_text(json.dumps(bad))
    shutil.copy(tmp_path / "rec.sigmf-data", tmp_path / "bad.sigmf-data")
    titles = open_in_inspectrum(bad_meta, display, tmp_path / "bad.png")
    assert [t for t in titles if "error" in t.lower()], titles
