"""Waveform streaming: StreamSink publishes complex sample blocks to a stream endpoint.

StreamSink(endpoint, sample_type='cf32')

Publishes complex-float blocks on one stream, converted to the wire sample
type chosen here (cf32, cf64, ci32, ci16, ci8), through one publisher of
that type: endpoint is nats://HOST:PORT/NAME, tls://, a server list or
shm://NAME, options after the name included. Every send is one block with
the next sequence number, the clock's timestamp, fs and fc in its header.

Conversion of each component x (I and Q alike) of the complex64 input:
  cf32   as given, bit for bit (an aligned C-contiguous array is not copied)
  cf64   widened to float64, exactly
  ci16, ci8, ci32  x times 2^15, 2^7 or 2^31, rounded half away from zero and
         clipped to the type's range: -1.0 is the lowest integer, +1.0 and
         above give the highest; NaN gives the lowest (ci16, ci8) or 0 (ci32)
peak_dbfs is the largest |I| or |Q| an integer conversion saw since open,
in dB (-inf before, and always for cf32 and cf64); clipped is True once
that peak is above 1.0; clip_fraction is the components clipped while
track_clipping() was on over all components converted since open.

Fragments: over NATS a block larger than the server's max_payload (1 MiB
by default) travels as fragments of whole samples, which a vantrel
subscriber joins into one block again. shm:// has no fragments: a block up
to a quarter of the ring (VANTREL_SHM_BYTES, header included) travels
whole, and a larger send returns -7 (DP_ERR_TOO_LARGE).

Errors: the constructor raises ValueError for an unknown sample_type or an
endpoint holding a NUL, TypeError for arguments that are not text, and
RuntimeError('wfm_stream_sink_open failed') for an endpoint or name the
library refuses, a server it cannot reach, and the scalar types f32 ... i8
(vantrel.Publisher raises StreamError with the library's reason instead).
send() raises ValueError for a rate that is not finite, above 0 and at most
1e12 Hz or a centre frequency that is not finite, TypeError for an array
NumPy cannot cast safely to complex64 (complex128, float64), sending
nothing; otherwise it returns the library's status: 0 sent, -4 an empty
block, -2 the server is away and the reconnect buffer is full (the block is
lost; the next send tries again), -7 too large, -9 after drain(), -1 no
memory for the conversion. send_eos() and drain() raise OSError with the
status. After close() every call but close() raises
RuntimeError('StreamSink is closed'). While a send runs in another thread,
every call but the properties raises RuntimeError('StreamSink is busy').
"""

from .wfm_sink import StreamSink

__all__ = ["StreamSink"]
