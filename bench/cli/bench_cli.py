"""The vantrel command against native peers, measured in the same run.

    .venv/bin/python bench/cli/bench_cli.py --native build/main/bench/cli/bench_cli_native [--json out.json]

record: a native publisher sends 1 MiB ci16 blocks as fast as it can to
  `vantrel record` (rate from the first block to the files closed and the data
  flushed to disk), to a native consumer that only receives, and the disk's
  sequential write rate (the same bytes in 1 MiB writes, then fsync) beside
  them. The target compares record with the lower of the two peers.
record from shm://: a native publisher sends the same blocks to a ring large
  enough to hold them all (so the writer never laps the reader and nothing is
  lost: the figure is record's own), against `dd bs=1M conv=fsync` copying the
  same bytes from a tmpfs file to a file beside record's, on the same disk.
  Both figures end with the data on disk: record's runs from its first block
  to its files closed (data fdatasync'd every 32 MiB while writing, fsync'd at
  close, then the metadata written, fsync'd and renamed into place); dd's is
  its own report, from its start to the end of its one fsync after the last
  write.
play --fast: `vantrel play --fast` of a recording against the native publisher
  sending the same blocks from memory (both from the first send to the end of
  the drain).
gen: `vantrel gen` paced in real time at 61.44 Msps ci16 (two tones and
  noise) to a shm:// and a NATS sink, its achieved rate (samples sent over
  its own elapsed time) against the rate asked; and --fast to shm://, the
  headroom above real time.

Every figure is the median of REPS alternating repetitions with its range; a
ratio is the median of the per-repetition ratios. It starts its own
nats-server (tests/python/natsfixture.py). A benchmark, not a test: it
prints the figures and never fails on them.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

from natsfixture import NatsServer  # noqa: E402

from vantrel import sigmf_io  # noqa: E402

REPS = 7
BLOCK_SAMPLES = 262_128           # 1,048,512 bytes of ci16: with the header, one whole 1 MiB message
TOTAL_BYTES = 512 * BLOCK_SAMPLES * 4
VANTREL = [sys.executable, "-m", "vantrel"]
RATE_RE = re.compile(r"\(([\d.]+) MB/s\)")
DD_SECONDS_RE = re.compile(r"copied, ([\d.]+) s")
# The ring of the shm:// record benchmark: every block of the recording and
# room to spare, frames being at most a quarter of it.
SHM_RING_BYTES = TOTAL_BYTES + (64 << 20)


def make_recording(base: Path) -> Path:
    rng = np.random.default_rng(3)
    with sigmf_io.Recording(base, "ci16", 10e6, force=True, recorder="bench_cli") as rec:
        rec.add_capture(100e6, time.time_ns())
        chunk = BLOCK_SAMPLES * 16
        for at in range(0, TOTAL_BYTES // 4, chunk):
            n = min(chunk, TOTAL_BYTES // 4 - at)
            rec.write(rng.integers(-2000, 2000, size=(n, 2), dtype=np.int16))
    return Path(f"{base}.sigmf-data")


def wait_for_line(proc: subprocess.Popen, text: str, timeout_s: float = 20) -> None:
    deadline = time.monotonic() + timeout_s
    assert proc.stderr is not None
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            raise RuntimeError(f"{proc.args} ended before {text!r}")
        if text in line:
            return
    raise RuntimeError(f"no {text!r} from {proc.args}")


def send_native(native: str, endpoint: str, data: Path) -> dict:
    # A ring's size is the writer's to choose; NATS ignores it.
    env = dict(os.environ, VANTREL_SHM_BYTES=str(SHM_RING_BYTES))
    out = subprocess.run([native, "send", endpoint, str(data), str(BLOCK_SAMPLES)],
                         capture_output=True, text=True, check=True, timeout=300, env=env)
    return json.loads(out.stdout)


def record_rate(native: str, ep: str, tmp: Path, data: Path) -> tuple[float, int, int]:
    """MB/s of vantrel record of ep, blocks lost, blocks short of what was sent."""
    out = tmp / "recorded"
    rec = subprocess.Popen([*VANTREL, "record", ep, str(out), "--force"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_line(rec, "recording")
        sent = send_native(native, ep, data)
        _, err = rec.communicate(timeout=300)
    finally:
        if rec.poll() is None:
            rec.kill()
            rec.wait()
    if rec.returncode != 0:
        raise RuntimeError(f"vantrel record failed: {err}")
    meta = json.loads(Path(f"{out}.sigmf-meta").read_text())
    got = meta["global"]["vantrel:sample_count"] * 4
    missing = (sent["bytes"] - got) // (BLOCK_SAMPLES * 4)
    (tmp / "recorded.sigmf-data").unlink()
    return float(RATE_RE.search(err).group(1)), meta["global"]["vantrel:lost_blocks"], missing


def native_recv_rate(native: str, server: NatsServer, tmp: Path, data: Path, rep: int) -> tuple[float, int]:
    ep = server.endpoint(f"nat{rep}")
    ready = tmp / f"ready{rep}"
    proc = subprocess.Popen([native, "recv", ep, str(ready)], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not ready.exists():
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("the native consumer did not start")
            time.sleep(0.01)
        send_native(native, ep, data)
        out, _ = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    r = json.loads(out)
    return r["bytes"] / r["seconds"] / 1e6, r["lost"]


def disk_rate(tmp: Path) -> float:
    """Sequential write of the same bytes in 1 MiB writes, then fsync (as dd conv=fsync)."""
    buf = np.random.default_rng(5).integers(0, 255, size=BLOCK_SAMPLES * 4, dtype=np.uint8).tobytes()
    path = tmp / "disk.bin"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    started = time.perf_counter()
    try:
        for _ in range(TOTAL_BYTES // len(buf)):
            os.write(fd, buf)
        os.fsync(fd)
    finally:
        os.close(fd)
    seconds = time.perf_counter() - started
    path.unlink()
    return TOTAL_BYTES / seconds / 1e6


def dd_rate(source: Path, tmp: Path) -> float:
    """MB/s of dd bs=1M conv=fsync copying source to a new file in tmp, by dd's own report."""
    path = tmp / "dd.bin"
    out = subprocess.run(["dd", f"if={source}", f"of={path}", "bs=1M", "conv=fsync"],
                         capture_output=True, text=True, check=True, timeout=300)
    path.unlink()
    return source.stat().st_size / float(DD_SECONDS_RE.search(out.stderr).group(1)) / 1e6


