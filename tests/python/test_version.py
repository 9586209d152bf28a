"""The wheel's version (read from CMakeLists.txt at build time) is the version
its shared object reports, and the one project() in CMakeLists.txt names."""

import ctypes
import importlib.metadata
import re
from pathlib import Path

import vantrel.wfm.wfm_sink as wfm_sink

ROOT = Path(__file__).resolve().parents[2]


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(vantrel VERSION ([0-9]+\.[0-9]+\.[0-9]+)", text, re.MULTILINE)
    assert match, "CMakeLists.txt has no project(vantrel VERSION x.y.z)"
    return match.group(1)


def test_wheel_metadata_object_and_project_agree():
    lib = ctypes.CDLL(wfm_sink.__file__)
    lib.dp_version.restype = ctypes.c_char_p
    lib.dp_version.argtypes = []
    reported = lib.dp_version().decode()
    assert reported == project_version()
    assert importlib.metadata.version("vantrel") == project_version()
