"""One role of the three-host tests, run inside a host's network namespace.

Prints one JSON object on stdout when done. Blocks carry their item number in
every sample, so that a receiver can tell an intact block from a damaged one.
"""

from __future__ import annotations

import ctypes
import json
import os
import sys
import time
from ctypes import POINTER, c_double, c_int, c_size_t, c_uint64, c_void_p

SAMPLES = 256  # complex float32 per block: 2048 bytes


class Header(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_char * 8), ("host_rep", ctypes.c_char * 4),
                ("sample_type", ctypes.c_uint16), ("kind", ctypes.c_uint16),
                ("version", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                ("payload_len", ctypes.c_uint32), ("seq", c_uint64), ("timestamp_ns", c_uint64),
                ("sample_rate", c_double), ("center_freq", c_double), ("num_samples", c_uint64)]


def load():
    lib = ctypes.CDLL(os.environ["DP_LIBRARY"])
    for name, res, args in [
        ("dp_pub_create", c_void_p, [ctypes.c_char_p, ctypes.c_uint32]),
        ("dp_push_create", c_void_p, [ctypes.c_char_p, ctypes.c_uint32]),
        ("dp_sub_create", c_void_p, [ctypes.c_char_p]),
        ("dp_pull_create", c_void_p, [ctypes.c_char_p]),
        ("dp_last_create_error", ctypes.c_char_p, []),
        ("dp_ctx_last_error", ctypes.c_char_p, [c_void_p]),
        ("dp_pub_send_cf32", c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
        ("dp_push_send_cf32", c_int, [c_void_p, c_void_p, c_size_t, c_double, c_double]),
        ("dp_sub_recv", c_int, [c_void_p, POINTER(c_void_p), POINTER(Header)]),
        ("dp_pull_recv", c_int, [c_void_p, POINTER(c_void_p), POINTER(Header)]),
        ("dp_sub_set_timeout", None, [c_void_p, ctypes.c_int32]),
        ("dp_pull_set_timeout", None, [c_void_p, ctypes.c_int32]),
        ("dp_msg_data", c_void_p, [c_void_p]),
        ("dp_msg_size", c_size_t, [c_void_p]),
        ("dp_msg_ack", c_int, [c_void_p]),
        ("dp_msg_free", None, [c_void_p]),
        ("dp_ctx_connected", c_int, [c_void_p]),
        ("dp_ctx_reconnects", c_uint64, [c_void_p]),
        ("dp_pub_flush", c_int, [c_void_p, c_int]),
    ]:
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


CF32 = 0x4643


def block(item: int):
    buf = (ctypes.c_float * (2 * SAMPLES))()
    for i in range(2 * SAMPLES):
        buf[i] = float(item)
    return buf


def item_of(lib, msg) -> tuple[int, bool]:
    size = lib.dp_msg_size(msg)
    if size != 8 * SAMPLES:
        return -1, False
    data = (ctypes.c_float * (2 * SAMPLES)).from_address(lib.dp_msg_data(msg))
    first = data[0]
    return int(first), all(x == first for x in data)


def create_patiently(create, *args):
    """A fresh replicated stream needs a moment to elect its leader: retry
    the create for a while, as a deployed worker would."""
    deadline = time.monotonic() + 20.0
    while True:
        ctx = create(*args)
        if ctx or time.monotonic() > deadline:
            return ctx
        time.sleep(0.5)


def send(lib, role: str, endpoint: str, count: int, rate: float) -> dict:
    create = lib.dp_pub_create if role == "pub" else lib.dp_push_create
    send_fn = lib.dp_pub_send_cf32 if role == "pub" else lib.dp_push_send_cf32
    ctx = create_patiently(create, endpoint.encode(), CF32)
    if not ctx:
        return {"error": lib.dp_last_create_error().decode()}
    ok, retries, retried, sent_at = [], 0, [], {}
    start = time.monotonic()
    for item in range(count):
        buf = block(item)
        while True:
            status = send_fn(ctx, buf, SAMPLES, 1e6, 0.0)
            if status == 0:
                ok.append(item)
                sent_at[item] = time.time()
                break
            retries += 1
            if not retried or retried[-1] != item:
                retried.append(item)
            if role == "pub":  # core publish: a failure is a loss, not retried
                break
            time.sleep(0.05)
        delay = start + (item + 1) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    if role == "pub":
        lib.dp_pub_flush(ctx, 5000)
    return {"ok": ok, "retries": retries, "retried": retried,
            "reconnects": lib.dp_ctx_reconnects(ctx)}


def receive(lib, role: str, endpoint: str, seconds: float) -> dict:
    create = lib.dp_sub_create if role == "sub" else lib.dp_pull_create
    recv = lib.dp_sub_recv if role == "sub" else lib.dp_pull_recv
    set_timeout = lib.dp_sub_set_timeout if role == "sub" else lib.dp_pull_set_timeout
    ctx = create_patiently(create, endpoint.encode())
    if not ctx:
        return {"error": lib.dp_last_create_error().decode()}
    print("ready", file=sys.stderr, flush=True)
    set_timeout(ctx, 50)
    items, arrivals, bad, states = [], [], 0, []
    last_state = None
    end = time.monotonic() + seconds
    # A worker drains the queue: past its time it goes on while items keep
    # coming (up to 40 s more), so that late redeliveries are counted too.
    hard_end = end + (40.0 if role == "pull" else 0.0)
    last_item = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= hard_end or (now >= end and now - last_item > 6.0) or (
                now >= end and role != "pull"):
            break
        state = lib.dp_ctx_connected(ctx)
        if state != last_state:
            states.append([time.time(), state])
            last_state = state
        msg = c_void_p()
        header = Header()
        status = recv(ctx, ctypes.byref(msg), ctypes.byref(header))
        if status != 0:
            continue
        last_item = time.monotonic()
        item, intact = item_of(lib, msg)
        if intact:
            items.append(item)
            arrivals.append(time.time())
        else:
            bad += 1
        if role == "pull":
            lib.dp_msg_ack(msg)
        lib.dp_msg_free(msg)
    return {"items": items, "arrivals": arrivals, "bad": bad, "states": states,
            "reconnects": lib.dp_ctx_reconnects(ctx)}


def main() -> int:
    role, endpoint = sys.argv[1], sys.argv[2]
    lib = load()
    if role in ("pub", "push"):
        result = send(lib, role, endpoint, int(sys.argv[3]), float(sys.argv[4]))
    else:
        result = receive(lib, role, endpoint, float(sys.argv[3]))
    print(json.dumps(result))
    sys.stdout.flush()
    os._exit(0)  # the client's threads need no orderly shutdown here


if __name__ == "__main__":
    sys.exit(main())
