// Connection state a handle can read without the client's connection lock,
// which the client holds while it tries a server during a reconnect (up to
// its connect timeout). The client's callbacks keep it up to date.
// Internal: not installed.
#ifndef VANTREL_STREAM_CONNECTION_STATE_H
#define VANTREL_STREAM_CONNECTION_STATE_H

#include <nats/nats.h>

#include <atomic>
#include <cstdint>

// Owned jointly by the handle and the client's callbacks: the client calls
// its closed callback last, after the handle may already be gone, so each
// side drops one reference and the last one frees.
struct dp_conn_state {
    // Written by the client's callback thread, read by the handle's thread.
    // Relaxed: each is a value of its own that publishes no other memory.
    std::atomic<int> connected;
    std::atomic<uint64_t> reconnects;
    // acq_rel on release, so that the freeing side sees every earlier write.
    std::atomic<int> refs;
};

namespace dp_nats {

// A state reading "connected", with two references (handle and client).
dp_conn_state *conn_state_create();
// Point the client's disconnected, reconnected and closed callbacks at state.
natsStatus conn_state_attach(natsOptions *options, dp_conn_state *state);
void conn_state_release(dp_conn_state *state);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_CONNECTION_STATE_H
