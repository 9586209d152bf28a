"""The spectrum picture: the averaged spectrum above, the waterfall below, on
one absolute-frequency axis.

The layout is fixed, so the waterfall's size in pixels is known before any
sample is read (`waterfall_pixels`): the waterfall grid is computed at
exactly that size, one cell per pixel, and drawn without resampling.
"""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

from . import common
from .spectrum_welch import Band

FIG_INCHES = (10.0, 7.5)
DPI = 100
# left, bottom, width, height, as fractions of the figure
SPECTRUM_AXES = (0.12, 0.64, 0.76, 0.27)
WATERFALL_AXES = (0.12, 0.08, 0.76, 0.52)
COLORBAR_AXES = (0.895, 0.08, 0.015, 0.52)
EMPTY_CELL_COLOR = "#e8e8e8"   # frequencies no capture of that time covered


def waterfall_pixels() -> tuple[int, int]:
    """(columns, rows) of the waterfall in the picture."""
    return (round(WATERFALL_AXES[2] * FIG_INCHES[0] * DPI), round(WATERFALL_AXES[3] * FIG_INCHES[1] * DPI))


def to_dbfs(power: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore"):
        return 10.0 * np.log10(np.maximum(power, 1e-30))


@dataclass
class Box:
    """A SigMF annotation: times in seconds on the picture's time axis."""
    t0_s: float
    t1_s: float
    f0_hz: float
    f1_hz: float
    label: str


@dataclass
class Picture:
    title: str
    bands: list[Band]                  # ascending centre frequency
    waterfall: np.ndarray | None       # power per cell, NaN where nothing fell
    freq_lo_hz: float
    freq_hi_hz: float
    t_start_s: float                   # time of the window's first sample
    row_seconds: float
    boundaries: list[tuple[float, str]] = field(default_factory=list)   # (time, label)
    boxes: list[Box] = field(default_factory=list)
    utc_ns: Callable[[float], int | None] | None = None   # picture time -> ns since 1970


def draw(picture: Picture, path: Path) -> None:
    try:
        import matplotlib
    except ImportError:
        raise common.UsageError("the picture needs matplotlib: pip install 'vantrel[plot]' "
                                "(or use --csv alone)") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import EngFormatter

    fig = plt.figure(figsize=FIG_INCHES, dpi=DPI)
    ax_s = fig.add_axes(SPECTRUM_AXES)
    ax_w = fig.add_axes(WATERFALL_AXES, sharex=ax_s)
    ax_c = fig.add_axes(COLORBAR_AXES)
    try:
        floor = _draw_waterfall(picture, fig, ax_w, ax_c)
        _draw_spectrum(picture, ax_s, floor)
        ax_s.set_xlim(picture.freq_lo_hz, picture.freq_hi_hz)
        ax_s.tick_params(labelbottom=False)
        ax_w.set_xlabel("frequency")
        ax_w.xaxis.set_major_formatter(EngFormatter(unit="Hz"))
        fig.savefig(path, dpi=DPI)
    finally:
        plt.close(fig)


def _draw_spectrum(picture: Picture, ax, floor: float | None) -> None:
    lows, highs = [], []
    for band in picture.bands:
        db = to_dbfs(band.power)
        label = common.si(band.center_freq, "Hz") if len(picture.bands) > 1 else None
        ax.plot(band.freqs_hz, db, lw=0.8, label=label)
        lows.append(float(db.min()))
        highs.append(float(db.max()))
    low = min(lows) - 3 if floor is None else max(floor - 10, min(lows) - 3)
    ax.set_ylim(low, max(highs) + 5)
    ax.set_ylabel("power per bin (dBFS)")
    ax.grid(True, alpha=0.3)
    ax.set_title(picture.title, fontsize=9)
    if len(picture.bands) > 1:
        ax.legend(title="centre", fontsize=7, title_fontsize=7, loc="upper right")


def _draw_waterfall(picture: Picture, fig, ax, ax_c) -> float | None:
    import matplotlib
    from matplotlib.patches import Rectangle

    wf = picture.waterfall
    if wf is None or not len(wf) or not np.isfinite(wf).any():
        ax.set_ylabel("time (s)")
        ax_c.set_visible(False)
        return None
    db = to_dbfs(wf)
    finite = db[np.isfinite(db)]
    floor, top = float(np.percentile(finite, 5)), float(finite.max())
    t_end = picture.t_start_s + picture.row_seconds * len(wf)
    cmap = matplotlib.colormaps["viridis"].with_extremes(bad=EMPTY_CELL_COLOR)
    im = ax.imshow(np.ma.masked_invalid(db), aspect="auto", origin="upper", cmap=cmap,
                   extent=(picture.freq_lo_hz, picture.freq_hi_hz, t_end, picture.t_start_s),
                   vmin=floor, vmax=max(top, floor + 1e-3), interpolation="nearest", resample=False)
    fig.colorbar(im, cax=ax_c, label="peak dBFS")
    for t, label in picture.boundaries:
        ax.axhline(t, color="white", ls="--", lw=0.9)
        ax.text(picture.freq_lo_hz, t, f" {label}", color="black", fontsize=8, va="bottom", ha="left",
                bbox={"facecolor": "white", "alpha": 0.8, "pad": 1, "lw": 0})
    for box in picture.boxes:
        ax.add_patch(Rectangle((box.f0_hz, box.t0_s), box.f1_hz - box.f0_hz, box.t1_s - box.t0_s,
                               fill=False, ec="tab:red", lw=1.2))
        if box.label:
            ax.text(box.f0_hz, box.t0_s, box.label, color="white", fontsize=7, va="bottom", ha="left",
                    bbox={"facecolor": "tab:red", "alpha": 0.7, "pad": 1, "lw": 0}, clip_on=True)
    ax.set_ylim(t_end, picture.t_start_s)
    if picture.utc_ns is None:
        ax.set_ylabel("time (s)")
    else:
        _utc_axis(ax, picture.utc_ns, picture.t_start_s)
    return floor


def _utc_axis(ax, utc_ns: Callable[[float], int | None], t_start_s: float) -> None:
    from matplotlib.ticker import FuncFormatter

    def label(t: float, _pos: int) -> str:
        ns = utc_ns(t)
        if ns is None:
            return ""
        return _utc(ns).strftime("%H:%M:%S.%f")[:-3]

    ax.yaxis.set_major_formatter(FuncFormatter(label))
    ax.tick_params(axis="y", labelsize=8)
    first = utc_ns(t_start_s)
    day = _utc(first).strftime("%Y-%m-%d") if first is not None else ""
    ax.set_ylabel(f"UTC {day}".strip())


def _utc(ns: int) -> _dt.datetime:
    return _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc) + _dt.timedelta(microseconds=ns // 1000)
