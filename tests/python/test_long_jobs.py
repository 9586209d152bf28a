"""Work items that take longer than the 5 s acknowledgement wait: a job that
calls Block.in_progress() every ~2 s keeps its item for 12 s and the other
consumer of the durable never gets it; without the calls the item is handed
out again."""

from __future__ import annotations

import os
import time

import numpy as np
import pytest

import vantrel


@pytest.mark.parametrize("job_s, mark, redelivered", [(12.0, True, False), (7.0, False, True)],
                         ids=["twelve_seconds_in_progress", "seven_seconds_without"])
def test_in_progress_keeps_a_long_job_with_its_consumer(nats_server, job_s, mark, redelivered):
    endpoint = nats_server.endpoint(f"longjob_{os.getpid()}_{int(mark)}")
    with vantrel.Push(endpoint, "cf32") as push, vantrel.Pull(endpoint, timeout_ms=5000) as worker, \
            vantrel.Pull(endpoint, timeout_ms=250) as other:
        push.send(np.zeros(16, dtype=np.complex64), 1.0, 2.0)
        item = worker.recv()
        started = last_mark = time.monotonic()
        marks = again = 0
        while time.monotonic() - started < job_s:
            if mark and time.monotonic() - last_mark >= 2.0:
                item.in_progress()
                last_mark = time.monotonic()
                marks += 1
            try:
                other.recv().ack()
                again += 1
            except vantrel.StreamTimeout:
                pass
        item.ack()
        assert (again > 0) is redelivered, (again, marks)
        if mark:
            assert marks >= 5


def test_in_progress_refuses_a_block_that_is_no_work_item(nats_server, stream_name):
    endpoint = nats_server.endpoint(stream_name)
    with vantrel.Subscriber(endpoint, timeout_ms=5000) as sub, vantrel.Publisher(endpoint, "cf32") as pub:
        pub.send(np.zeros(4, dtype=np.complex64), 1.0, 2.0)
        block = sub.recv()
        with pytest.raises(vantrel.StreamError, match="only blocks received by a Pull"):
            block.in_progress()
