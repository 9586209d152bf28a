"""A bounded window of a SigMF recording's samples, read in chunks.

`window(recording, start, stop)` yields the samples [start, stop) of the
data file as full-scale complex64 pieces of at most CHUNK_SAMPLES, one
capture at a time: a piece never crosses a capture boundary, so each
carries one centre frequency. The file is read with positioned reads into
fresh buffers, never mapped, so resident memory stays at a few chunks
whatever the size of the file or of the window (pages of a memory map
that has been read count as resident until it is unmapped).

Bytes become samples in one place, `wire_samples` (then `to_complex64`):
the datatypes a recording may have are decided there and nowhere else.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Iterator

import numpy as np

from . import sigmf_io

CHUNK_SAMPLES = 1 << 18      # samples per read: 1 MiB of ci16, 2 MiB once complex64


@dataclass
class Piece:
    samples: np.ndarray      # complex64, full-scale units
    first_sample: int        # index in the data file of samples[0]
    capture: int             # index of its capture in recording.segments
    frequency: float         # that capture's centre frequency, Hz

    @property
    def end_sample(self) -> int:
        return self.first_sample + len(self.samples)


def wire_samples(raw: np.ndarray, recording: sigmf_io.SigMFRecording) -> np.ndarray:
    """Bytes of the data file (uint8, whole samples) as the wire type's
    array: (n, 2) integers or complex (n,), by the recording's layout (its
    datatype, byte order and channel: sigmf_types)."""
    return recording.layout.convert(raw)


def to_complex64(wire: np.ndarray, wire_type: str) -> np.ndarray:
    """A wire-typed array as full-scale complex64 (integers over 2^(bits-1))."""
    if wire_type in sigmf_io.FULL_SCALE:
        out = np.empty(len(wire), dtype=np.complex64)
        np.multiply(wire, np.float32(1.0 / sigmf_io.FULL_SCALE[wire_type]),
                    out=out.view(np.float32).reshape(-1, 2), casting="unsafe")
        return out
    return wire.astype(np.complex64)


def sample_bytes(recording: sigmf_io.SigMFRecording) -> int:
    """Bytes of one sample in the file: every channel's, as stored."""
    return recording.layout.frame_bytes


def window(recording: sigmf_io.SigMFRecording, start: int, stop: int,
           chunk_samples: int = CHUNK_SAMPLES) -> Iterator[Piece]:
    """The samples [start, stop) in pieces, capture by capture. Raises
    SigMFFormatError if the file is shorter than when it was opened."""
    size = sample_bytes(recording)
    # An archive's data is a member of it: read from its offset in the tar.
    data_file = recording.data_file or recording.data_path
    with open(data_file, "rb", buffering=0) as f:
        fd = f.fileno()
        for index, seg in enumerate(recording.segments):
            first, last = max(start, seg.start), min(stop, seg.end)
            for a in range(first, last, chunk_samples):
                n = min(chunk_samples, last - a)
                raw = _read_exactly(fd, recording.data_offset + a * size, n * size, recording)
                yield Piece(to_complex64(wire_samples(raw, recording), recording.wire_type),
                            a, index, seg.frequency)


def _read_exactly(fd: int, offset: int, nbytes: int, recording: sigmf_io.SigMFRecording) -> np.ndarray:
    buf = np.empty(nbytes, dtype=np.uint8)
    view = memoryview(buf)
    got = 0
    while got < nbytes:
        k = os.preadv(fd, [view[got:]], offset + got)
        if not k:
            raise sigmf_io.SigMFFormatError(f"{recording.data_path}: shorter than when it was opened")
        got += k
    return buf
