"""Initialisation of the wfm_sink module: what makes the import fail, what is
printed then, and that any provider of the interrupt capsule is adopted.
Each case runs in a fresh interpreter, since a module initialises once."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

CAPSULE_NAME = "vantrel.dp_interrupt_guard._qz_procglobal"

# Replaces the package's interrupt module before wfm_sink is imported.
# ATTRIBUTE is Python code for the value of _qz_pg_dp_interrupt_guard, or
# None for a module without it; capsule(name) makes a capsule over `state`.
STUB_TEMPLATE = """
import ctypes, sys, types
import vantrel.interrupt

state = (ctypes.c_uint32 * 2)(0, 100)
_names = []

def capsule(name):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    _names.append(ctypes.create_string_buffer(name.encode()))  # outlives the capsule
    return new(ctypes.addressof(state), _names[-1], None)

stub = types.ModuleType("vantrel.interrupt.interrupt")
attribute = {attribute}
if attribute is not None:
    stub._qz_pg_dp_interrupt_guard = attribute
sys.modules["vantrel.interrupt.interrupt"] = stub
"""

REPORT_IMPORT = """
try:
    import vantrel.wfm.wfm_sink
except BaseException as e:
    print(type(e).__name__, e, sep="|")
else:
    print("imported")
"""


def run(*parts: str) -> subprocess.CompletedProcess:
    code = "\n".join(textwrap.dedent(p) for p in parts)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)


def stub(attribute: str) -> str:
    return STUB_TEMPLATE.format(attribute=attribute)


@pytest.mark.parametrize("stub_code,error", [
    ('import sys; sys.modules["vantrel.interrupt.interrupt"] = None', "ModuleNotFoundError"),
    (stub("None"), "AttributeError"),
    (stub("12345"), "ValueError"),
    (stub('capsule("some.other.name")'), "ValueError"),
], ids=["no module", "no attribute", "not a capsule", "capsule of another name"])
def test_a_missing_or_wrong_interrupt_capsule_fails_the_import_silently(stub_code, error):
    result = run(stub_code, REPORT_IMPORT)
    assert result.stdout.split("|")[0] == error, result.stdout + result.stderr
    assert result.stderr == ""  # the interpreter's error propagates, nothing is printed


def test_any_provider_of_the_capsule_is_adopted():
    result = run(stub(f'capsule("{CAPSULE_NAME}")'), """
        import vantrel.wfm.wfm_sink as m
        lib = ctypes.CDLL(m.__file__)
        lib.dp_interrupt_guard_state_ptr.restype = ctypes.c_void_p
        assert lib.dp_interrupt_guard_state_ptr() == ctypes.addressof(state)
        state[0] = 7  # any non-zero word is an interrupt
        assert lib.dp_interrupted() == 1
        lib.dp_resume()
        assert state[0] == 0
        print(sorted(k for k in vars(m) if not k.startswith("__")))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['StreamSink']"


def test_numpy_that_cannot_be_imported_fails_with_the_fixed_text():
    result = run("""
        import sys
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
    """, REPORT_IMPORT)
    assert result.stdout.strip() == "ImportError|numpy._core.multiarray failed to import"
    assert "ModuleNotFoundError" in result.stderr  # the cause is printed first
