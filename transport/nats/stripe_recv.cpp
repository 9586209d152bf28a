// The subscriber's stripes: asynchronous subscriptions on every stripe
// connection feed one inbox; the handle's receive joins fragments as any
// subscriber does and orders frames through the reorder window.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "core/clock.h"
#include "transport/nats/stripe_set.h"

namespace dp_nats {

namespace {

constexpr size_t kInboxInitialCapacity = 256;
// Long enough for a loaded server to answer, as for a single subscription.
constexpr int64_t kSubscribeFlushTimeoutMs = 2000;

void inbox_release(StripeInbox *inbox) {
    if (inbox == nullptr || inbox->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (size_t i = 0; i < inbox->count; ++i) {
        natsMsg_Destroy(inbox->ring[(inbox->head + i) % inbox->capacity]);
    }
    free(inbox->ring);
    pthread_cond_destroy(&inbox->arrived);
    pthread_mutex_destroy(&inbox->lock);
    delete inbox;
}

StripeInbox *inbox_create() {
    StripeInbox *inbox = new (std::nothrow) StripeInbox;
    if (inbox == nullptr) return nullptr;
    inbox->refs.store(1, std::memory_order_relaxed);
    inbox->ring = static_cast<natsMsg **>(calloc(kInboxInitialCapacity, sizeof(natsMsg *)));
    inbox->capacity = kInboxInitialCapacity;
    inbox->head = 0;
    inbox->count = 0;
    inbox->lost_no_memory = 0;
    monotonic_lock_init(&inbox->lock, &inbox->arrived);
    if (inbox->ring == nullptr) {
        inbox_release(inbox);
        return nullptr;
    }
    return inbox;
}

// Lock held. Twice the room, the messages kept in order; false when out of
// memory.
bool inbox_grow(StripeInbox *inbox) {
    const size_t capacity = inbox->capacity * 2;
    natsMsg **ring = static_cast<natsMsg **>(calloc(capacity, sizeof(natsMsg *)));
    if (ring == nullptr) return false;
    for (size_t i = 0; i < inbox->count; ++i) {
        ring[i] = inbox->ring[(inbox->head + i) % inbox->capacity];
    }
    free(inbox->ring);
    inbox->ring = ring;
    inbox->capacity = capacity;
    inbox->head = 0;
    return true;
}

// The client's delivery thread of one subscription.
void on_stripe_message(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
    StripeInbox *inbox = static_cast<StripeInbox *>(closure);
    pthread_mutex_lock(&inbox->lock);
    if (inbox->count == inbox->capacity && !inbox_grow(inbox)) {
        // Counted with the drops: the stream shows the gap.
        ++inbox->lost_no_memory;
        pthread_mutex_unlock(&inbox->lock);
        natsMsg_Destroy(msg);
        return;
    }
    inbox->ring[(inbox->head + inbox->count) % inbox->capacity] = msg;
    ++inbox->count;
    pthread_cond_signal(&inbox->arrived);
    pthread_mutex_unlock(&inbox->lock);
}

// The client is done with a subscription: no callback of it runs any more.
void on_subscription_complete(void *closure) {
    inbox_release(static_cast<StripeInbox *>(closure));
}

natsStatus subscribe_one(dp_stripe_set *set, natsConnection *conn, const char *subject) {
    natsSubscription *sub = nullptr;
    natsStatus status = natsConnection_Subscribe(&sub, conn, subject, on_stripe_message, set->inbox);
    if (status != NATS_OK) return status;
    set->subs[set->sub_count++] = sub;
    set->inbox->refs.fetch_add(1, std::memory_order_relaxed);
    status = natsSubscription_SetOnCompleteCB(sub, on_subscription_complete, set->inbox);
    if (status != NATS_OK) {
        // Without the callback the client would never drop the reference.
        set->inbox->refs.fetch_sub(1, std::memory_order_relaxed);
        return status;
    }
    // Never drop on our own, as a single subscription does not.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    return NATS_OK;
}

}  // namespace

natsStatus subscriptions_start(dp_ctx *ctx) {
    dp_stripe_set *set = ctx->stripes;
    set->inbox = inbox_create();
    if (set->inbox == nullptr) return NATS_NO_MEMORY;
    char subject[kSubSubjectSize];
    // Unstriped publishers (and every end of stream) on the first connection.
    snprintf(subject, sizeof subject, "iq.%s.*", ctx->name);
    natsStatus status = subscribe_one(set, set->conns[0], subject);
    for (int token = 0; status == NATS_OK && token < kStripeTokens; ++token) {
        snprintf(subject, sizeof subject, "iq.%s.~%d.>", ctx->name, token);
        status = subscribe_one(set, set->conns[token % set->count], subject);
    }
    if (status != NATS_OK) return status;
    // One round trip per connection: the server has every subscription
    // before create returns. A failed flush is no failed create.
    for (int stripe = 0; stripe < set->count; ++stripe) {
        natsConnection_FlushTimeout(set->conns[stripe], kSubscribeFlushTimeoutMs);
    }
    return NATS_OK;
}

void subscriptions_stop(dp_ctx *ctx) {
    dp_stripe_set *set = ctx->stripes;
    // The connections are closed by now, so no delivery runs on; each
    // subscription's completion drops its reference to the inbox.
    for (int i = 0; i < set->sub_count; ++i) natsSubscription_Destroy(set->subs[i]);
    set->sub_count = 0;
    inbox_release(set->inbox);
    set->inbox = nullptr;
    dp_reorder_window_destroy(set->window);
    set->window = nullptr;
}

natsStatus stripes_inbox_wait(dp_ctx *ctx, int64_t wait_ms, natsMsg **msg) {
    StripeInbox *inbox = ctx->stripes->inbox;
    const timespec at = monotonic_deadline(dp_monotonic_now_ns() + wait_ms * kNanosPerMilli);
    pthread_mutex_lock(&inbox->lock);
    while (inbox->count == 0) {
        if (pthread_cond_timedwait(&inbox->arrived, &inbox->lock, &at) != 0 &&
            inbox->count == 0) {
            pthread_mutex_unlock(&inbox->lock);
            return NATS_TIMEOUT;
        }
    }
    *msg = inbox->ring[inbox->head];
    inbox->head = (inbox->head + 1) % inbox->capacity;
    --inbox->count;
    pthread_mutex_unlock(&inbox->lock);
    return NATS_OK;
}

dp_status stripes_recv(dp_ctx *ctx, dp_msg **out, dp_frame_header *hdr, int64_t deadline_ns) {
    dp_reorder_window *window = ctx->stripes->window;
    for (;;) {
        dp_reorder_entry entry;
        const int64_t now_ns = dp_monotonic_now_ns();
        if (dp_reorder_window_take(window, now_ns, &entry)) {
            *out = entry.msg;
            if (hdr != nullptr) *hdr = entry.header;
            return entry.status;
        }
        if (now_ns >= deadline_ns) {
            *out = nullptr;
            return DP_OK;
        }
        // Wake for the window's next give-up as well as for the caller's end.
        const int64_t due_ns = dp_reorder_window_due_ns(window);
        dp_msg *msg = nullptr;
        dp_frame_header header;
        const dp_status status =
            recv_frame_until(ctx, &msg, &header, due_ns < deadline_ns ? due_ns : deadline_ns);
        if (status == DP_OK && msg == nullptr) continue;
        if (status != DP_OK && status != DP_EOS) return status;
        // Telemetry travels beside the samples with sequence numbers of its
        // own: handed out as it comes.
        if (status == DP_OK && header.kind == DP_KIND_TLM) {
            *out = msg;
            if (hdr != nullptr) *hdr = header;
            return DP_OK;
        }
        entry.msg = msg;
        entry.header = header;
        entry.status = status;
        entry.arrived_ns = dp_monotonic_now_ns();
        dp_reorder_window_put(window, &entry);
    }
}

}  // namespace dp_nats
