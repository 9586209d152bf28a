"""Waveform streaming: StreamSink publishes complex sample blocks to a stream endpoint."""

from .wfm_sink import StreamSink

__all__ = ["StreamSink"]
