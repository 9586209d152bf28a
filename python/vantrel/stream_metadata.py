"""A recording's own metadata carried along its stream, from `play` to `record`.

The stream's frames say rate, frequency and time, not who made the
recording or what its annotations mark. `play` sends the rest once per pass,
before its samples, as one telemetry frame of probe METADATA_PROBE on the
stream's name: telemetry travels on every transport and through every
bridge, and readers that do not know the probe (monitor) only count it.

The frame holds UTF-8 JSON, 12 bytes per 16-byte record (stamp and value),
with the probe id and the count of bytes used (0 to 12) in the rest:

  {"global": {...the global fields that describe the recording, not its file...},
   "extensions": [...the extensions those fields need...],
   "annotations": [{...fields, "vantrel:timestamp_ns": time of its first sample}]}

Annotations are placed by time, not by sample index: a recorder that joined
late or lost blocks still puts each where its samples are.
"""

from __future__ import annotations

import json
from typing import Any

import numpy as np

METADATA_PROBE = 0xFFFF
TIME_KEY = "vantrel:timestamp_ns"
_TEXT_BYTES = 12
_RECORD = np.dtype([("text", "V12"), ("probe", "<u2"), ("used", "<u2")])

# Global fields that describe the file rather than the signal: a new
# recording writes its own.
FILE_FIELDS = frozenset({
    "core:datatype", "core:sample_rate", "core:num_channels", "core:version", "core:sha512",
    "core:offset", "core:dataset", "core:metadata_only", "core:trailing_bytes", "core:recorder",
    "core:extensions", "vantrel:sample_count", "vantrel:lost_blocks"})


def carried(metadata: dict[str, Any], sample_time_ns: Any) -> dict[str, Any]:
    """What of a recording's metadata a stream carries; `sample_time_ns(i)`
    gives the stream time of the recording's sample i."""
    glob = metadata.get("global", {})
    annotations = []
    for a in metadata.get("annotations", []):
        fields = {k: v for k, v in a.items() if k != "core:sample_start"}
        fields[TIME_KEY] = int(sample_time_ns(int(a["core:sample_start"])))
        annotations.append(fields)
    return {"global": {k: v for k, v in glob.items() if k not in FILE_FIELDS},
            "extensions": [e for e in glob.get("core:extensions", []) if e.get("name") != "vantrel"],
            "annotations": annotations}


def problem(message: dict[str, Any]) -> str | None:
    """Why a received message cannot go into a recording (not valid SigMF
    once in place, fields that describe the file), or None."""
    import jsonschema

    from .sigmf_io import validate_metadata

    glob, extensions = message["global"], message.get("extensions", [])
    own = sorted(FILE_FIELDS & set(glob))
    if own:
        return f"it sets {', '.join(own)}, which the recording writes itself"
    if not isinstance(extensions, list):
        return "its extensions are not a list"
    annotations = []
    for a in message["annotations"]:
        if not isinstance(a, dict) or not isinstance(a.get(TIME_KEY), int) or isinstance(a.get(TIME_KEY), bool):
            return f"an annotation without a whole {TIME_KEY}"
        annotations.append({**{k: v for k, v in a.items() if k != TIME_KEY}, "core:sample_start": 0})
    trial = {"global": {**glob, "core:datatype": "ci8", "core:version": "1.2.0", "core:extensions": extensions},
             "captures": [], "annotations": annotations}
    try:
        validate_metadata(trial)
    except jsonschema.ValidationError as error:
        where = "/".join(str(part) for part in error.absolute_path)
        return f"not valid SigMF: {where + ': ' if where else ''}{error.message}"
    except RecursionError:
        return "nested too deeply to check"
    return None


def shifted(message: dict[str, Any], shift_ns: int) -> dict[str, Any]:
    """The message of a later pass: every annotation `shift_ns` later."""
    return {**message, "annotations": [{**a, TIME_KEY: a[TIME_KEY] + shift_ns} for a in message["annotations"]]}


def encode(message: dict[str, Any], tlm_dtype: np.dtype) -> np.ndarray:
    """The message as telemetry records of `tlm_dtype` (vantrel.TLM_DTYPE)."""
    text = json.dumps(message, allow_nan=False, separators=(",", ":")).encode()
    count = max(1, -(-len(text) // _TEXT_BYTES))
    records = np.zeros(count, dtype=_RECORD)
    padded = np.frombuffer(text.ljust(count * _TEXT_BYTES, b"\0"), dtype="V12")
    records["text"] = padded
    records["probe"] = METADATA_PROBE
    records["used"] = _TEXT_BYTES
    records["used"][-1] = len(text) - (count - 1) * _TEXT_BYTES
    return records.view(tlm_dtype)


def decode(records: np.ndarray) -> dict[str, Any] | None:
    """The message of a telemetry block, or None when it is other telemetry
    (or not a message this version can read)."""
    raw = np.ascontiguousarray(records).view(np.uint8)
    if raw.size == 0 or raw.size % _RECORD.itemsize:
        return None
    view = raw.view(_RECORD)
    if not (view["probe"] == METADATA_PROBE).all() or (view["used"] > _TEXT_BYTES).any():
        return None
    text = b"".join(bytes(t)[:u] for t, u in zip(view["text"], view["used"]))
    try:
        message = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    if not isinstance(message, dict) or not isinstance(message.get("global"), dict) \
            or not isinstance(message.get("annotations"), list):
        return None
    return message
