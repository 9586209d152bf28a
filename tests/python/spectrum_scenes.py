"""Recordings for `vantrel spectrum`, written with NumPy, and the commands the
tests run over them. scripts/spectrum_gallery.sh runs the same scenes to
draw the pictures of docs/gallery.md:

    python tests/python/spectrum_scenes.py OUTDIR
"""

from __future__ import annotations

import json
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

FULL_SCALE = {"ci8": 127.0, "ci16": 32767.0}
DATATYPE = {"ci8": "ci8", "ci16": "ci16_le", "cf32": "cf32_le"}
T0_NS = 1_767_225_600_000_000_000          # 2026-01-01T00:00:00Z


@dataclass
class Capture:
    samples: int
    frequency: float
    tones: list[tuple[float, float]]       # (offset from the centre in Hz, dBFS)
    datetime_ns: int | None = None


@dataclass
class Scene:
    wire_type: str
    rate: float
    captures: list[Capture]
    noise_dbfs: float = -80.0
    annotations: list[dict] = field(default_factory=list)
    bursts: list[tuple[int, int, float, float]] = field(default_factory=list)  # (first, count, offset Hz, dBFS)


def signal(scene: Scene, seed: int = 7) -> np.ndarray:
    rng = np.random.default_rng(seed)
    parts = []
    for cap in scene.captures:
        k = np.arange(cap.samples)
        x = np.zeros(cap.samples, dtype=np.complex128)
        for offset, dbfs in cap.tones:
            x += 10 ** (dbfs / 20) * np.exp(2j * np.pi * offset / scene.rate * k)
        parts.append(x)
    x = np.concatenate(parts)
    for first, count, offset, dbfs in scene.bursts:
        k = np.arange(first, first + count)
        x[first:first + count] += 10 ** (dbfs / 20) * np.exp(2j * np.pi * offset / scene.rate * k)
    sigma = 10 ** (scene.noise_dbfs / 20) / np.sqrt(2)
    x += sigma * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))
    return x


def write(scene: Scene, base: Path) -> Path:
    """base.sigmf-data and base.sigmf-meta; returns the metadata's path."""
    x = signal(scene)
    if scene.wire_type == "cf32":
        data = x.astype(np.complex64)
    else:
        iq = np.stack([x.real, x.imag], axis=1) * FULL_SCALE[scene.wire_type]
        data = np.clip(np.round(iq), -128 if scene.wire_type == "ci8" else -32768,
                       FULL_SCALE[scene.wire_type]).astype(np.int8 if scene.wire_type == "ci8" else "<i2")
    Path(f"{base}.sigmf-data").write_bytes(data.tobytes())
    captures, start = [], 0
    for cap in scene.captures:
        entry: dict = {"core:sample_start": start, "core:frequency": cap.frequency}
        if cap.datetime_ns is not None:
            entry["core:datetime"] = iso(cap.datetime_ns)
        captures.append(entry)
        start += cap.samples
    meta = {"global": {"core:datatype": DATATYPE[scene.wire_type], "core:version": "1.2.0",
                       "core:sample_rate": scene.rate},
            "captures": captures, "annotations": scene.annotations}
    path = Path(f"{base}.sigmf-meta")
    path.write_text(json.dumps(meta, indent=1))
    return path


def iso(ns: int) -> str:
    import datetime as dt

    when = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(microseconds=ns // 1000)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


# A 2 s recording in three captures, each 0.5-1 s at its own centre
# frequency, a second apart in time after the first; two annotations.
RATE = 1_024_000.0
THREE_CAPTURES = Scene("ci16", RATE, [
    Capture(512_000, 100.0e6, [(125e3, -20.0)], T0_NS),
    Capture(1_024_000, 100.5e6, [(-200e3, -30.0)], T0_NS + 1_500_000_000),
    Capture(512_000, 101.0e6, [(50e3, -25.0)], None),
], annotations=[
    {"core:sample_start": 600_000, "core:sample_count": 200_000, "core:freq_lower_edge": 100.25e6,
     "core:freq_upper_edge": 100.35e6, "core:label": "burst"},
    {"core:sample_start": 1_536_000, "core:sample_count": 0, "core:comment": "retuned"},
])

# Carriers on bin centres from FFT 1024 to 8192 (1 kHz is a whole number of
# bins at each): -10 dBFS, -30 dBFS and a -60 dBFS spur over a -110 dBFS floor.
NARROW_RATE = 1_024_000.0
CARRIER_HZ, TONE_HZ, SPUR_HZ = 137_000.0, 250_000.0, -301_000.0


def narrow(seconds: float) -> Scene:
    return Scene("cf32", NARROW_RATE, [Capture(int(NARROW_RATE * seconds), 0.0,
                                               [(CARRIER_HZ, -10.0), (SPUR_HZ, -60.0), (TONE_HZ, -30.0)])],
                 noise_dbfs=-110.0)


# What the tests and the gallery draw: (scene, spectrum options).
RECORDED = {
    "three_captures": (THREE_CAPTURES, ["--fft", "1024", "--duration", "10", "--utc"]),
    "narrow_carriers": (narrow(0.5), ["--fft", "8192"]),
}
# A live stream: 0.6 s of the narrow scene published block by block; the
# spectrum takes 0.5 s of it.
LIVE_SCENE = narrow(0.6)
LIVE_OPTIONS = ["--fft", "4096", "--duration", "0.5", "--utc"]
LIVE_BLOCK = 65536


def draw_live(endpoint: str, png: Path, scene: Scene = LIVE_SCENE,
              options: list[str] = LIVE_OPTIONS) -> tuple[int, str]:
    """vantrel spectrum of a scene published to endpoint as cf32 blocks
    and an end-of-stream: (exit status, stderr). The publisher stays open
    until the command ends (a shm:// ring goes with its writer)."""
    import vantrel

    from clirun import Background

    x = signal(scene).astype(np.complex64)
    fc = scene.captures[0].frequency
    live = Background("spectrum", endpoint, "--out", str(png), *options)
    try:
        live.wait_for_stderr("reading")
        with vantrel.Publisher(endpoint, "cf32") as pub:
            for first in range(0, len(x), LIVE_BLOCK):
                pub.send(x[first:first + LIVE_BLOCK], scene.rate, fc)
            pub.send_eos()
            rc, _, err = live.finish()
    finally:
        live.kill()
    return rc, err


def main() -> int:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, (scene, options) in RECORDED.items():
        meta = write(scene, out / f"{name}-rec")
        subprocess.run([sys.executable, "-m", "vantrel", "spectrum", str(meta),
                        "--out", str(out / f"spectrum_{name}.png"), *options], check=True)
        for suffix in (".sigmf-meta", ".sigmf-data"):
            Path(f"{out / name}-rec{suffix}").unlink()
    from natsfixture import NatsServer

    server = NatsServer().start()
    try:
        rc, err = draw_live(server.endpoint("gallery"), out / "spectrum_live.png")
        sys.stderr.write(err)
    finally:
        server.cleanup()
    return rc


if __name__ == "__main__":
    sys.exit(main())
