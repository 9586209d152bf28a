// The record behind a striped handle (ctx->stripes) and its parts shared
// between the handle's thread, the sender threads and the client's
// callback threads. Private to stripes*.cpp.
#ifndef VANTREL_STREAM_NATS_STRIPE_SET_H
#define VANTREL_STREAM_NATS_STRIPE_SET_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include <nats/nats.h>

#include "core/handle.h"
#include "core/reorder_window.h"
#include "transport/nats/connection_state.h"
#include "transport/nats/nats_internal.h"
#include "transport/nats/stripes.h"

namespace dp_nats {

// Messages a sender holds: enough to keep its socket busy while the
// handle's thread prepares the next, few enough to bound the memory.
constexpr size_t kSenderQueueDepth = 4;

struct StripeMessage {
    char subject[kPublishSubjectSize];
    unsigned char *bytes;  // owned; grown when a message is larger
    size_t capacity;
    int32_t length;
};

// One publisher stripe: its connection and the thread that publishes on it.
// Every field below `lock` is guarded by it; the handle's thread writes the
// tail of the queue, the sender thread takes the head.
struct StripeSender {
    natsConnection *conn;  // set before the thread starts, then read only
    pthread_t thread;
    bool thread_started;   // handle's thread only
    pthread_mutex_t lock;
    pthread_cond_t changed;  // signalled on every change of the fields below
    StripeMessage queue[kSenderQueueDepth];
    size_t head;
    size_t count;        // messages queued, the one being published included
    bool stopping;       // set by the handle's thread: send what is queued, then end
    uint64_t failures;   // publishes that failed and are not yet reported
    natsStatus failure_status;  // the latest of them
    char failure_text[DP_LAST_ERROR_SIZE];
};

// The inbox of a striped subscriber: the client's delivery threads push,
// the handle's thread pops. Fields below `lock` are guarded by it.
struct StripeInbox {
    // One reference for the handle and one per subscription; the client
    // drops a subscription's reference when its delivery thread is done
    // (natsSubscription_SetOnCompleteCB), so the last one frees. acq_rel.
    std::atomic<int> refs;
    pthread_mutex_t lock;
    pthread_cond_t arrived;
    natsMsg **ring;  // owned, with the messages in it
    size_t capacity;
    size_t head;
    size_t count;
    uint64_t lost_no_memory;  // messages destroyed because the ring could not grow
};

}  // namespace dp_nats

// Named in core/handle.h, hence outside the namespace.
struct dp_stripe_set {
    int count;  // stripes, 1 to kStripesMax; fixed at create
    // Connection of each stripe; [0] is ctx->conn (the handle's own), the
    // others are owned here. Written at create, then read only.
    natsConnection *conns[dp_nats::kStripesMax];
    dp_conn_state *states[dp_nats::kStripesMax];  // [0] is ctx->conn_state; others owned
    // Publisher: handle's thread only, but for the senders' own fields.
    dp_nats::StripeSender *senders[dp_nats::kStripesMax];
    int current;         // stripe of the frame being sent
    bool current_whole;  // that frame goes as one message (not fragments)
    // Subscriber: subscriptions (created at create, destroyed at release),
    // the inbox and the window (handle's thread only).
    natsSubscription *subs[dp_nats::kStripeTokens + 1];
    int sub_count;
    dp_nats::StripeInbox *inbox;
    dp_reorder_window *window;
};

namespace dp_nats {

// A lock and a condition whose timed waits run on the monotonic clock, as
// every deadline here does (core/clock.h); and that clock's deadline.
void monotonic_lock_init(pthread_mutex_t *lock, pthread_cond_t *cond);
timespec monotonic_deadline(int64_t deadline_ns);

// Parts of stripes_create and stripes_release, one file each.
natsStatus senders_start(dp_ctx *ctx);
void senders_stop(dp_ctx *ctx);
natsStatus subscriptions_start(dp_ctx *ctx);
void subscriptions_stop(dp_ctx *ctx);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_NATS_STRIPE_SET_H
