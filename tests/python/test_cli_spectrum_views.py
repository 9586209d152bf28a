"""vantrel spectrum over whole recordings and in its picture: the window
(--start, --capture, --duration across captures), each capture at its own
centre frequency, the peak-hold waterfall read back from the PNG's pixels
(files and live streams on nats:// and shm://), --utc, and resident memory
on a 4 GiB recording measured from outside the process."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import spectrum_scenes as scenes
from clirun import COMMAND, env, vantrel
from test_cli_spectrum import read_csv

# ---- reading the picture back ---------------------------------------------------

EMPTY = 0xE8E8E8          # the picture's colour of cells no capture covered


def rgb_codes(rgb: np.ndarray, rounding=np.round) -> np.ndarray:
    """0..1 colours (..., 3) as 0xRRGGBB integers."""
    c = rounding(np.asarray(rgb)[..., :3] * 255).astype(np.int64)
    return (c[..., 0] << 16) | (c[..., 1] << 8) | c[..., 2]


class Waterfall:
    """The waterfall of a picture: its pixel box, found as the widest run of
    columns of colour-map or empty cells, and each pixel's colour-map index
    (-1 for an empty cell, -2 for anything else)."""

    def __init__(self, png: Path, freq_lo_hz: float, freq_hi_hz: float):
        import matplotlib
        import matplotlib.image

        codes = rgb_codes(matplotlib.image.imread(str(png)))
        # matplotlib turns its colour table into bytes by truncation
        lut = rgb_codes(matplotlib.colormaps["viridis"](np.arange(256)), np.floor)
        order = np.argsort(lut)
        at = np.clip(np.searchsorted(lut[order], codes), 0, 255)
        near = lut[order][at] == codes
        index = np.where(near, order[at], np.where(codes == EMPTY, -1, -2))
        cells = index >= -1
        cols = cells.sum(axis=0) > 0.5 * cells.sum(axis=0).max()
        runs = np.flatnonzero(np.diff(np.r_[0, cols.astype(int), 0]))
        starts, ends = runs[::2], runs[1::2]
        widest = int(np.argmax(ends - starts))
        self.x0, self.x1 = int(starts[widest]), int(ends[widest])
        rows = np.flatnonzero(cells[:, self.x0:self.x1].mean(axis=1) > 0.9)
        self.y0, self.y1 = int(rows[0]), int(rows[-1]) + 1
        self.index = index[self.y0:self.y1, self.x0:self.x1]
        self.codes = codes[self.y0:self.y1, self.x0:self.x1]
        self.lo, self.hi = freq_lo_hz, freq_hi_hz

    def row(self, t_s: float, duration_s: float) -> int:
        return int(t_s / duration_s * (self.y1 - self.y0))

    def column(self, freq_hz: float) -> int:
        return int((freq_hz - self.lo) / (self.hi - self.lo) * (self.x1 - self.x0))

    def peak_at(self, freq_hz: float) -> np.ndarray:
        """Per pixel row, the brightest of the columns at freq_hz and two
        either side (the axes' frame covers the edge pixels)."""
        c = self.column(freq_hz)
        return self.index[:, max(c - 2, 0):c + 3].max(axis=1)


def span(fc: float, rate: float, nfft: int) -> tuple[float, float]:
    """The frequency axis of one centre frequency: the bins' outer edges."""
    bin_hz = rate / nfft
    return fc - rate / 2 - bin_hz / 2, fc + rate / 2 - bin_hz / 2


# ---- peak hold --------------------------------------------------------------------

RATE = scenes.NARROW_RATE
CARRIER, SPUR, TONE = scenes.CARRIER_HZ, scenes.SPUR_HZ, scenes.TONE_HZ


def check_peak_hold(wf: Waterfall) -> None:
    """Every pixel row shows each carrier, ordered by its power, above the noise."""
    noise = np.median(wf.index[:, wf.column(-450e3):wf.column(-350e3)])
    carrier, tone, spur = wf.peak_at(CARRIER), wf.peak_at(TONE), wf.peak_at(SPUR)
    assert carrier.min() >= 250, carrier
    assert (tone >= spur + 30).all(), (tone, spur)
    assert (spur >= noise + 30).all(), (spur, noise)


@pytest.mark.parametrize("nfft", [1024, 4096, 8192])
def test_narrow_carriers_show_in_every_waterfall_row(tmp_path, nfft):
    meta = scenes.write(scenes.narrow(0.5), tmp_path / "r")
    r = vantrel("spectrum", str(meta), "--out", str(tmp_path / "s.png"), "--fft", str(nfft))
    assert r.returncode == 0, r.stderr
    check_peak_hold(Waterfall(tmp_path / "s.png", *span(0.0, RATE, nfft)))


def burst_scene(seconds: float) -> scenes.Scene:
    """A steady -30 dBFS tone, and a -30 dBFS burst of 1024 samples half-way."""
    return scenes.Scene("ci16", RATE, [scenes.Capture(int(seconds * RATE), 0.0, [(TONE, -30.0)])],
                        bursts=[(int(seconds * RATE / 2), 1024, CARRIER, -30.0)], noise_dbfs=-90.0)


def check_burst(png: Path) -> None:
    wf = Waterfall(png, *span(0.0, RATE, 1024))
    steady, burst = wf.peak_at(TONE), wf.peak_at(CARRIER)
    assert burst.max() >= np.median(steady) - 3, (burst.max(), np.median(steady))
    assert np.sort(burst)[-10] < np.median(steady) - 30  # and only where the burst is


def test_a_burst_shorter_than_a_row_keeps_its_power(tmp_path):
    """4 s at FFT 1024 are 8000 segments over a few hundred rows; the burst
    reads as bright as the steady tone."""
    meta = scenes.write(burst_scene(4.0), tmp_path / "r")
    r = vantrel("spectrum", str(meta), "--out", str(tmp_path / "s.png"), "--duration", "4")
    assert r.returncode == 0, r.stderr
    check_burst(tmp_path / "s.png")


def test_a_stream_longer_than_the_rows_merges_them_by_peak(nats_server, stream_name, tmp_path):
    """A stream's length is unknown until its end: 3000 segments fill the
    rows several times over, and merging rows keeps the burst."""
    rc, err = scenes.draw_live(nats_server.endpoint(stream_name), tmp_path / "s.png", burst_scene(1.5),
                               ["--fft", "1024", "--duration", "100"])
    assert rc == 0, err
    assert "2999 segments of 1024" in err
    check_burst(tmp_path / "s.png")


@pytest.mark.parametrize("scheme", ["nats", "shm"])
def test_live_stream_waterfall_keeps_narrow_carriers(transports, stream_name, tmp_path, scheme):
    rc, err = scenes.draw_live(transports.get(scheme).endpoint(stream_name), tmp_path / "s.png")
    assert rc == 0, err
    check_peak_hold(Waterfall(tmp_path / "s.png", *span(0.0, RATE, 4096)))


# ---- the window over a recording -------------------------------------------------

THREE = scenes.THREE_CAPTURES
FCS = [c.frequency for c in THREE.captures]
TONES = [c.frequency + c.tones[0][0] for c in THREE.captures]
LEVELS = [c.tones[0][1] for c in THREE.captures]


@pytest.fixture(scope="module")
def three(tmp_path_factory) -> Path:
    return scenes.write(THREE, tmp_path_factory.mktemp("three") / "r")


def bands(csv: Path) -> list[tuple[np.ndarray, np.ndarray]]:
    """The CSV's runs of evenly spaced bins, one per centre frequency."""
    freqs, db = read_csv(csv)
    step = np.diff(freqs)
    cuts = np.flatnonzero((step <= 0) | (step > 1.5 * np.median(step))) + 1
    return list(zip(np.split(freqs, cuts), np.split(db, cuts)))


@pytest.mark.parametrize("options, captures, segments, said", [
    ([], [0, 1, 2], 999 + 1999 + 999, "2 s from 0 s (samples 0 to 2048000), captures 0 to 2 of 3; "
                                      "the recording ends there, 8 s short of --duration"),
    (["--capture", "1"], [1], 1999, "1 s from 0.5 s (samples 512000 to 1536000), capture 1 of 3"),
    (["--capture", "1", "--start", "0.5"], [1], 999, "capture 1 of 3"),
    (["--start", "0.25", "--duration", "0.5"], [0, 1], 499 + 499, "captures 0 to 1 of 3"),
    (["--start", "1536000samples", "--duration", "0.5"], [2], 999, "0.5 s from 1.5 s"),
], ids=["whole file", "one capture", "inside a capture", "across a boundary", "from a sample index"])
def test_window_reads_every_capture_at_its_frequency(three, tmp_path, options, captures, segments, said):
    csv = tmp_path / "s.csv"
    r = vantrel("spectrum", str(three), "--csv", str(csv), "--duration", "10", *options)
    assert r.returncode == 0, r.stderr
    assert said in r.stderr
    assert f"{segments} segments of 1024" in r.stderr
    got = bands(csv)
    assert len(got) == len(captures)
    for (freqs, db), i in zip(got, captures):
        assert len(freqs) == 1024
        assert freqs[0] == pytest.approx(FCS[i] - THREE.rate / 2)
        peak = int(np.argmax(db))
        assert freqs[peak] == pytest.approx(TONES[i])
        assert db[peak] == pytest.approx(LEVELS[i], abs=0.2)


def test_each_capture_is_drawn_at_its_place(three, tmp_path):
    png = tmp_path / "s.png"
    r = vantrel("spectrum", str(three), "--out", str(png), *scenes.RECORDED["three_captures"][1])
    assert r.returncode == 0, r.stderr
    lo, hi = FCS[0] - THREE.rate / 2 - 500, FCS[-1] + THREE.rate / 2 - 500
    wf = Waterfall(png, lo, hi)
    rows = len(wf.index)
    first, middle, last = slice(0, rows // 5), slice(rows * 2 // 5, rows * 3 // 5), slice(rows * 4 // 5, rows)
    assert wf.peak_at(TONES[0])[first].min() >= 250                 # capture 0's tone, in its time
    assert wf.peak_at(TONES[0])[middle].max() < 250                 # not after it
    assert wf.peak_at(TONES[2])[last].min() >= 200
    assert (wf.index[first, wf.column(FCS[2])] == -1).all()         # 101 MHz: no capture there yet
    assert (wf.index[last, wf.column(FCS[0])] == -1).all()
    # Each boundary is a dashed white line across the picture, at its time.
    for t in (0.5, 1.5):
        near = wf.codes[wf.row(t, 2.0) - 2:wf.row(t, 2.0) + 3]
        assert (near == 0xFFFFFF).any(axis=0).mean() > 0.3
    # The "burst" annotation's box (red, its edge smoothed) has its left edge
    # at 100.25 MHz, from 600000 to 800000 samples.
    burst = THREE.annotations[0]
    t0, t1 = burst["core:sample_start"] / THREE.rate, 800_000 / THREE.rate
    x = wf.column(burst["core:freq_lower_edge"])
    edge = wf.codes[wf.row(t0, 2.0) + 3:wf.row(t1, 2.0) - 3, x - 2:x + 3]
    red, green, blue = edge >> 16, (edge >> 8) & 0xFF, edge & 0xFF
    assert ((red > 150) & (green < 90) & (blue < 90)).any(axis=1).all()


@pytest.mark.parametrize("options, message", [
    (["--capture", "3"], "--capture 3: r.sigmf-meta has 3 captures (0 to 2)"),
    (["--start", "5"], "--start is past the end of r.sigmf-meta (2 s, 2048000 samples)"),
    (["--capture", "0", "--start", "512000samples"], "--start is past the end of capture 0"),
    (["--start", "1.5samples"], "not a whole number of samples"),
    (["--start=-1"], "must be 0 or more"),
    (["--capture", "x"], "not a capture number"),
    (["--start", "2047000samples", "--fft", "2048"], "1000 samples are fewer than one FFT of 2048"),
])
def test_windows_that_cannot_be_are_refused(three, tmp_path, options, message):
    r = vantrel("spectrum", str(three), "--csv", str(tmp_path / "s.csv"), *options)
    assert r.returncode == 2, r.stderr
    assert message in r.stderr
    assert "Traceback" not in r.stderr and len(r.stderr.strip().splitlines()) == 1, r.stderr


def test_utc_needs_a_datetime(tmp_path):
    scene = scenes.Scene("ci16", RATE, [scenes.Capture(65536, 0.0, [(TONE, -20.0)])])
    meta = scenes.write(scene, tmp_path / "r")
    r = vantrel("spectrum", str(meta), "--out", str(tmp_path / "s.png"), "--utc")
    assert r.returncode == 2
    assert "--utc: the captures of r.sigmf-meta have no core:datetime" in r.stderr


@pytest.mark.parametrize("option", [["--start", "1"], ["--capture", "0"]])
def test_window_options_are_refused_for_a_stream(nats_server, stream_name, tmp_path, option):
    r = vantrel("spectrum", nats_server.endpoint(stream_name), "--csv", str(tmp_path / "s.csv"), *option)
    assert r.returncode == 2
    assert f"{option[0]} applies to recordings, not to a stream" in r.stderr


# ---- memory on a large recording ---------------------------------------------------

BIG_BYTES = 4 << 30                     # ci8: 2^31 samples
BIG_RATE = 10e6
BOUNDARY = 3 << 29                      # capture 1 starts at 3 GiB
TONE_BIN = 97                           # bin centre at FFT 1024


def tone_ci8(samples: int, first: int) -> bytes:
    k = np.arange(first, first + samples)
    x = 0.25 * np.exp(2j * np.pi * TONE_BIN / 1024 * k)
    return np.round(np.stack([x.real, x.imag], axis=1) * 127).astype(np.int8).tobytes()


def peak_rss_kib(args: list[str], tmp: Path) -> tuple[int, int, str]:
    """Run vantrel: (its peak resident set in KiB, exit status, stderr). The
    peak is VmHWM of /proc/PID/status, polled from here until the process
    ends (wait4's ru_maxrss would also count this test process, which the
    child's exec inherits)."""
    with open(tmp / "stderr.txt", "w+") as err:
        proc = subprocess.Popen([*COMMAND, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, env=env())
        peak = 0
        status = Path(f"/proc/{proc.pid}/status")
        while proc.poll() is None:
            try:
                for line in status.read_text().splitlines():
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.005)
        err.seek(0)
        assert peak, "the process ended before its memory could be read"
        return peak, proc.returncode, err.read()


def test_a_4_gib_recording_is_read_in_bounded_memory(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        # Freed buffers wait in AddressSanitizer's quarantine (256 MiB): the
        # peak would be the sanitizer's. The plain Python stage measures it.
        pytest.skip("resident memory under AddressSanitizer is its quarantine's, not the reader's")
    if shutil.disk_usage(tmp_path).free < BIG_BYTES + (2 << 30):
        pytest.skip(f"needs {BIG_BYTES + (2 << 30) >> 30} GiB free on {tmp_path}")
    data = tmp_path / "big.sigmf-data"
    window = (BOUNDARY - int(BIG_RATE), BOUNDARY + int(BIG_RATE))   # 1 s either side of the boundary
    with open(data, "wb") as f:
        try:
            os.posix_fallocate(f.fileno(), 0, BIG_BYTES)  # every block allocated: no hole anywhere
        except OSError as error:
            pytest.skip(f"cannot allocate {BIG_BYTES >> 30} GiB on {tmp_path}: {error.strerror}")
        f.seek(window[0] * 2)
        for first in range(window[0], window[1], 1 << 20):
            f.write(tone_ci8(min(1 << 20, window[1] - first), first))
    assert os.stat(data).st_blocks * 512 >= BIG_BYTES
    meta = {"global": {"core:datatype": "ci8", "core:version": "1.2.0", "core:sample_rate": BIG_RATE},
            "captures": [{"core:sample_start": 0, "core:frequency": 100e6},
                         {"core:sample_start": BOUNDARY, "core:frequency": 200e6}], "annotations": []}
    (tmp_path / "big.sigmf-meta").write_text(json.dumps(meta))
    tiny = scenes.write(scenes.Scene("ci8", BIG_RATE, [scenes.Capture(1 << 16, 100e6, [(0.0, -12.0)])]),
                        tmp_path / "tiny")

    options = ["--out", str(tmp_path / "s.png"), "--csv", str(tmp_path / "s.csv")]
    base_kib, rc, err = peak_rss_kib(["spectrum", str(tiny), *options], tmp_path)
    assert rc == 0, err
    big_kib, rc, err = peak_rss_kib(["spectrum", str(tmp_path / "big.sigmf-meta"), *options,
                                     "--start", f"{window[0]}samples", "--duration", "2"], tmp_path)
    assert rc == 0, err
    assert "captures 0 to 1 of 2" in err
    got = bands(tmp_path / "s.csv")
    assert [f[0] + BIG_RATE / 2 for f, _ in got] == pytest.approx([100e6, 200e6])
    for freqs, db in got:
        assert freqs[int(np.argmax(db))] - freqs[0] - BIG_RATE / 2 == pytest.approx(TONE_BIN * BIG_RATE / 1024)
    # 20 million samples are 160 MB as complex64: the window must never be held whole.
    assert big_kib - base_kib < 48 << 10, f"peak RSS {big_kib >> 10} MiB, {base_kib >> 10} MiB for a tiny file"
