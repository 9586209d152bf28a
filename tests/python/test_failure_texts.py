"""What a failure says through the Python API: create errors give the
reason once, without the client's source locations and with userinfo
hidden; a work-queue handle on a server without JetStream says how to turn it
on; a request nobody serves raises StreamNoResponders; a handle used in a
forked child raises StreamError naming the parent, and the child's exit
costs the parent nothing."""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest

import vantrel
from natsfixture import NatsServer, free_port


@pytest.fixture(scope="module")
def plain_server():
    server = NatsServer(jetstream=False).start()
    yield server
    server.cleanup()


NO_SERVER = "No server available for connection"
NO_JETSTREAM = "the server has no JetStream (start nats-server with -js"

TEXT_CASES = {
    "publisher_no_server": (lambda s: f"nats://127.0.0.1:{free_port()}/x", lambda ep: vantrel.Publisher(ep, "cf32"),
                            "cannot connect", NO_SERVER),
    "subscriber_no_server_password": (lambda s: f"nats://radio:s3cret@127.0.0.1:{free_port()}/x",
                                      lambda ep: vantrel.Subscriber(ep), "cannot connect", NO_SERVER),
    "push_no_jetstream": (lambda s: s.endpoint("texts_push"), lambda ep: vantrel.Push(ep, "ci16"),
                          "cannot set up the work stream", NO_JETSTREAM),
    "pull_no_jetstream": (lambda s: s.endpoint("texts_pull"), lambda ep: vantrel.Pull(ep),
                          "cannot set up the work stream's pull consumer", NO_JETSTREAM),
}


@pytest.mark.parametrize("case", list(TEXT_CASES))
def test_a_create_error_gives_its_reason_once(plain_server, case):
    endpoint_of, make, what, reason = TEXT_CASES[case]
    with pytest.raises(vantrel.StreamError) as caught:
        make(endpoint_of(plain_server))
    text = str(caught.value)
    assert f"failed: Initialization error -- {what}: " in text, text
    assert text.count(reason) == 1, text
    assert text.count("127.0.0.1:") == 1, text  # the endpoint, once
    assert ".c:" not in text, text
    assert "s3cret" not in text, text


def test_a_request_nobody_serves_raises_no_responders(plain_server):
    endpoint = plain_server.endpoint(f"nobody_{os.getpid()}")
    with vantrel.Requester(endpoint, "cf32", timeout_ms=5000) as req:
        with pytest.raises(vantrel.StreamNoResponders) as caught:
            req.request(np.zeros(4, dtype=np.complex64), 1.0, 2.0)
        assert isinstance(caught.value, vantrel.StreamError)
        assert caught.value.status == -3
        assert f"nobody is listening on 'nobody_{os.getpid()}'" in str(caught.value)
        with pytest.raises(vantrel.StreamNoResponders):
            req.request_bytes(b"ping")
    assert "StreamNoResponders" in vantrel.__all__


# Run in a process of its own, so that the child's exit is a real interpreter
# exit (handles released by the interpreter, atexit and all) and no copy of
# the test runner goes on in the child.
FORK_SCRIPT = r"""
import os, sys
import numpy as np
import vantrel

endpoint = sys.argv[1]
sub = vantrel.Subscriber(endpoint, timeout_ms=5000)
pub = vantrel.Publisher(endpoint, "cf32")
block = np.arange(4, dtype=np.complex64)
pub.send(block, 1.0, 2.0)
assert sub.recv().seq == 0
child = os.fork()
if child == 0:
    for call in (lambda: sub.recv(timeout_ms=100), lambda: pub.send(block, 1.0, 2.0),
                 lambda: pub.flush(100), lambda: pub.close()):
        try:
            call()
            print("child: no error", flush=True)
        except vantrel.StreamError as error:
            print(f"child: {error}", flush=True)
    sys.exit(0)
_, status = os.waitpid(child, 0)
print(f"child exit: {os.waitstatus_to_exitcode(status)}", flush=True)
pub.send(block, 1.0, 2.0)
got = sub.recv()
print(f"parent: seq {got.seq}, reconnects {sub.reconnects}", flush=True)
"""


def test_a_forked_child_cannot_use_the_parents_handles_and_its_exit_costs_the_parent_nothing(plain_server):
    endpoint = plain_server.endpoint(f"fork_{os.getpid()}")
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, endpoint], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    child = [line for line in lines if line.startswith("child: ")]
    # recv, send and flush are refused with the reason; close only lets the copy go.
    assert len(child) == 4, lines
    for line in child[:3]:
        assert "the handle belongs to the parent process" in line, lines
    assert child[3] == "child: no error", lines
    assert "child exit: 0" in lines, lines
    assert "parent: seq 1, reconnects 0" in lines, (lines, done.stderr)
