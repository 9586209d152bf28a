"""vantrel: a streaming data plane for radio IQ samples over NATS.

Roles (all in this package, over the one shared data-plane library)::

    Publisher(endpoint, sample_type)      Subscriber(endpoint, timeout_ms=None)
    Push(endpoint, sample_type)           Pull(endpoint, timeout_ms=None)
    Requester(endpoint, sample_type)      Replier(endpoint, sample_type)

Received frames are ``Block`` objects whose ``samples`` are read-only NumPy
views of the received message (no copy). Failures raise ``StreamError``
(``StreamTimeout``, ``StreamInterrupted``, ``StreamNoResponders``).

Subpackages:
    vantrel.wfm        -- StreamSink, which publishes NumPy sample blocks.
    vantrel.interrupt  -- the process-wide interrupt flag of the package.
"""

from __future__ import annotations

from importlib import metadata as _metadata
from typing import Any

# The role names come from the extension on first use, so that importing the
# package (or vantrel.interrupt, vantrel.wfm) loads no shared object by itself.
_ROLE_NAMES = frozenset({
    "TLM_DTYPE",
    "Block",
    "Publisher",
    "Pull",
    "Push",
    "Replier",
    "Requester",
    "StreamError",
    "StreamInterrupted",
    "StreamNoResponders",
    "StreamTimeout",
    "Subscriber",
    "library_version",
    "redact_endpoint",
})

try:
    __version__ = _metadata.version("vantrel")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = sorted(_ROLE_NAMES)


def __getattr__(name: str) -> Any:
    if name in _ROLE_NAMES:
        from . import _roles
        value = getattr(_roles, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'vantrel' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | _ROLE_NAMES)
