"""ctypes bindings to the native API of the shared object, for tests.

The library path comes from the DP_LIBRARY environment variable (the full
path of wfm_sink.so, which is both the Python extension and the native
library). Only the functions tests need are declared; add more as needed.
"""

from __future__ import annotations

import ctypes
import os
import struct
from ctypes import POINTER, c_char_p, c_double, c_int, c_int32, c_size_t, c_uint32, c_uint64, c_void_p

DP_OK = 0
DP_ERR_INIT = -1
DP_ERR_SEND = -2
DP_ERR_RECV = -3
DP_ERR_INVALID = -4
DP_ERR_TIMEOUT = -5
DP_ERR_NOMEM = -6
DP_ERR_TOO_LARGE = -7
DP_ERR_INTERRUPTED = -8
DP_ERR_CLOSED = -9
DP_EOS = -10

DP_SAMPLE_CI8 = 0x4243
DP_SAMPLE_CI16 = 0x4943
DP_SAMPLE_CI32 = 0x4C43
DP_SAMPLE_CF32 = 0x4643
DP_SAMPLE_CF64 = 0x4443

DP_KIND_SAMPLES = 0
DP_KIND_TLM = 1
DP_KIND_EOS = 2

DP_FLAG_FRAGMENT = 1
DP_FRAME_VERSION = 2

# The 64-byte frame header and 24-byte fragment extension, little-endian.
HEADER_FORMAT = "<8s4sHHHHIQQddQ"
FRAG_FORMAT = "<IIQQ"
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)
FRAG_SIZE = struct.calcsize(FRAG_FORMAT)
assert HEADER_SIZE == 64 and FRAG_SIZE == 24


class FrameHeader(ctypes.Structure):
    _fields_ = [
        ("magic", ctypes.c_char * 8),
        ("host_rep", ctypes.c_char * 4),
        ("sample_type", ctypes.c_uint16),
        ("kind", ctypes.c_uint16),
        ("version", ctypes.c_uint16),
        ("flags", ctypes.c_uint16),
        ("payload_len", c_uint32),
        ("seq", c_uint64),
        ("timestamp_ns", c_uint64),
        ("sample_rate", c_double),
        ("center_freq", c_double),
        ("num_samples", c_uint64),
    ]


assert ctypes.sizeof(FrameHeader) == 64

_SIGNATURES = {
    # name: (result type, argument types)
    "dp_strerror": (c_char_p, [c_int]),
    "dp_sample_type_str": (c_char_p, [c_uint32]),
    "dp_pub_create": (c_void_p, [c_char_p, c_uint32]),
    "dp_pub_create_tlm": (c_void_p, [c_char_p]),
    "dp_sub_create": (c_void_p, [c_char_p]),
    "dp_push_create": (c_void_p, [c_char_p, c_uint32]),
    "dp_pull_create": (c_void_p, [c_char_p]),
    "dp_req_create": (c_void_p, [c_char_p]),
    "dp_rep_create": (c_void_p, [c_char_p]),
    "dp_pub_send_ci8": (c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
    "dp_pub_send_ci16": (c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
    "dp_pub_send_ci32": (c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
    "dp_pub_send_cf32": (c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
    "dp_pub_send_cf64": (c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
    "dp_push_send_cf32": (c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
    "dp_pub_send_eos": (c_int, [c_void_p]),
    "dp_req_send": (c_int, [c_void_p, c_void_p, c_size_t]),
    "dp_rep_send": (c_int, [c_void_p, c_void_p, c_size_t]),
    "dp_req_recv": (c_int, [c_void_p, POINTER(c_void_p), POINTER(c_size_t)]),
    "dp_rep_recv": (c_int, [c_void_p, POINTER(c_void_p), POINTER(c_size_t)]),
    "dp_sub_recv": (c_int, [c_void_p, POINTER(c_void_p), POINTER(FrameHeader)]),
    "dp_pull_recv": (c_int, [c_void_p, POINTER(c_void_p), POINTER(FrameHeader)]),
    "dp_sub_set_timeout": (None, [c_void_p, c_int32]),
    "dp_pull_set_timeout": (None, [c_void_p, c_int32]),
    "dp_pub_flush": (c_int, [c_void_p, c_int]),
    "dp_stream_drain": (c_int, [c_void_p, c_int]),
    "dp_pub_destroy": (None, [c_void_p]),
    "dp_ctx_last_error": (c_char_p, [c_void_p]),
    "dp_ctx_delete_stream": (c_int, [c_void_p]),
    "dp_ctx_set_timestamp_ns": (None, [c_void_p, c_uint64]),
    "dp_stream_interrupt": (None, []),
    "dp_stream_resume": (None, []),
    "dp_stream_interrupted": (c_int, []),
    "dp_stream_set_interrupt_latency_ms": (None, [c_uint32]),
    "dp_stream_interrupt_latency_ms": (c_uint32, []),
    "dp_msg_data": (c_void_p, [c_void_p]),
    "dp_msg_size": (c_size_t, [c_void_p]),
    "dp_msg_num_samples": (c_uint64, [c_void_p]),
    "dp_msg_sample_type": (c_uint32, [c_void_p]),
    "dp_msg_kind": (c_int, [c_void_p]),
    "dp_msg_ack": (c_int, [c_void_p]),
    "dp_msg_free": (None, [c_void_p]),
    "dp_mean_power": (c_double, [c_uint32, c_void_p, c_size_t]),
    "dp_msg_mean_power": (c_double, [c_void_p]),
    "dp_pub_send_frame": (c_int, [c_void_p, c_char_p, c_void_p, c_size_t]),
    "dp_last_create_error": (c_char_p, []),
}


def library_path() -> str:
    """The shared object named by DP_LIBRARY; raises when it is not set."""
    path = os.environ.get("DP_LIBRARY", "")
    if not path:
        raise RuntimeError("DP_LIBRARY is not set: it must name the built wfm_sink.so")
    return path


def load(path: str | None = None) -> ctypes.CDLL:
    """Load the shared object and declare the signatures above on it."""
    lib = ctypes.CDLL(path or library_path())
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def message_bytes(lib: ctypes.CDLL, msg: int) -> bytes:
    """A copy of a received message's payload."""
    size = lib.dp_msg_size(msg)
    return ctypes.string_at(lib.dp_msg_data(msg), size) if size else b""


def pack_header(sample_type: int, kind: int, flags: int, payload_len: int, seq: int,
                timestamp_ns: int, sample_rate: float, center_freq: float,
                num_samples: int) -> bytes:
    return struct.pack(HEADER_FORMAT, b"DPSTREAM", b"EEEI", sample_type, kind, DP_FRAME_VERSION,
                       flags, payload_len, seq, timestamp_ns, sample_rate, center_freq,
                       num_samples)


def unpack_header(data: bytes) -> dict:
    (magic, host_rep, sample_type, kind, version, flags, payload_len, seq, timestamp_ns,
     sample_rate, center_freq, num_samples) = struct.unpack_from(HEADER_FORMAT, data)
    return dict(magic=magic, host_rep=host_rep, sample_type=sample_type, kind=kind,
                version=version, flags=flags, payload_len=payload_len, seq=seq,
                timestamp_ns=timestamp_ns, sample_rate=sample_rate, center_freq=center_freq,
                num_samples=num_samples)


def unpack_frag(data: bytes) -> dict:
    frag_index, frag_count, total_len, frag_offset = struct.unpack_from(FRAG_FORMAT, data, HEADER_SIZE)
    return dict(frag_index=frag_index, frag_count=frag_count, total_len=total_len,
                frag_offset=frag_offset)
