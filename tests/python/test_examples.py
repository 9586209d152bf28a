"""Every example runs against a real server and does what its comment says."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def examples_dir() -> Path:
    value = os.environ.get("DP_EXAMPLES_DIR")
    assert value, "DP_EXAMPLES_DIR must name the built examples folder"
    return Path(value)


def run_example(name: str, *args: str, timeout_s: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([str(examples_dir() / name), *args], capture_output=True, text=True,
                          timeout=timeout_s)


@pytest.mark.parametrize("example, expected_output", [
    ("c_sender", "c_sender: sent 4096 samples, mean power 0.250"),
    ("request_reply", 'raw "ping" -> pong'),
    ("request_reply", "ci16 frame -> mean power 0.2500 over 2048 samples"),
    ("telemetry", "agc_gain       2000 records"),
    ("telemetry", "buffer_fill     500 records"),
    ("work_queue", "3 of 3 items processed, abandoned item redelivered"),
])
def test_native_example(nats_server, stream_name, example, expected_output):
    result = run_example(example, nats_server.endpoint(stream_name))
    assert result.returncode == 0, result.stdout + result.stderr
    assert expected_output in result.stdout


def start_consumer(endpoint: str) -> subprocess.Popen:
    consumer = subprocess.Popen([str(examples_dir() / "iq_consumer"), endpoint],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first_line = consumer.stdout.readline()
    assert "listening" in first_line, first_line
    return consumer


def test_cxx_consumer_reads_the_c_senders_stream(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    consumer = subprocess.Popen([str(examples_dir() / "cxx_consumer"), endpoint, "20"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first_line = consumer.stdout.readline()
    assert "listening" in first_line, first_line
    sender = run_example("c_sender", endpoint)
    out, _ = consumer.communicate(timeout=30)
    assert sender.returncode == 0, sender.stdout + sender.stderr
    assert consumer.returncode == 0, out
    assert "cxx_consumer: block 1 CF32 4096 samples, mean power 0.250" in out
    assert "cxx_consumer: end of stream after 1 blocks, 4096 samples" in out


def test_python_producer_to_native_consumer(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    consumer = start_consumer(endpoint)
    producer = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "iq_producer.py"), endpoint,
         "--rate", "2e6", "--seconds", "1", "--block", "300000"],
        capture_output=True, text=True, timeout=60)
    out, _ = consumer.communicate(timeout=30)
    assert producer.returncode == 0, producer.stdout + producer.stderr
    assert consumer.returncode == 0, out
    # 300,000 ci16 samples are 1.2 MB: every block crossed as two fragments.
    assert "summary: 6 of 6 blocks received, 0 lost, 0 invalid" in out
    assert "6 blocks joined from fragments" in out
    assert "result: OK" in out


def test_consumer_stops_cleanly_on_sigint(nats_server, stream_name):
    consumer = start_consumer(nats_server.endpoint(stream_name))
    time.sleep(0.3)
    consumer.send_signal(signal.SIGINT)
    out, _ = consumer.communicate(timeout=10)
    assert consumer.returncode == 130, out
    assert "interrupted after 0 blocks" in out
