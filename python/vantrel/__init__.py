"""vantrel: a streaming data plane for radio IQ samples over NATS.

Roles (all in this package, over the one shared data-plane library)::

    Publisher(endpoint, sample_type)      Subscriber(endpoint, timeout_ms=None)
    Push(endpoint, sample_type)           Pull(endpoint, timeout_ms=None)
    Requester(endpoint, sample_type)      Replier(endpoint, sample_type)

Received frames are ``Block`` objects whose ``samples`` are read-only NumPy
views of the received message (no copy). Failures raise ``StreamError``
(``StreamTimeout``, ``StreamInterrupted``).

Subpackages:
    vantrel.wfm        -- StreamSink, which publishes NumPy sample blocks.
    vantrel.interrupt  -- the process-wide interrupt flag of the package.
"""

from importlib import metadata as _metadata

from ._roles import (
    TLM_DTYPE,
    Block,
    Publisher,
    Pull,
    Push,
    Replier,
    Requester,
    StreamError,
    StreamInterrupted,
    StreamTimeout,
    Subscriber,
    library_version,
)

try:
    __version__ = _metadata.version("vantrel")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = [
    "TLM_DTYPE",
    "Block",
    "Publisher",
    "Pull",
    "Push",
    "Replier",
    "Requester",
    "StreamError",
    "StreamInterrupted",
    "StreamTimeout",
    "Subscriber",
    "library_version",
]