def record_shm_rows(native: str, tmp: Path, data: Path) -> list[dict]:
    """vantrel record of shm:// against dd writing the same bytes to the same disk."""
    # dd reads from memory as record does: a tmpfs copy of the same bytes.
    source = Path(f"/dev/shm/vantrel-bench-dd-{os.getpid()}.bin")
    shutil.copyfile(data, source)
    rec, dd, lost, short = [], [], 0, 0
    try:
        for rep in range(REPS):
            ep = f"shm://bench-rec-{os.getpid()}-{rep}"
            # Alternate who goes first; sync so that neither inherits the other's writeback.
            for who in (("record", "dd") if rep % 2 else ("dd", "record")):
                os.sync()
                if who == "record":
                    r_rate, r_lost, r_short = record_rate(native, ep, tmp, data)
                    rec.append(r_rate)
                    lost += r_lost
                    short += r_short
                else:
                    dd.append(dd_rate(source, tmp))
            print(f"record shm rep {rep}: record {rec[-1]:.0f} MB/s, dd {dd[-1]:.0f} MB/s", file=sys.stderr)
    finally:
        source.unlink(missing_ok=True)
    ratios = [r / d for r, d in zip(rec, dd)]
    return [dict(
        name="cli/record_shm", label=f"vantrel record shm://, 1 MiB ci16 blocks ({REPS}x{TOTAL_BYTES >> 20} MiB, "
                                     f"ring holding them all; lost {lost} blocks, {short} short)",
        ours=spread(rec), peer_label="dd bs=1M conv=fsync, same bytes from tmpfs to the same disk",
        peer=spread(dd), ratio=statistics.median(ratios), ratio_text=ratio_text(ratios), target=">= 0.9",
        target_value=0.9)]


def play_rate(server: NatsServer, meta: Path, rep: int) -> float:
    out = subprocess.run([*VANTREL, "play", str(meta), server.endpoint(f"play{rep}"), "--fast",
                          "--block", str(BLOCK_SAMPLES)], capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"vantrel play failed: {out.stderr}")
    return float(RATE_RE.search(out.stderr).group(1))


