// The NATS transport behind the seam: the exported nats_* functions, which
// keep their own behaviour and stay callable directly.
#include "transport/transport.h"

extern "C" {

const dp_transport_ops dp_nats_transport = {
    "nats://",
    nats_send_signal,
    nats_send_raw,
    nats_recv_signal,
    nats_recv_raw,
    nats_flush,
    nats_drain,
    nats_delete_stream,
    nats_ctx_destroy,
    nullptr,
    nullptr,
    nullptr,
};

}  // extern "C"
