"""shm:// from Python against iceoryx2 (PyPI) and ZeroMQ ipc, Python to Python.

    .venv/bin/python bench/shm/bench_shm_python.py [--json OUT] [--reps N]

Throughput: one writer process, 1 or 4 reader processes, 1 MiB and 8 MiB
blocks, every block delivered (our readers are `shm://NAME?lossless`;
iceoryx2's service has safe overflow off and the publisher retries until
delivered, its sample pool as large as our ring). Readers either read one
element of each block or copy the block out. iceoryx2 is fed the way our
sends are, a copy from a user buffer into a loaned sample (what its
send_copy does), and, beside it, with its loaned sample written in place
(one element). Latency: 64 KiB blocks, one at a time, acknowledged on a pipe;
p50 and p99 of the send-to-receive time. iceoryx2's subscriber polls
`receive()` in a loop (it has no blocking receive of its own); ours waits
in the library (spin, then futex).

Each case runs ours and the peer back to back in random order, repeated;
the ratio (above 1: ours faster) is the median over repetitions with its
range. iceoryx2 rows are skipped with the reason when it is not installed.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import random
import statistics
import subprocess
import sys
import time

import numpy as np

RING_BYTES = 256 << 20
MIB = 1 << 20


def blocks_for(size: int) -> int:
    return max(64, (1024 * MIB) // size)


# ---- workers (run as `python bench_shm_python.py --worker ROLE ...`) --------

def iox_service(name: str, size: int, readers: int):
    import iceoryx2 as iox
    iox.set_log_level_from_env_or(iox.LogLevel.Error)
    node = iox.NodeBuilder.new().create(iox.ServiceType.Ipc)
    buffer = max(2, RING_BYTES // size // max(readers, 1))
    service = (node.service_builder(iox.ServiceName.new(name))
               .publish_subscribe(iox.Slice[ctypes.c_uint8])
               .subscriber_max_buffer_size(buffer).history_size(0).enable_safe_overflow(False)
               .max_subscribers(8).max_publishers(1).open_or_create())
    return iox, node, service


def worker_writer(system: str, name: str, size: int, readers: int, blocks: int, go_fd: int) -> None:
    data = np.full(size, 0x5A, dtype=np.uint8)
    if system == "vantrel":
        import vantrel
        with vantrel.Publisher(f"shm://{name}", "ci8") as pub:
            print("ready", flush=True)
            os.read(go_fd, 1)
            iq = data.view(np.int8).reshape(-1, 2)
            for _ in range(blocks):
                pub.send(iq, 1e6, 1e8)
            pub.send_eos()
            pub.drain()
        return
    iox, node, service = iox_service(name, size, readers)
    pub = (service.publisher_builder().initial_max_slice_len(size)
           .backpressure_strategy(iox.BackpressureStrategy.RetryUntilDelivered).create())
    print("ready", flush=True)
    os.read(go_fd, 1)
    pub.update_connections()
    source = data.ctypes.data
    for _ in range(blocks):
        sample = pub.loan_slice_uninit(size)
        if system == "iceoryx2_copy":
            ctypes.memmove(sample.payload_ptr, source, size)
        else:  # iceoryx2_loan: the loaned sample written in place
            ctypes.c_uint8.from_address(sample.payload_ptr).value = 0x5A
        sample.assume_init().send()
    end = pub.loan_slice_uninit(1)
    end.assume_init().send()
    time.sleep(0.5)  # subscribers take the end marker before the service goes


def worker_reader(system: str, name: str, size: int, readers: int, mode: str) -> None:
    copy = mode == "copy"
    total, start = 0, None
    if system == "vantrel":
        import vantrel
        with vantrel.Subscriber(f"shm://{name}?lossless", timeout_ms=60000) as sub:
            print("ready", flush=True)
            for block in sub:
                if start is None:
                    start = time.perf_counter()
                samples = block.samples
                if copy:
                    samples = samples.copy()
                _ = samples[0, 0]
                total += samples.nbytes
                del block, samples
    else:
        iox, node, service = iox_service(name, size, readers)
        sub = service.subscriber_builder().create()
        print("ready", flush=True)
        while True:
            sample = sub.receive()
            if sample is None:
                continue
            n = sample.payload().len()
            if n == 1:
                break
            if start is None:
                start = time.perf_counter()
            view = np.ctypeslib.as_array((ctypes.c_uint8 * n).from_address(sample.payload_ptr))
            if copy:
                view = view.copy()
            _ = view[0]
            total += n
            del view, sample
    print(json.dumps({"bytes": total, "seconds": time.perf_counter() - (start or time.perf_counter())}),
          flush=True)


def worker_latency(system: str, name: str, side: str, ack_fd: int) -> None:
    size, samples = 64 * 1024, 2000
    if system == "zmq":
        import zmq
        ctx = zmq.Context()
        sock = ctx.socket(zmq.PAIR)
        path = f"ipc:///tmp/{name}.ipc"
    if side == "writer":
        data = np.zeros(size, dtype=np.uint8)
        stamp = data[:8].view(np.int64)
        if system.startswith("vantrel"):
            import vantrel
            pub = vantrel.Publisher(f"shm://{name}", "ci8")
        elif system == "zmq":
            sock.bind(path)
        else:
            iox, node, service = iox_service(name, size, 1)
            pub = service.publisher_builder().initial_max_slice_len(size).create()
        print("ready", flush=True)
        sys.stdin.readline()
        if system == "iceoryx2":
            pub.update_connections()
        for _ in range(samples):
            stamp[0] = time.monotonic_ns()
            if system.startswith("vantrel"):
                pub.send(data.view(np.int8).reshape(-1, 2), 1e6, 1e8)
            elif system == "zmq":
                sock.send(data, copy=True)
            else:
                sample = pub.loan_slice_uninit(size)
                ctypes.memmove(sample.payload_ptr, data.ctypes.data, size)
                sample.assume_init().send()
            os.read(ack_fd, 1)
        time.sleep(0.2)
        return
    us: list[float] = []
    if system.startswith("vantrel"):
        import vantrel
        # vantrel_lossless: the lossless reader's blocks are views into the ring.
        options = "?lossless" if system == "vantrel_lossless" else ""
        sub = vantrel.Subscriber(f"shm://{name}{options}", timeout_ms=10000)
        print("ready", flush=True)
        for _ in range(samples):
            block = sub.recv()
            sent = int(block.samples.reshape(-1)[:8].view(np.int64)[0])
            us.append((time.monotonic_ns() - sent) / 1e3)
            os.write(ack_fd, b"a")
    elif system == "zmq":
        sock.connect(path)
        print("ready", flush=True)
        for _ in range(samples):
            msg = sock.recv(copy=False)
            sent = int(np.frombuffer(msg.buffer, dtype=np.int64, count=1)[0])
            us.append((time.monotonic_ns() - sent) / 1e3)
            os.write(ack_fd, b"a")
    else:
        iox, node, service = iox_service(name, size, 1)
        sub = service.subscriber_builder().create()
        print("ready", flush=True)
        got = 0
        while got < samples:
            sample = sub.receive()
            if sample is None:
                continue
            sent = ctypes.c_int64.from_address(sample.payload_ptr).value
            us.append((time.monotonic_ns() - sent) / 1e3)
            got += 1
            del sample
            os.write(ack_fd, b"a")
    us.sort()
    print(json.dumps({"p50": us[len(us) // 2], "p99": us[len(us) * 99 // 100]}), flush=True)


# ---- the driver ---------------------------------------------------------------

# NumPy's OpenBLAS starts a thread per core that spins for a while after the
# import; with five workers started together those threads took the cores
# and the memory bus from the measured ones (our writer ran at half its rate
# at start). No worker calls BLAS, so each gets one thread, whichever system.
WORKER_ENV = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def spawn(*args: str, pass_fds=()) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, __file__, "--worker", *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, pass_fds=pass_fds, env=WORKER_ENV)


def unique(stem: str) -> str:
    return f"bench_py_{stem}_{os.getpid()}_{time.monotonic_ns()}"


def throughput(system: str, size: int, readers: int, mode: str) -> float:
    """Bytes per second the readers received together."""
    name = unique("tp")
    go_r, go_w = os.pipe()
    blocks = blocks_for(size)
    writer = spawn("writer", system, name, str(size), str(readers), str(blocks), str(go_r), pass_fds=(go_r,))
    assert writer.stdout.readline().strip() == "ready"
    procs = [spawn("reader", system, name, str(size), str(readers), mode) for _ in range(readers)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    time.sleep(0.05)  # lossless slots and iceoryx2 connections settle
    os.write(go_w, b"g")
    results = [json.loads(p.stdout.readline()) for p in procs]
    for p in procs + [writer]:
        p.wait(60)
    os.close(go_r)
    os.close(go_w)
    return sum(r["bytes"] for r in results) / max(r["seconds"] for r in results)


def latency(system: str) -> dict:
    name = unique("lat")
    ack_r, ack_w = os.pipe()
    reader = spawn("latency", system, name, "reader", str(ack_w), pass_fds=(ack_w,))
    writer = spawn("latency", system, name, "writer", str(ack_r), pass_fds=(ack_r,))
    assert writer.stdout.readline().strip() == "ready"
    assert reader.stdout.readline().strip() == "ready"
    time.sleep(0.05)
    writer.stdin.write("go\n")
    writer.stdin.flush()
    result = json.loads(reader.stdout.readline())
    writer.wait(60)
    reader.wait(60)
    os.close(ack_r)
    os.close(ack_w)
    return result


def has_iceoryx2() -> str | None:
    try:
        import iceoryx2  # noqa: F401
        return None
    except ImportError as e:
        return f"iceoryx2 is not installed ({e})"


def ratio_row(label: str, ours: list[float], peer: list[float], peer_label: str, unit: str,
              higher_is_better: bool, target: str = "reference only", target_value: float | None = None) -> dict:
    ratios = [(o / p if higher_is_better else p / o) for o, p in zip(ours, peer)]

    def text(values: list[float]) -> str:
        m = statistics.median(values)
        if unit == "GB/s":
            return f"{m / 1e9:.1f} GB/s (range {min(values) / 1e9:.1f} to {max(values) / 1e9:.1f})"
        return f"{m:.1f} µs (range {min(values):.1f} to {max(values):.1f})"
    return {"label": label, "ours": text(ours), "peer_label": peer_label, "peer": text(peer),
            "ratio": statistics.median(ratios), "ratio_range": f"{min(ratios):.2f} to {max(ratios):.2f}",
            "target": target, "target_value": target_value}


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        role, rest = sys.argv[2], sys.argv[3:]
        if role == "writer":
            worker_writer(rest[0], rest[1], int(rest[2]), int(rest[3]), int(rest[4]), int(rest[5]))
        elif role == "reader":
            worker_reader(rest[0], rest[1], int(rest[2]), int(rest[3]), rest[4])
        else:
            worker_latency(rest[0], rest[1], rest[2], int(rest[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="write the rows here")
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    os.environ["VANTREL_SHM_BYTES"] = str(RING_BYTES)
    missing = has_iceoryx2()
    rows: list[dict] = []
    skipped: list[str] = []
    if missing:
        skipped.append(f"iceoryx2 rows skipped: {missing}")
        print(f"bench_shm_python: {skipped[-1]}", file=sys.stderr)
    cases = [(size, readers, mode) for size in (MIB, 8 * MIB) for readers in (1, 4) for mode in ("touch", "copy")]
    peers = [] if missing else ["iceoryx2_copy", "iceoryx2_loan"]
    measured: dict[tuple, dict[str, list[float]]] = {c: {} for c in cases}
    lat: dict[str, list[dict]] = {}
    for _ in range(args.reps):
        order = cases[:]
        random.shuffle(order)
        for case in order:
            systems = ["vantrel", *peers]
            random.shuffle(systems)
            for system in systems:
                measured[case].setdefault(system, []).append(throughput(system, *case))
        systems = ["vantrel", "vantrel_lossless", "zmq", *([] if missing else ["iceoryx2"])]
        random.shuffle(systems)
        for system in systems:
            lat.setdefault(system, []).append(latency(system))
    for (size, readers, mode), got in measured.items():
        what = "one element read" if mode == "touch" else "block copied out"
        label = f"{size // MIB} MiB, {readers} reader{'s' if readers > 1 else ''}, {what} (lossless, zero-copy view)"
        for peer, peer_label, target, value in (
                ("iceoryx2_copy", "iceoryx2 0.10, loan + copy from a user buffer (send_copy)", ">= 1.0", 1.0),
                ("iceoryx2_loan", "iceoryx2 0.10, loaned sample written in place", "reference only", None)):
            if peer in got:
                rows.append(ratio_row(label, got["vantrel"], got[peer], peer_label, "GB/s", True, target, value))
    for peer, peer_label in (("iceoryx2", "iceoryx2 0.10, polling subscriber"), ("zmq", "ZeroMQ PAIR over ipc")):
        if peer not in lat:
            continue
        for ours, what in (("vantrel", "default reader"), ("vantrel_lossless", "lossless reader, zero-copy view")):
            for q, target, value in (("p50", "within 2x (>= 0.5)", 0.5), ("p99", "reported", None)):
                rows.append(ratio_row(f"64 KiB send-to-receive latency {q} (spin on, {what})",
                                      [r[q] for r in lat[ours]], [r[q] for r in lat[peer]],
                                      peer_label, "us", False, target if peer == "iceoryx2" else "reference only",
                                      value if peer == "iceoryx2" else None))
    out = {"benchmarks": rows, "skipped": skipped}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    else:
        print(json.dumps(out, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
