"""The Python role examples, and the consumer fixes, against a real server."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vantrel
from test_examples import ROOT, examples_dir


def python_example(name: str, *args: str, timeout_s: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / "examples" / name), *args],
                          capture_output=True, text=True, timeout=timeout_s)


def start_python_consumer(endpoint: str, ready: Path) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(ROOT / "examples" / "iq_consumer.py"), endpoint,
                             "--idle", "20", "--ready-file", str(ready)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def start_native_consumer(endpoint: str, ready: Path) -> subprocess.Popen:
    return subprocess.Popen([str(examples_dir() / "iq_consumer"), endpoint, "20", str(ready)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wait_ready(consumer: subprocess.Popen, ready: Path) -> None:
    import time
    deadline = time.monotonic() + 20
    while not ready.exists():
        assert consumer.poll() is None, consumer.stdout.read()
        assert time.monotonic() < deadline, "consumer did not get ready"
        time.sleep(0.05)


def test_python_producer_to_python_consumer(nats_server, stream_name, tmp_path):
    endpoint = nats_server.endpoint(stream_name)
    consumer = start_python_consumer(endpoint, tmp_path / "ready")
    wait_ready(consumer, tmp_path / "ready")
    producer = python_example("iq_producer.py", endpoint, "--rate", "2e6", "--seconds", "1",
                              "--block", "300000")
    out, _ = consumer.communicate(timeout=60)
    assert producer.returncode == 0, producer.stdout + producer.stderr
    assert consumer.returncode == 0, out
    assert "summary: 6 of 6 blocks received, 0 lost, 0 gaps" in out
    assert "6 blocks joined from fragments" in out and "result: OK" in out


@pytest.mark.parametrize("start", [start_native_consumer, start_python_consumer],
                         ids=["native", "python"])
def test_consumer_counts_only_sample_blocks_of_the_stream_type(nats_server, stream_name, tmp_path,
                                                               start):
    # A telemetry producer on the same name once made the native consumer
    # report "10 of 5 blocks received ... FAILED".
    endpoint = nats_server.endpoint(stream_name)
    consumer = start(endpoint, tmp_path / "ready")
    wait_ready(consumer, tmp_path / "ready")
    records = np.zeros(4, dtype=vantrel.TLM_DTYPE)
    with vantrel.Publisher(endpoint, "tlm") as tlm, vantrel.Publisher(endpoint, "ci16") as pub, \
            vantrel.Publisher(endpoint, "cf32") as other:
        pub.send(np.ones((64, 2), np.int16), 1e6, 1e8)
        pub.flush()  # the stream's first block comes first and sets its type
        for _ in range(4):
            tlm.send(records, 10.0, 0.0)
            pub.send(np.ones((64, 2), np.int16), 1e6, 1e8)
        tlm.send(records, 10.0, 0.0)
        other.send(np.ones(8, np.complex64), 1e6, 1e8)
        tlm.flush()
        other.flush()
        pub.send_eos()
    out, _ = consumer.communicate(timeout=30)
    assert "5 of 5 blocks received, 0 lost" in out, out
    assert "6 other frames passed over" in out, out
    assert consumer.returncode == 0, out


def test_work_pool(nats_server, stream_name):
    result = python_example("work_pool.py", nats_server.endpoint(stream_name), "--workers", "3",
                            "--items", "30")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "30 of 30 items processed by 3 workers, each once" in result.stdout


def test_spectrum_peak(nats_server, stream_name):
    result = python_example("spectrum_peak.py", nats_server.endpoint(stream_name), "--tone=-250e3")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "offset -250000.0 Hz" in result.stdout
