"""Files GNU Radio 3.10's minimal SigMF sink (blocks.sigmf_sink_minimal)
writes: `vantrel play` reads each of its datatypes, and `vantrel record` of
what it plays holds the same samples and GNU Radio's author, hardware and
description. The flowgraph runs under Debian's python3 (grflows.py)."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from clirun import play_into_record
from grflows import GR_PYTHON, HERE, gnuradio_missing

GR_MISSING = gnuradio_missing()
pytestmark = pytest.mark.skipif(GR_MISSING is not None, reason=GR_MISSING or "")

N = 20_000


def gnuradio_recording(base: Path, kind: str) -> Path:
    r = subprocess.run([GR_PYTHON, os.path.join(HERE, "grflows.py"), "sigmf-sink", str(base), str(N), kind],
                       capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=""))
    assert r.returncode == 0, r.stderr
    return Path(f"{base}.sigmf-meta")


def expected_wire(data: bytes, kind: str) -> bytes:
    """GNU Radio's samples as the wire carries them: real parts get Q = 0."""
    if kind == "rf32":
        x = np.frombuffer(data, "<f4")
        return (x + 0j).astype(np.complex64).tobytes()
    if kind == "ri16":
        x = np.frombuffer(data, "<i2")
        return np.stack([x, np.zeros_like(x)], axis=1).tobytes()
    return data


@pytest.mark.parametrize("kind, datatype", [("cf32", "cf32_le"), ("rf32", "cf32_le"), ("ci16", "ci16_le"),
                                            ("ri16", "ci16_le")])
def test_play_reads_what_gnuradio_wrote(transport, tmp_path, kind, datatype):
    source = gnuradio_recording(tmp_path / "gr", kind)
    endpoint = transport.endpoint("gr")
    out = tmp_path / "out"
    play_into_record(source, endpoint, out)
    data = Path(f"{out}.sigmf-data").read_bytes()
    assert data == expected_wire((tmp_path / "gr.sigmf-data").read_bytes(), kind)
    assert len(data) // {"cf32_le": 8, "ci16_le": 4}[datatype] == N
    g = json.loads(Path(f"{out}.sigmf-meta").read_text())["global"]
    assert g["core:datatype"] == datatype
    assert (g["core:author"], g["core:hw"], g["core:description"]) == ("a GNU Radio user", "simulated", "a test tone")
