"""Sample blocks for the role tests: seeded samples of every wire type, what a
received Block of them must hold, and that its view lies in the message."""

from __future__ import annotations

import numpy as np
import pytest

WIRE_TYPES = ["ci8", "ci16", "ci32", "cf32", "cf64"]
FULL_SCALE = {"ci8": 2.0**7, "ci16": 2.0**15, "ci32": 2.0**31}
INT_DTYPES = {"ci8": np.int8, "ci16": np.int16, "ci32": np.int32}


def make_samples(sample_type: str, n: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if sample_type in INT_DTYPES:
        info = np.iinfo(INT_DTYPES[sample_type])
        return rng.integers(info.min, info.max, size=(n, 2), endpoint=True,
                            dtype=INT_DTYPES[sample_type])
    dtype = np.complex64 if sample_type == "cf32" else np.complex128
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)


def expected_complex64(sample_type: str, samples: np.ndarray) -> np.ndarray:
    if sample_type in FULL_SCALE:
        scaled = samples.astype(np.float64) / FULL_SCALE[sample_type]
        return (scaled[:, 0] + 1j * scaled[:, 1]).astype(np.complex64)
    return samples.astype(np.complex64)


def expected_power(sample_type: str, samples: np.ndarray) -> float:
    c = samples.astype(np.float64) / FULL_SCALE[sample_type] if sample_type in FULL_SCALE else None
    if c is not None:
        return float(np.mean(c[:, 0] ** 2 + c[:, 1] ** 2))
    return float(np.mean(np.abs(samples.astype(np.complex128)) ** 2))


def assert_block(block, sample_type: str, samples: np.ndarray, fs: float, fc: float) -> None:
    assert block.kind == "samples"
    assert block.sample_type == sample_type
    assert block.sample_rate == fs and block.center_freq == fc
    assert block.num_samples == len(samples)
    assert block.samples.dtype == samples.dtype and block.samples.shape == samples.shape
    np.testing.assert_array_equal(block.samples, samples)
    assert not block.samples.flags.writeable
    np.testing.assert_array_equal(block.complex64(), expected_complex64(sample_type, samples))
    assert block.mean_power == pytest.approx(expected_power(sample_type, samples), rel=1e-9)


def assert_view_inside_message(block) -> None:
    view = block.samples
    address, size = block._payload_span()
    assert view.__array_interface__["data"][0] == address
    assert view.nbytes == size
    assert not view.flags.owndata and view.base is block
    assert block.samples.__array_interface__["data"][0] == address  # no copy per access
