"""Recordings for `vantrel spectrum`, written with NumPy, and the commands the
tests run over them. scripts/spectrum_gallery.sh runs the same scenes to
draw the pictures of docs/gallery.md:

    python tests/python/spectrum_scenes.py OUTDIR [SCENE...]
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

# Narrow carriers on bin centres at FFT 8192 (125 Hz bins): one strong, one weak.
NARROW_RATE = 1_024_000.0
NARROW = Scene("cf32", NARROW_RATE, [Capture(1 << 20, 0.0, [(125.0 * 1000, -10.0), (125.0 * 2409, -60.0),
                                                          (125.0 * -3001, -30.0)])], noise_dbfs=-110.0)

GALLERY = {
    "three_captures": (THREE_CAPTURES, ["--fft", "1024", "--duration", "10"]),
    "three_captures_utc": (THREE_CAPTURES, ["--fft", "1024", "--duration", "10", "--utc"]),
    "narrow_carriers": (NARROW, ["--fft", "8192", "--duration", "1"]),
}


def main() -> int:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    names = sys.argv[2:] or list(GALLERY)
    for name in names:
        scene, args = GALLERY[name]
        meta = write(scene, out / f"{name}-rec")
        png = out / f"spectrum_{name}.png"
        subprocess.run([sys.executable, "-m", "vantrel", "spectrum", str(meta), "--out", str(png), *args],
                       check=True)
        for suffix in (".sigmf-meta", ".sigmf-data"):
            Path(f"{out / name}-rec{suffix}").unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
