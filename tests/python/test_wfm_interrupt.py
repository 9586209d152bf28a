"""The package's interrupt module and its adoption by wfm_sink: an interrupt
raised through vantrel.interrupt.interrupt is this library's interrupt."""

from __future__ import annotations

import ctypes
import threading
import time

import pytest

import vantrel.wfm.wfm_sink as wfm_sink
from vantrel.interrupt import interrupt as vi

CAPSULE_NAME = b"vantrel.dp_interrupt_guard._qz_procglobal"
DP_ERR_INTERRUPTED = -8


@pytest.fixture(scope="module")
def lib():
    """The loaded extension's own file: dlopen hands back the same instance."""
    so = ctypes.CDLL(wfm_sink.__file__)
    so.dp_interrupted.restype = ctypes.c_int
    so.dp_interrupt_latency_ms.restype = ctypes.c_uint32
    so.dp_set_interrupt_latency_ms.argtypes = [ctypes.c_uint32]
    so.dp_interrupt_guard_state_ptr.restype = ctypes.c_void_p
    so.dp_sub_create.restype = ctypes.c_void_p
    so.dp_sub_create.argtypes = [ctypes.c_char_p]
    so.dp_sub_recv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    so.dp_sub_set_timeout.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    so.dp_sub_destroy.argtypes = [ctypes.c_void_p]
    return so


@pytest.fixture(autouse=True)
def clean_state():
    vi.resume()
    vi.set_latency_ms(0)
    yield
    vi.resume()
    vi.set_latency_ms(0)


def capsule_pointer() -> int:
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(vi._qz_pg_dp_interrupt_guard, CAPSULE_NAME)


def test_library_state_is_the_interrupt_modules_state(lib):
    assert lib.dp_interrupt_guard_state_ptr() == capsule_pointer()


def test_flag_and_latency_are_shared_both_ways(lib):
    assert (vi.interrupted(), lib.dp_interrupted()) == (False, 0)
    vi.interrupt()
    assert lib.dp_interrupted() == 1 and vi.interrupted() is True
    vi.resume()
    assert lib.dp_interrupted() == 0
    lib.dp_interrupt()
    assert vi.interrupted() is True
    lib.dp_resume()
    assert vi.interrupted() is False

    vi.set_latency_ms(250)
    assert lib.dp_interrupt_latency_ms() == 250
    lib.dp_set_interrupt_latency_ms(7)
    assert vi.latency_ms() == 7


@pytest.mark.parametrize("ms,stored", [(0, 100), (1, 1), (4294967295, 4294967295), (250, 250)])
def test_set_latency_ms_stores_like_the_library(ms, stored):
    vi.set_latency_ms(ms)
    assert vi.latency_ms() == stored


@pytest.mark.parametrize("ms,error", [(-1, OverflowError), (2**32, OverflowError),
                                      (1.5, TypeError), ("10", TypeError)])
def test_set_latency_ms_refuses_what_does_not_fit(ms, error):
    vi.set_latency_ms(42)
    with pytest.raises(error):
        vi.set_latency_ms(ms)
    assert vi.latency_ms() == 42


def test_interrupt_from_another_thread_stops_a_blocking_receive(lib, nats_server, stream_name):
    sub = lib.dp_sub_create(nats_server.endpoint(stream_name).encode())
    assert sub
    try:
        vi.set_latency_ms(20)
        timer = threading.Timer(0.2, vi.interrupt)
        timer.start()
        msg = ctypes.c_void_p()
        started = time.monotonic()
        rc = lib.dp_sub_recv(sub, ctypes.byref(msg), None)  # no timeout: waits for ever but for us
        waited_s = time.monotonic() - started
        timer.join()
        assert rc == DP_ERR_INTERRUPTED
        assert 0.15 < waited_s < 5.0
        # The flag is sticky: the next receive returns at once.
        assert lib.dp_sub_recv(sub, ctypes.byref(msg), None) == DP_ERR_INTERRUPTED
    finally:
        lib.dp_sub_destroy(sub)