def native_send_rate(native: str, server: NatsServer, data: Path, rep: int) -> float:
    r = send_native(native, server.endpoint(f"nsend{rep}"), data)
    return r["bytes"] / r["seconds"] / 1e6


GEN_RATE = 61.44e6
GEN_SECONDS = 2.0
GEN_REPS = 3
GEN_BLOCK = 65536
GEN_RE = re.compile(r"sent (\d+) samples .* in ([\d.]+) s")


def gen_rate(native: str, tmp: Path, endpoint: str, fast: bool) -> tuple[float, bool, int]:
    """Msps achieved by vantrel gen, whether it said it fell behind, blocks
    the consumer lost. Paced, the rate is what a native consumer sees: the
    samples after the first block over the time from the first block to the
    end-of-stream (gen's own elapsed time includes its drain and teardown).
    With --fast, gen's own figure, without a consumer."""
    env = dict(os.environ, VANTREL_SHM_BYTES=str(64 << 20))
    cmd = [*VANTREL, "gen", endpoint, "--rate", f"{GEN_RATE:g}", "--tone", "1M", "--tone=-3M:-30",
           "--noise", "-60", "--duration", f"{GEN_SECONDS:g}", "--block", str(GEN_BLOCK),
           *(["--fast"] if fast else [])]
    consumer = None
    if not fast:
        ready = tmp / "gen-ready"
        ready.unlink(missing_ok=True)
        consumer = subprocess.Popen([native, "recv", endpoint, str(ready)], stdout=subprocess.PIPE, text=True,
                                    env=env)
        deadline = time.monotonic() + 20
        while not ready.exists():
            if time.monotonic() > deadline or consumer.poll() is not None:
                raise RuntimeError("the native consumer did not start")
            time.sleep(0.01)
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)
        if out.returncode != 0:
            raise RuntimeError(f"vantrel gen failed: {out.stderr}")
        behind = "falling behind" in out.stderr
        if consumer is None:
            found = GEN_RE.search(out.stderr)
            return int(found.group(1)) / float(found.group(2)) / 1e6, behind, 0
        got, _ = consumer.communicate(timeout=60)
    finally:
        if consumer is not None and consumer.poll() is None:
            consumer.kill()
            consumer.wait()
    r = json.loads(got)
    return (r["bytes"] / 4 - GEN_BLOCK) / r["seconds"] / 1e6, behind, r["lost"]


def gen_rows(native: str, tmp: Path, server: NatsServer) -> list[dict]:
    rows = []
    asked = GEN_RATE / 1e6
    for name, label, endpoint, fast, target in (
            ("cli/gen_shm", "vantrel gen --realtime to shm://", "shm://bench-gen-{rep}", False, 0.99),
            ("cli/gen_nats", "vantrel gen --realtime to NATS", server.endpoint("gen{rep}"), False, 0.99),
            ("cli/gen_fast_shm", "vantrel gen --fast to shm:// (headroom)", "shm://bench-gen-{rep}", True, None)):
        rates, behind, lost = [], 0, 0
        for rep in range(GEN_REPS):
            rate, late, missing = gen_rate(native, tmp, endpoint.format(rep=rep), fast)
            rates.append(rate)
            behind += late
            lost += missing
            print(f"{name} rep {rep}: {rate:.2f} Msps of {asked:g} asked", file=sys.stderr)
        ratios = [r / asked for r in rates]
        seen = "" if fast else f"as a native consumer saw it, which lost {lost} blocks; "
        rows.append(dict(
            name=name, label=f"{label}, {asked:g} Msps ci16, two tones and noise, {GEN_SECONDS:g} s "
                             f"({GEN_REPS} runs; {seen}fell behind in {behind})",
            ours=spread(rates, "Msps"), peer_label="the rate asked", peer=f"{asked:g} Msps",
            ratio=statistics.median(ratios), ratio_text=ratio_text(ratios),
            target=">= 0.99" if target else "reference", target_value=target))
    return rows


def spread(values: list[float], unit: str = "MB/s") -> str:
    return f"{statistics.median(values):,.0f} {unit} ({min(values):,.0f}–{max(values):,.0f})"


def ratio_text(values: list[float]) -> str:
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


