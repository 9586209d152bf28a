"""What the producing commands (gen, play, bridge) share: a reconnect buffer
sized from their blocks, and sends that go on through an outage of the
server.

A producer at a radio must not stop because its server restarted. While the
connection is down the library keeps up to the reconnect buffer of frames
and sends them once it is back; past that, a send fails with the library's
send error and its block is lost. Those sends are counted (the handle's
``failed``), reported once when they start and once when sending works
again, and the command goes on. Any other failure still ends it."""

from __future__ import annotations

import os
from typing import Any, Callable

from . import common

RECONNECT_BUFFER_VARIABLE = "VANTREL_RECONNECT_BUFFER_BYTES"
# Blocks the client keeps while the server is away: a short outage loses
# nothing, a long one fails sends (counted) instead of queueing stale data.
RECONNECT_BLOCKS = 4
MIN_RECONNECT_BUFFER_BYTES = 64 * 1024
FRAME_HEADER_BYTES = 64
_DP_ERR_SEND = -2


def reconnect_buffer_bytes(block_bytes: int) -> int:
    return max(MIN_RECONNECT_BUFFER_BYTES, RECONNECT_BLOCKS * (block_bytes + FRAME_HEADER_BYTES))


def size_reconnect_buffer(endpoint: str, block_bytes: int) -> None:
    """Give the handles made next a reconnect buffer of a few blocks, unless
    the user chose a size (the variable, or ?reconnect_buffer= in the
    endpoint). Only nats:// and tls:// endpoints have one."""
    if not endpoint.startswith(("nats://", "tls://")):
        return
    if os.environ.get(RECONNECT_BUFFER_VARIABLE):
        return
    _, _, options = endpoint.partition("?")
    if "reconnect_buffer=" in options:
        return
    size = min(reconnect_buffer_bytes(block_bytes), 2**31 - 1)
    os.environ[RECONNECT_BUFFER_VARIABLE] = str(size)


class Sends:
    """Sends through one publisher that survive outages: a send the library
    refuses with its send error is counted as lost and skipped."""

    def __init__(self, api: Any, pub: Any, prog: str):
        self.api = api
        self.pub = pub
        self.prog = prog
        self.attempted = 0
        self.lost = 0
        self._lost_in_outage = 0

    def send(self, call: Callable[..., None], *args: Any) -> bool:
        """True when the block went to the library; False when it is lost."""
        self.attempted += 1
        try:
            call(*args)
        except self.api.StreamError as error:
            if getattr(error, "status", None) != _DP_ERR_SEND:
                raise
            if not self._lost_in_outage:
                common.say(self.prog, f"sends fail, blocks are lost until the server is back: {error}")
            self.lost += 1
            self._lost_in_outage += 1
            return False
        if self._lost_in_outage:
            common.say(self.prog, f"sending again; {common.counted(self._lost_in_outage, 'block')} lost meanwhile")
            self._lost_in_outage = 0
        return True

    def send_eos(self) -> None:
        """The end of stream, which an outage may cost too: said, not fatal."""
        try:
            self.pub.send_eos()
        except self.api.StreamError as error:
            if getattr(error, "status", None) != _DP_ERR_SEND:
                raise
            common.say(self.prog, f"the end of stream is lost: {error}")

    def summary(self) -> str:
        return f"{self.lost} of {self.attempted} blocks lost (their sends failed)"
