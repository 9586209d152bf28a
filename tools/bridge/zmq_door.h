// The ZeroMQ door of vantrel-bridge: GNU Radio's gr-zeromq blocks on one
// side (zmq+tcp://, zmq+ipc://), a vantrel stream on the other.
#pragma once

namespace vantrel_bridge {

// True for an endpoint this door takes.
bool is_zmq_endpoint(const char *endpoint);

// Runs the bridge with a ZeroMQ end: returns the exit status. `once` stops
// a bridge to ZeroMQ after the first end of stream.
int zmq_bridge(const char *src, const char *dst, bool once, bool quiet);

}  // namespace vantrel_bridge