class _Done(Exception):
    """The parts asked for have run."""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", required=True, help="the bench_cli_native program")
    parser.add_argument("--json", help="also write the rows to this file (for the report)")
    parser.add_argument("--dir", help="where to write the recordings (default: a folder under build/)")
    parser.add_argument("--only", choices=("record-play", "record-shm", "gen"), help="run one part only")
    args = parser.parse_args()

    # On the disk the build lives on, not a memory file system.
    tmp = Path(tempfile.mkdtemp(prefix="bench-cli-", dir=args.dir or REPO / "build"))
    server = NatsServer().start()
    rows = []
    try:
        if args.only in (None, "gen"):
            rows += gen_rows(args.native, tmp, server)
        if args.only == "gen":
            raise _Done
        data = make_recording(tmp / "source")
        if args.only in (None, "record-shm"):
            rows += record_shm_rows(args.native, tmp, data)
        if args.only == "record-shm":
            raise _Done
        meta = tmp / "source.sigmf-meta"
        rec, nat, disk, lost, short, nat_lost = [], [], [], 0, 0, 0
        play, nsend = [], []
        for rep in range(REPS):
            # Alternate who goes first, so that a drift of the machine's load favours neither.
            if rep % 2:
                r_rate, r_lost, r_short = record_rate(args.native, server.endpoint(f"rec{rep}"), tmp, data)
                n_rate, n_lost = native_recv_rate(args.native, server, tmp, data, rep)
            else:
                n_rate, n_lost = native_recv_rate(args.native, server, tmp, data, rep)
                r_rate, r_lost, r_short = record_rate(args.native, server.endpoint(f"rec{rep}"), tmp, data)
            nat.append(n_rate)
            rec.append(r_rate)
            disk.append(disk_rate(tmp))
            lost += r_lost
            short += r_short
            nat_lost += n_lost
            if rep % 2:
                play.append(play_rate(server, meta, rep))
                nsend.append(native_send_rate(args.native, server, data, rep))
            else:
                nsend.append(native_send_rate(args.native, server, data, rep))
                play.append(play_rate(server, meta, rep))
            print(f"rep {rep}: record {r_rate:.0f} MB/s, native receive {n_rate:.0f} MB/s, disk {disk[-1]:.0f} MB/s; "
                  f"play --fast {play[-1]:.0f} MB/s, native send {nsend[-1]:.0f} MB/s", file=sys.stderr)
        lower = [min(n, d) for n, d in zip(nat, disk)]
        rows.append(dict(
            name="cli/record", label=f"vantrel record, 1 MiB ci16 blocks at full speed ({REPS}x{TOTAL_BYTES >> 20} MiB; "
                                     f"record lost {lost} blocks, {short} short; native lost {nat_lost})",
            ours=spread(rec), peer_label="lower of native receive-only consumer and disk write",
            peer=spread(lower), ratio=statistics.median(r / p for r, p in zip(rec, lower)),
            ratio_text=ratio_text([r / p for r, p in zip(rec, lower)]), target=">= 0.9", target_value=0.9))
        rows.append(dict(name="cli/record_native", label="vantrel record against the native consumer alone",
                         ours=spread(rec), peer_label="native receive-only consumer", peer=spread(nat),
                         ratio=statistics.median(r / p for r, p in zip(rec, nat)),
                         ratio_text=ratio_text([r / p for r, p in zip(rec, nat)]), target="reference",
                         target_value=None))
        rows.append(dict(name="cli/record_disk", label="vantrel record against the disk alone",
                         ours=spread(rec), peer_label="sequential write + fsync", peer=spread(disk),
                         ratio=statistics.median(r / p for r, p in zip(rec, disk)),
                         ratio_text=ratio_text([r / p for r, p in zip(rec, disk)]), target="reference",
                         target_value=None))
        rows.append(dict(name="cli/play", label="vantrel play --fast, 1 MiB ci16 blocks from a recording",
                         ours=spread(play), peer_label="native publisher, same blocks from memory", peer=spread(nsend),
                         ratio=statistics.median(p / n for p, n in zip(play, nsend)),
                         ratio_text=ratio_text([p / n for p, n in zip(play, nsend)]), target=">= 0.9",
                         target_value=0.9))
    except _Done:
        pass
    finally:
        server.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)
    for row in rows:
        print(f"{row['label']}: {row['ours']} vs {row['peer_label']} {row['peer']}: ratio {row['ratio_text']} "
              f"(target {row['target']})")
    if args.json:
        Path(args.json).write_text(json.dumps({"benchmarks": rows}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
