"""The waterfall rows of `vantrel web`: a tone lands in its bin at its level
in every complex wire type and window, rows come at the asked rate of stream
time whatever the sample rate, never span a hole, and the 8-bit frame keeps
the level within half a step."""

from __future__ import annotations

import numpy as np
import pytest

from vantrel.cli.web_rows import ROW_HEADER, RowMaker, Settings, unpack_row
from vantrel.sigmf_io import FULL_SCALE

RATE_HZ = 1.024e6


def wire(x: np.ndarray, sample_type: str) -> np.ndarray:
    if sample_type in FULL_SCALE:
        dtype = {"ci8": np.int8, "ci16": np.int16, "ci32": np.int32}[sample_type]
        return np.rint(x.view(np.float64).reshape(-1, 2) * (FULL_SCALE[sample_type] - 1)).astype(dtype)
    return x.astype({"cf32": np.complex64, "cf64": np.complex128}[sample_type])


def tone(n: int, bin_index: int, fft: int, dbfs: float) -> np.ndarray:
    k = np.arange(n)
    return np.sqrt(10 ** (dbfs / 10)) * np.exp(2j * np.pi * bin_index * k / fft)


@pytest.mark.parametrize("window", ["hann", "blackman-harris", "rectangular"])
@pytest.mark.parametrize("sample_type", ["ci8", "ci16", "ci32", "cf32", "cf64"])
def test_a_tone_on_a_bin_reads_its_bin_and_level(sample_type, window):
    settings = Settings(fft=1024, window=window, average=4)
    maker = RowMaker(settings, rows_per_s=1000)
    x = wire(tone(settings.samples_per_row, 100, 1024, -12.0), sample_type)
    [frame] = maker.take(x, sample_type, RATE_HZ, 433.92e6, 5_000)
    header, db = unpack_row(frame)
    assert int(np.argmax(db)) == 512 + 100                 # lowest frequency first
    assert db.max() == pytest.approx(-12.0, abs=0.15 + header["db_step"] / 2)
    assert (header["center_hz"], header["rate_hz"], header["timestamp_ns"]) == (433.92e6, RATE_HZ, 5_000)


@pytest.mark.parametrize("rate_hz, seconds, expected_rows", [
    pytest.param(48e3, 2.0, 18, id="slow_stream_every_sample"),   # 48000 / 5120 samples a row
    pytest.param(2.4e6, 1.0, 25, id="2.4M"),
    pytest.param(61.44e6, 0.2, 5, id="61.44M"),
])
def test_rows_come_at_the_asked_rate_of_stream_time(rate_hz, seconds, expected_rows):
    maker = RowMaker(Settings(fft=2048, average=4), rows_per_s=25)
    block = np.zeros((65536, 2), np.int16)
    total = int(rate_hz * seconds)
    rows = sum(len(maker.take(block[:min(65536, total - i)], "ci16", rate_hz, 0.0, 0))
               for i in range(0, total, 65536))
    assert abs(rows - expected_rows) <= 1


def test_a_row_never_spans_a_gap_or_a_change_of_rate():
    settings = Settings(fft=512, average=1)
    maker = RowMaker(settings, rows_per_s=1000)
    half = np.zeros((256, 2), np.int16)
    assert maker.take(half, "ci16", RATE_HZ, 0.0, 0) == []
    maker.gap()
    assert maker.take(half, "ci16", RATE_HZ, 0.0, 0) == []
    assert maker.take(half, "ci16", 2 * RATE_HZ, 0.0, 0) == []    # rate changed: starts over
    assert len(maker.take(half, "ci16", 2 * RATE_HZ, 0.0, 0)) == 1


def test_real_sample_types_make_no_rows():
    maker = RowMaker(Settings(fft=512, average=1), rows_per_s=1000)
    assert maker.take(np.zeros(4096, np.int16), "si16", RATE_HZ, 0.0, 0) == []


def test_the_eight_bit_row_keeps_every_level_within_half_a_step():
    maker = RowMaker(Settings(fft=1024, average=1), rows_per_s=1000)
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(1024) + 1j * rng.standard_normal(1024)) * 0.01 + tone(1024, 7, 1024, -3)
    [frame] = maker.take(x.astype(np.complex64), "cf32", RATE_HZ, 0.0, 0)
    header, db = unpack_row(frame)
    assert len(frame) == ROW_HEADER.size + 1024
    exact = maker.spectrum_db()
    assert np.max(np.abs(db - exact)) <= header["db_step"] / 2 + 1e-3
    assert header["db0"] <= exact.min() and header["db0"] + 255 * header["db_step"] >= exact.max()


@pytest.mark.parametrize("message, reason", [
    pytest.param({"fft": 1000}, "fft 1000", id="fft"),
    pytest.param({"fft": "2048"}, "fft '2048'", id="fft_text"),
    pytest.param({"window": "kaiser"}, "window 'kaiser'", id="window"),
    pytest.param({"average": 0}, "average 0", id="average"),
])
def test_settings_outside_the_presets_are_refused(message, reason):
    with pytest.raises(ValueError, match=reason):
        Settings.from_message(message)
