"""Python receives on shm:// go through the shared-memory transport: a block a
Publisher sends reaches a Subscriber, and an idle stream times out as on NATS;
objects at a name that are no ring of ours are refused, and a corrupt ring
costs its broken block, never a wedged Subscriber."""

from __future__ import annotations

import faulthandler
import mmap
import os
import struct
import time

import numpy as np
import pytest

import vantrel


@pytest.fixture
def shm_endpoint(monkeypatch, stream_name):
    monkeypatch.setenv("VANTREL_SHM_BYTES", str(4 << 20))  # small rings: suites run side by side
    return f"shm://{stream_name}_{os.getpid()}"


def test_subscriber_receives_a_publishers_block_then_times_out(shm_endpoint):
    samples = np.arange(512, dtype=np.int16).reshape(256, 2)
    with vantrel.Subscriber(shm_endpoint, timeout_ms=5000) as sub, \
            vantrel.Publisher(shm_endpoint, "ci16") as pub:
        pub.send(samples, 2.4e6, 433.92e6)
        block = sub.recv()
        assert (block.kind, block.sample_type, block.seq) == ("samples", "ci16", 0)
        assert (block.sample_rate, block.center_freq) == (2.4e6, 433.92e6)
        np.testing.assert_array_equal(block.samples, samples)
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv(timeout_ms=50)


# ---- objects at the name that are no ring of ours ----------------------------

def _path(endpoint: str) -> str:
    return f"/dev/shm/vantrel.{endpoint[len('shm://'):]}.samples"


def _squat_fifo(path):
    os.mkfifo(path, 0o600)


def _squat_symlink(path):
    target = path + ".target"
    with open(target, "wb") as f:
        f.write(b"\0" * 4096)
    os.symlink(target, path)


def _squat_directory(path):
    os.mkdir(path, 0o700)


def _squat_world_writable(path):
    # A ring of our own that anybody may write is no more ours than theirs.
    with open(path, "wb") as f:
        f.write(b"\0" * (1 << 20))
    os.chmod(path, 0o666)


def _squat_sparse(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.ftruncate(fd, 4 << 20)
    os.close(fd)


def _remove(path):
    for p in (path, path + ".target"):
        try:
            os.unlink(p)
        except IsADirectoryError:
            os.rmdir(p)
        except FileNotFoundError:
            pass


# (label, make the object, reason of the subscriber, reason of the publisher or
# None when it may replace the object: garbage without a writer is stale)
SQUATTERS = [
    ("fifo", _squat_fifo, "is a FIFO", "is a FIFO"),
    ("symlink", _squat_symlink, "is a symbolic link", "is a symbolic link"),
    ("directory", _squat_directory, "is a directory", "Is a directory"),
    ("world_writable", _squat_world_writable, "others may write it", "others may write it"),
    ("sparse", _squat_sparse, "not fully allocated", None),
]


@pytest.fixture
def squatted(shm_endpoint):
    path = _path(shm_endpoint)
    # A receive that hangs on a FIFO would wedge the run: end it instead.
    faulthandler.dump_traceback_later(30, exit=True)
    yield shm_endpoint, path
    faulthandler.cancel_dump_traceback_later()
    _remove(path)


@pytest.mark.parametrize("label, make, sub_reason, pub_reason", SQUATTERS, ids=[c[0] for c in SQUATTERS])
def test_subscriber_and_publisher_refuse_an_object_that_is_no_ring_of_ours(
        squatted, label, make, sub_reason, pub_reason):
    endpoint, path = squatted
    make(path)
    with pytest.raises(vantrel.StreamError, match=sub_reason):
        vantrel.Subscriber(endpoint, timeout_ms=100)
    if pub_reason is None:
        with vantrel.Publisher(endpoint, "ci8"):
            assert os.stat(path).st_blocks * 512 >= os.stat(path).st_size
    else:
        with pytest.raises(vantrel.StreamError, match=pub_reason):
            vantrel.Publisher(endpoint, "ci8")


@pytest.mark.parametrize("label, make, sub_reason, pub_reason", SQUATTERS, ids=[c[0] for c in SQUATTERS])
def test_waiting_subscriber_ignores_an_object_that_is_no_ring_of_ours(
        squatted, label, make, sub_reason, pub_reason):
    endpoint, path = squatted
    with vantrel.Subscriber(endpoint, timeout_ms=300) as sub:
        make(path)
        start = time.monotonic()
        with pytest.raises(vantrel.StreamTimeout):
            sub.recv()
        assert time.monotonic() - start >= 0.29
        assert not sub.connected


# ---- a ring corrupted under a subscriber -------------------------------------

# Offsets in the ring's header and descriptors (transport/shm/shm_layout.h).
_DESC_OFFSET, _DATA_BYTES, _PUBLISHED = 24, 48, 128  # published: the second cache line
_TAG, _POS, _LEN, _DESC_BYTES = 0, 8, 16, 32


def _corrupt(path, how):
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as ring:
        desc_offset, = struct.unpack_from("<Q", ring, _DESC_OFFSET)
        data_bytes, = struct.unpack_from("<Q", ring, _DATA_BYTES)
        fourth = desc_offset + 3 * _DESC_BYTES
        if how == "length_below_the_header":
            struct.pack_into("<Q", ring, fourth + _LEN, 32)
        elif how == "length_above_a_quarter":
            struct.pack_into("<Q", ring, fourth + _LEN, data_bytes // 4 + 64)
        elif how == "frame_across_the_end":
            struct.pack_into("<Q", ring, fourth + _POS, data_bytes - 64)
        elif how == "tag_of_an_earlier_block":
            struct.pack_into("<Q", ring, fourth + _TAG, 1)
        elif how == "published_goes_back":
            struct.pack_into("<Q", ring, _PUBLISHED, 1)


@pytest.mark.parametrize("how", ["length_below_the_header", "length_above_a_quarter", "frame_across_the_end",
                                 "tag_of_an_earlier_block", "published_goes_back"])
def test_corrupt_ring_costs_its_block_and_the_next_writer_is_read(shm_endpoint, how):
    samples = np.arange(256, dtype=np.int8).reshape(128, 2)
    with vantrel.Subscriber(shm_endpoint, timeout_ms=3000) as sub:
        with vantrel.Publisher(shm_endpoint, "ci8") as pub:
            for _ in range(4):
                pub.send(samples, 1e6, 1e8)
            assert [sub.recv().seq for _ in range(3)] == [0, 1, 2]
            _corrupt(_path(shm_endpoint), how)
            start = time.monotonic()
            with pytest.raises(vantrel.StreamTimeout):
                sub.recv(timeout_ms=300)
            assert time.monotonic() - start >= 0.29
            assert sub.dropped == 1
        with vantrel.Publisher(shm_endpoint, "ci8") as pub:
            pub.send(samples, 1e6, 1e8)
            block = sub.recv()
            assert block.seq == 0
            np.testing.assert_array_equal(block.samples, samples)
