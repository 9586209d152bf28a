"""The SigMF datatype conversion every reader shares: each datatype, byte
order, real or complex, one channel of several, against a NumPy reference."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

from vantrel.sigmf_types import DatatypeRefused, to_wire

# part type in the file -> (wire type, wire part dtype)
PARTS = {"i8": ("ci8", "i1"), "u8": ("ci8", "i1"), "i16": ("ci16", "i2"), "u16": ("ci16", "i2"),
         "i32": ("ci32", "i4"), "u32": ("ci32", "i4"), "f32": ("cf32", "f4"), "f64": ("cf64", "f8")}
CASES = [(part, order, cplx, channels)
         for part, order, cplx, channels in itertools.product(PARTS, ("le", "be"), ("c", "r"), (1, 3))]


def file_values(part: str, n: int, rng: np.random.Generator) -> np.ndarray:
    """Values of the part type, the extremes included."""
    dtype = np.dtype(f"{part[0]}{int(part[1:]) // 8}")
    if dtype.kind == "f":
        return rng.standard_normal(n).astype(dtype) * 1e3
    info = np.iinfo(dtype)
    values = rng.integers(info.min, info.max, size=n, endpoint=True, dtype=np.int64)
    values[:2] = info.min, info.max
    return values.astype(dtype)


def reference(values: np.ndarray, part: str, cplx: str) -> np.ndarray:
    """What the wire gets, computed the plain way: unsigned centred by
    subtracting 2^(bits-1), real given Q = 0."""
    wire_type, wire_part = PARTS[part]
    v = values.astype(np.int64) - (1 << (values.dtype.itemsize * 8 - 1)) if part[0] == "u" else values
    v = v.astype(wire_part)
    iq = v.reshape(-1, 2) if cplx == "c" else np.stack([v, np.zeros_like(v)], axis=1)
    if wire_type.startswith("cf"):
        return iq[:, 0] + 1j * iq[:, 1].astype(np.complex128)
    return iq


@pytest.mark.parametrize("part, order, cplx, channels", CASES)
def test_every_datatype_converts_to_its_wire_type(part, order, cplx, channels):
    rng = np.random.default_rng(7)
    n = 257
    per_sample = 2 if cplx == "c" else 1
    values = file_values(part, n * per_sample * channels, rng)
    # The file's bytes: channels interleaved sample by sample, in the byte order.
    file_bytes = values.astype(values.dtype.newbyteorder(">" if order == "be" else "<")).tobytes()
    datatype = f"{cplx}{part}" + (f"_{order}" if part not in ("i8", "u8") or order == "be" else "")
    pick = channels - 1
    wire, wire_type = to_wire(file_bytes, datatype, channel=pick, num_channels=channels)
    assert wire_type == PARTS[part][0]
    chosen = values.reshape(n, channels, per_sample)[:, pick, :].reshape(-1)
    want = reference(chosen, part, cplx)
    if wire_type.startswith("cf"):
        assert wire.dtype == np.dtype(f"<c{2 * int(part[1:]) // 8}") and wire.shape == (n,)
        np.testing.assert_array_equal(wire, want.astype(wire.dtype))
    else:
        assert wire.dtype == np.dtype(PARTS[part][1]) and wire.shape == (n, 2)
        np.testing.assert_array_equal(wire, want)


@pytest.mark.parametrize("datatype", ["ci8", "ci16_le", "ci32_le", "cf32_le", "cf64_le"])
def test_wire_datatypes_pass_as_views_without_a_copy(datatype):
    raw = np.arange(64, dtype=np.uint8)
    wire, _ = to_wire(raw, datatype)
    assert np.shares_memory(wire, raw)


@pytest.mark.parametrize("datatype, channels, channel, reason", [
    ("ci16", 1, 0, "does not say its byte order"),
    ("cf16_le", 1, 0, "no 16-bit floats"),
    ("ci64_le", 1, 0, "no 64-bit integers"),
    ("cf32_lex", 1, 0, "is not a SigMF sample format"),
    ("iq16", 1, 0, "is not a SigMF sample format"),
    ("ci16_le", 2, 2, "channel 2 does not exist: the recording has 2 channels (0 to 1)"),
    ("ci16_le", 0, 0, "core:num_channels 0 is not"),
])
def test_what_no_wire_type_carries_is_refused_with_the_reason(datatype, channels, channel, reason):
    with pytest.raises(DatatypeRefused, match=reason.replace("(", r"\(").replace(")", r"\)")):
        to_wire(b"\0" * 16, datatype, channel=channel, num_channels=channels)


def test_a_chunk_of_partial_samples_is_refused():
    with pytest.raises(ValueError, match="7 bytes are not whole samples of 4 bytes"):
        to_wire(b"\0" * 7, "ci16_le")
