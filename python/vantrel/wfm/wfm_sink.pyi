from types import TracebackType
from typing import Any, Literal

from numpy.typing import ArrayLike

# The wire types a sink opens; the scalar names ("f32" ... "i8") are known to
# the module but refused by the open.
SampleType = Literal["cf32", "cf64", "ci32", "ci16", "ci8"]

class StreamSink:
    """StreamSink — handle over `wfm_stream_sink`."""

    def __init__(self, endpoint: str, sample_type: SampleType = "cf32") -> None: ...
    def send(self, iq: ArrayLike, fs: float, fc: float) -> int:
        """Convert a cf32 block to the wire type and publish it."""
    def send_eos(self, *args: Any) -> None:
        """Tell subscribers this stream has ended."""
    def drain(self, timeout_ms: int = 0) -> None:
        """Let everything already sent reach the server, then stop."""
    def track_clipping(self, on: int = 1) -> None:
        """Enable the per-component clip counter (off by default); the peak is always on."""
    def close(self) -> None:
        """Release the handle and free resources."""
    def __enter__(self) -> "StreamSink": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    @property
    def clip_fraction(self) -> float: ...
    @property
    def peak_dbfs(self) -> float: ...
    @property
    def clipped(self) -> bool: ...
