// The NATS transport behind the seam: the exported nats_* functions, which
// keep their own behaviour and stay callable directly, and the operations
// only the role API reaches.
#include "transport/nats/nats_internal.h"
#include "transport/transport.h"

extern "C" {

const dp_transport_ops dp_nats_transport = {
    "nats://",
    nats_ctx_create,
    nats_send_signal,
    nats_send_raw,
    nats_recv_signal,
    dp_nats::recv_frame_slice,
    nats_recv_raw,
    nats_set_recv_timeout,
    nats_flush,
    nats_drain,
    nats_delete_stream,
    dp_nats::release_handle,
    dp_nats::connection_up,
    dp_nats::reconnect_count,
    dp_nats::dropped_count,
    dp_nats::set_pending_limits,
    dp_nats::push_set_window,
    dp_nats::push_flush,
    dp_nats::push_failed,
    dp_nats::pull_set_batch,
    dp_nats::stripe_stats,
};

}  // extern "C"
