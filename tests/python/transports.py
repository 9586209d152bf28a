"""The transports the role tests run over, each with what it carries.

A test takes the `transport` fixture (conftest.py) and asks it for
endpoints; what a transport lacks is declared here, once, so that a third
transport is one more entry in TRANSPORTS and the tests stay as they are.
Tests of a capability only some transports have select them with
`having(...)` in their parametrisation.
"""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass, field
from typing import Any

import pytest

import dplib

# Writers reserve their ring at create: 16 MiB instead of the default 256 MiB
# keeps a test run light on /dev/shm and still carries a quarter, 4 MiB, whole.
SHM_TEST_BYTES = str(16 << 20)

# The roles every transport carries; the rest is declared per transport.
PUBSUB = frozenset({"Publisher", "Subscriber"})
WORK_QUEUE = frozenset({"Push", "Pull"})
REQUEST_REPLY = frozenset({"Requester", "Replier"})


@dataclass(frozen=True)
class Kind:
    """What one transport carries and how it behaves where transports differ."""

    scheme: str
    roles: frozenset[str]
    # Blocks above a message's limit are cut into fragments (else whole, up
    # to the transport's own limit).
    fragments: bool
    # What a subscriber's `connected` says while no publisher of its name
    # exists: a NATS subscriber is connected to its server, a shared-memory
    # one to nothing yet.
    connected_without_writer: bool
    # A publisher of the same name made after the first one closed counts
    # as a reconnect of an existing subscriber.
    new_writer_is_reconnect: bool
    # A subscriber keeps what a publisher sent between the subscriber's
    # constructor and its first receive, also once that publisher has gone:
    # the NATS client queues it; a shared-memory reader finds a writer only
    # inside a receive, and a writer that has removed its name is not found.
    keeps_blocks_before_first_receive: bool

    def carries(self, capability: frozenset[str]) -> bool:
        return capability <= self.roles


TRANSPORTS = {
    "nats": Kind("nats", PUBSUB | WORK_QUEUE | REQUEST_REPLY, fragments=True,
                 connected_without_writer=True, new_writer_is_reconnect=False,
                 keeps_blocks_before_first_receive=True),
    "shm": Kind("shm", PUBSUB, fragments=False,
                connected_without_writer=False, new_writer_is_reconnect=True,
                keeps_blocks_before_first_receive=False),
}


def having(capability: frozenset[str] | str) -> list[Any]:
    """Parameters of `transport` for the transports that carry a set of
    roles, or whose named property is true."""
    return [pytest.param(name, id=name) for name, kind in TRANSPORTS.items() if _has(kind, capability)]


def _has(kind: Kind, capability: frozenset[str] | str) -> bool:
    return kind.carries(capability) if isinstance(capability, frozenset) else bool(getattr(kind, capability))


@dataclass
class Transport:
    """One transport for one test: endpoints of unique names, and the
    shared-memory objects of those names removed afterwards (a writer that
    was killed leaves its object behind)."""

    kind: Kind
    server: Any = None  # the NatsServer of a nats transport
    _shm_names: list[str] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.kind.scheme

    def endpoint(self, name: str) -> str:
        if self.kind.scheme == "nats":
            return self.server.endpoint(name)
        # /dev/shm is shared by every test run on the host: the pid keeps
        # concurrent runs apart.
        unique = f"p{os.getpid()}-{name}"
        self._shm_names.append(unique)
        return f"shm://{unique}"

    def cleanup(self) -> None:
        for name in self._shm_names:
            for path in glob.glob(f"/dev/shm/vantrel.{glob.escape(name)}.*"):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass


class Transports:
    """Transport objects by scheme for one test; a NATS server is started
    (once per session) only when a test asks for nats."""

    def __init__(self, request: pytest.FixtureRequest):
        self._request = request
        self._made: dict[str, Transport] = {}

    def get(self, name: str) -> Transport:
        if name not in self._made:
            server = self._request.getfixturevalue("nats_server") if name == "nats" else None
            if name == "shm":  # read by writers, also those of child processes
                self._request.getfixturevalue("monkeypatch").setenv("VANTREL_SHM_BYTES", SHM_TEST_BYTES)
            self._made[name] = Transport(TRANSPORTS[name], server)
        return self._made[name]

    def cleanup(self) -> None:
        for t in self._made.values():
            t.cleanup()


class FrameWriter:
    """Another producer: frames with headers of its own choosing (sequence
    numbers, types the Python roles cannot send), published through the
    library's frame forwarding on a handle of the process's one library."""

    def __init__(self, endpoint: str, telemetry: bool = False):
        import vantrel.wfm.wfm_sink as module

        self.lib = dplib.load(module.__file__)
        self.ctx = (self.lib.dp_pub_create_tlm(endpoint.encode()) if telemetry
                    else self.lib.dp_pub_create(endpoint.encode(), dplib.DP_SAMPLE_CI16))
        if not self.ctx:
            raise RuntimeError(f"cannot create a publisher on {endpoint}: "
                               f"{self.lib.dp_last_create_error().decode()}")

    def send(self, code: int, kind: int, seq: int, timestamp_ns: int, sample_rate: float,
             center_freq: float, count: int, payload: bytes) -> None:
        header = dplib.pack_header(code, kind, 0, len(payload), seq, timestamp_ns, sample_rate,
                                   center_freq, count)
        status = self.lib.dp_pub_send_frame(self.ctx, header, payload or None, len(payload))
        assert status == dplib.DP_OK, f"dp_pub_send_frame: {status}"

    def send_eos(self) -> None:
        self.send(0, dplib.DP_KIND_EOS, 0, 0, 0.0, 0.0, 0, b"")

    def close(self) -> None:
        if self.ctx:
            self.lib.dp_stream_drain(self.ctx, 2000)
            self.lib.dp_pub_destroy(self.ctx)
            self.ctx = None

    def __enter__(self) -> "FrameWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
