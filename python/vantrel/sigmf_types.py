"""SigMF datatypes and the wire types they travel as.

Every SigMF sample format (complex or real; signed, unsigned or float; 8, 16
or 32 bits, floats of 32 and 64; little- or big-endian; any number of
interleaved channels) maps to the nearest of the five wire types without
losing a bit:

  unsigned -> signed of the same width, minus 2^(bits-1) (cu8 -> ci8 - 128,
              as rtl_sdr's samples are centred on 127.5)
  big-endian -> little-endian (swapped)
  real     -> complex of the same part type, Q = 0
  channels -> the one picked

`to_wire()` is the one conversion call: a raw chunk of whole samples in, the
wire layout out (`(n, 2)` integers or complex `(n,)`), as the publisher
takes it and as `Block.samples` gives it. What no wire type holds is refused
with `DatatypeRefused` and the reason.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass
from typing import Any

import numpy as np

WIRE_TYPES = ("ci8", "ci16", "ci32", "cf32", "cf64")

# What SigMF writes for each wire type (the recording side).
SIGMF_DATATYPE = {"ci8": "ci8", "ci16": "ci16_le", "ci32": "ci32_le", "cf32": "cf32_le", "cf64": "cf64_le"}

# (part kind, bits) -> the wire type that holds it exactly.
_WIRE_OF = {("i", 8): "ci8", ("i", 16): "ci16", ("i", 32): "ci32", ("f", 32): "cf32", ("f", 64): "cf64"}
_DATATYPE = re.compile(r"(?P<cplx>[cr])(?P<kind>[fiu])(?P<bits>8|16|32|64)(?:_(?P<order>le|be))?")

# The line --help shows; kept beside the code that does it.
CONVERSIONS_HELP = (
    "Recordings of every SigMF datatype are read (complex or real; i8/u8, i16/u16, i32/u32, f32, f64; "
    "_le or _be) as the wire type of the same width, without loss: unsigned minus 2^(bits-1) (cu8 -> "
    "ci8 minus 128, cu16 -> ci16 minus 32768, cu32 -> ci32 minus 2^31), big-endian swapped, real as "
    "complex with Q = 0; of several channels, the one --channel picks.")


class DatatypeRefused(ValueError):
    """A datatype or channel choice no wire type can carry; the text says why."""


@dataclass(frozen=True)
class Layout:
    """How one SigMF datatype with its channels lies in a data file."""
    datatype: str
    is_complex: bool
    kind: str            # "i", "u" or "f"
    part_bytes: int      # one I, Q or real value
    big_endian: bool
    num_channels: int
    channel: int
    wire_type: str

    @property
    def sample_bytes(self) -> int:
        """One sample of one channel in the file."""
        return self.part_bytes * (2 if self.is_complex else 1)

    @property
    def frame_bytes(self) -> int:
        """One sample time in the file: every channel's sample."""
        return self.sample_bytes * self.num_channels

    @property
    def is_wire_layout(self) -> bool:
        """The file already holds exactly what the wire carries: no conversion."""
        return (self.is_complex and self.kind != "u" and self.num_channels == 1
                and (not self.big_endian or self.part_bytes == 1))

    def file_part_dtype(self) -> np.dtype:
        order = ">" if self.big_endian else "<"
        return np.dtype(f"{order}{self.kind}{self.part_bytes}")

    def wire_part_dtype(self) -> np.dtype:
        return np.dtype(f"<{'f' if self.kind == 'f' else 'i'}{self.part_bytes}")

    def convert(self, raw: Any) -> np.ndarray:
        """Whole file samples (bytes-like or a uint8 array) -> the wire layout.
        A view of `raw` where nothing changes, else a new array."""
        buf = np.frombuffer(raw, dtype=np.uint8) if not isinstance(raw, np.ndarray) else raw.reshape(-1)
        if buf.size % self.frame_bytes:
            raise ValueError(f"{buf.size} bytes are not whole samples of {self.frame_bytes} bytes")
        n = buf.size // self.frame_bytes
        parts = 2 if self.is_complex else 1
        values = buf.view(self.file_part_dtype()).reshape(n, self.num_channels, parts)[:, self.channel, :]
        if self.kind == "u":
            # Flipping the sign bit is subtracting 2^(bits-1), exactly, and
            # gives the native byte order in the same pass.
            sign = np.array(1 << (8 * self.part_bytes - 1), dtype=values.dtype.newbyteorder("="))
            values = (values ^ sign).view(self.wire_part_dtype())
        elif values.dtype != self.wire_part_dtype():
            values = values.astype(self.wire_part_dtype())
        if not self.is_complex:
            iq = np.zeros((n, 2), dtype=self.wire_part_dtype())
            iq[:, 0] = values[:, 0]
            values = iq
        values = np.ascontiguousarray(values)
        if self.kind == "f":
            return values.view(np.dtype(f"<c{2 * self.part_bytes}")).reshape(n)
        return values


@functools.lru_cache(maxsize=64)
def layout(datatype: str, num_channels: int = 1, channel: int = 0) -> Layout:
    """The layout of a datatype, or DatatypeRefused saying why it cannot be read."""
    match = _DATATYPE.fullmatch(datatype) if isinstance(datatype, str) else None
    if match is None:
        raise DatatypeRefused(f"datatype {datatype!r} is not a SigMF sample format "
                              "(c or r; i8, u8, i16, u16, i32, u32, f32 or f64; _le or _be)")
    kind, bits = match["kind"], int(match["bits"])
    wire_type = _WIRE_OF.get(("i" if kind == "u" else kind, bits))
    if wire_type is None:
        raise DatatypeRefused(f"datatype {datatype!r} is not a SigMF sample format "
                              f"(no {bits}-bit {'floats' if kind == 'f' else 'integers'})")
    if bits > 8 and match["order"] is None:
        raise DatatypeRefused(f"datatype {datatype!r} does not say its byte order (_le or _be)")
    if isinstance(num_channels, bool) or not isinstance(num_channels, int) or num_channels < 1:
        raise DatatypeRefused(f"core:num_channels {num_channels!r} is not a whole number of at least 1")
    if not 0 <= channel < num_channels:
        raise DatatypeRefused(f"channel {channel} does not exist: the recording has "
                              f"{num_channels} channel{'s' if num_channels != 1 else ''} (0 to {num_channels - 1})")
    return Layout(datatype, match["cplx"] == "c", kind, bits // 8, match["order"] == "be",
                  num_channels, channel, wire_type)


def to_wire(raw: Any, datatype: str, channel: int = 0, num_channels: int = 1) -> tuple[np.ndarray, str]:
    """A raw chunk of whole samples of any SigMF datatype, and the channel to
    pick -> (the wire-layout array, its wire type). Raises DatatypeRefused
    (why no wire type carries it) or ValueError (a chunk of partial samples)."""
    plan = layout(datatype, num_channels, channel)
    return plan.convert(raw), plan.wire_type
