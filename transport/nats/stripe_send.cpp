// The publisher's stripes: one sender thread per connection, so that the
// client's socket writes (which it does on the publishing thread for large
// messages) run side by side instead of one after the other.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/clock.h"
#include "transport/nats/stripe_set.h"

namespace dp_nats {

namespace {

// How long a destroy lets a sender finish what it holds.
constexpr int64_t kStopBudgetMs = 2000;

void *sender_main(void *arg) {
    StripeSender *sender = static_cast<StripeSender *>(arg);
    pthread_mutex_lock(&sender->lock);
    for (;;) {
        while (sender->count == 0 && !sender->stopping) {
            pthread_cond_wait(&sender->changed, &sender->lock);
        }
        if (sender->count == 0) break;  // stopping with nothing left
        StripeMessage &message = sender->queue[sender->head];
        // The head stays queued (counted) while it is published, so the
        // handle's thread does not reuse its buffer.
        pthread_mutex_unlock(&sender->lock);
        const natsStatus status =
            natsConnection_Publish(sender->conn, message.subject, message.bytes, message.length);
        char text[DP_LAST_ERROR_SIZE] = "";
        if (status != NATS_OK) {
            dp_ctx scratch;
            memset(&scratch, 0, sizeof scratch);
            record_client_error(&scratch, status);  // the client's detail is per thread
            memcpy(text, scratch.last_error, sizeof text);
        }
        pthread_mutex_lock(&sender->lock);
        if (status != NATS_OK) {
            ++sender->failures;
            sender->failure_status = status;
            memcpy(sender->failure_text, text, sizeof text);
        }
        sender->head = (sender->head + 1) % kSenderQueueDepth;
        --sender->count;
        pthread_cond_broadcast(&sender->changed);
    }
    pthread_mutex_unlock(&sender->lock);
    return nullptr;
}

void free_sender(StripeSender *sender) {
    for (StripeMessage &message : sender->queue) free(message.bytes);
    pthread_cond_destroy(&sender->changed);
    pthread_mutex_destroy(&sender->lock);
    free(sender);
}

StripeSender *new_sender(natsConnection *conn) {
    StripeSender *sender = static_cast<StripeSender *>(calloc(1, sizeof(StripeSender)));
    if (sender == nullptr) return nullptr;
    sender->conn = conn;
    monotonic_lock_init(&sender->lock, &sender->changed);
    if (pthread_create(&sender->thread, nullptr, sender_main, sender) != 0) {
        free_sender(sender);
        return nullptr;
    }
    sender->thread_started = true;
    return sender;
}

// Wait (lock held) until the sender holds nothing; false at deadline_ns.
bool wait_until_idle(StripeSender *sender, int64_t deadline_ns) {
    const timespec at = monotonic_deadline(deadline_ns);
    while (sender->count > 0) {
        if (pthread_cond_timedwait(&sender->changed, &sender->lock, &at) != 0 &&
            dp_monotonic_now_ns() >= deadline_ns) {
            return sender->count == 0;
        }
    }
    return true;
}

// One unreported failure of the sender (lock held), into the handle's
// last-error text; DP_OK when there is none.
dp_status take_failure(dp_ctx *ctx, StripeSender *sender) {
    if (sender->failures == 0) return DP_OK;
    --sender->failures;
    memcpy(ctx->last_error, sender->failure_text, sizeof ctx->last_error);
    const dp_status mapped = map_client_status(sender->failure_status, ClientOp::kPublish);
    return mapped != DP_OK ? mapped : DP_ERR_SEND;
}

}  // namespace

void monotonic_lock_init(pthread_mutex_t *lock, pthread_cond_t *cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(lock, nullptr);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

timespec monotonic_deadline(int64_t deadline_ns) {
    timespec at;
    at.tv_sec = static_cast<time_t>(deadline_ns / kNanosPerSecond);
    at.tv_nsec = static_cast<long>(deadline_ns % kNanosPerSecond);
    return at;
}

natsStatus senders_start(dp_ctx *ctx) {
    dp_stripe_set *set = ctx->stripes;
    for (int stripe = 0; stripe < set->count; ++stripe) {
        set->senders[stripe] = new_sender(set->conns[stripe]);
        if (set->senders[stripe] == nullptr) return NATS_NO_MEMORY;
    }
    return NATS_OK;
}

void senders_stop(dp_ctx *ctx) {
    dp_stripe_set *set = ctx->stripes;
    const int64_t deadline_ns = dp_monotonic_now_ns() + kStopBudgetMs * kNanosPerMilli;
    for (int stripe = 0; stripe < set->count; ++stripe) {
        StripeSender *sender = set->senders[stripe];
        if (sender == nullptr) continue;
        pthread_mutex_lock(&sender->lock);
        // What a sender could not hand over in time is dropped with the
        // connection, as a single connection's unsent buffer would be.
        if (!wait_until_idle(sender, deadline_ns)) {
            sender->count = sender->count > 0 ? 1 : 0;  // keep only the one in progress
        }
        sender->stopping = true;
        pthread_cond_broadcast(&sender->changed);
        pthread_mutex_unlock(&sender->lock);
    }
    for (int stripe = 0; stripe < set->count; ++stripe) {
        StripeSender *sender = set->senders[stripe];
        if (sender == nullptr) continue;
        if (sender->thread_started) pthread_join(sender->thread, nullptr);
        free_sender(sender);
        set->senders[stripe] = nullptr;
    }
}

void stripes_select(dp_ctx *ctx, const dp_frame_header *hdr, bool whole) {
    dp_stripe_set *set = ctx->stripes;
    set->current = static_cast<int>(hdr->seq % static_cast<uint64_t>(set->count));
    set->current_whole = whole;
}

dp_status stripes_publish(dp_ctx *ctx, const char *suffix, const void *data, int32_t len) {
    dp_stripe_set *set = ctx->stripes;
    // The end of stream travels unstriped, where every subscriber hears it.
    const bool end_of_stream = strcmp(suffix, "EOS") == 0;
    StripeSender *sender = set->senders[end_of_stream ? 0 : set->current];
    // A closed (drained) connection takes nothing: said now, not by a later send.
    if (natsConnection_IsClosed(sender->conn)) return DP_ERR_CLOSED;
    pthread_mutex_lock(&sender->lock);
    while (sender->count == kSenderQueueDepth) pthread_cond_wait(&sender->changed, &sender->lock);
    StripeMessage &message = sender->queue[(sender->head + sender->count) % kSenderQueueDepth];
    const size_t length = static_cast<size_t>(len);
    if (set->current_whole && data == ctx->send_buf) {
        // A whole frame in the handle's buffer: the buffer goes to the
        // sender and the slot's comes back, no copy. (Fragments share one
        // buffer for the whole block, so they are copied.)
        unsigned char *spare = message.bytes;
        const size_t spare_capacity = message.capacity;
        message.bytes = ctx->send_buf;
        message.capacity = ctx->send_buf_size;
        ctx->send_buf = spare;
        ctx->send_buf_size = spare != nullptr ? spare_capacity : 0;
    } else if (message.capacity < length) {
        unsigned char *grown = static_cast<unsigned char *>(realloc(message.bytes, length));
        if (grown == nullptr) {
            pthread_mutex_unlock(&sender->lock);
            return DP_ERR_NOMEM;
        }
        message.bytes = grown;
        message.capacity = length;
    }
    if (data != message.bytes && length > 0) memcpy(message.bytes, data, length);
    message.length = len;
    if (end_of_stream) {
        snprintf(message.subject, sizeof message.subject, "iq.%s.EOS", ctx->name);
    } else {
        snprintf(message.subject, sizeof message.subject, "iq.%s.~%d.%s", ctx->name, set->current,
                 suffix);
    }
    ++sender->count;
    pthread_cond_broadcast(&sender->changed);
    const dp_status earlier = take_failure(ctx, sender);
    pthread_mutex_unlock(&sender->lock);
    return earlier;
}

dp_status stripes_flush(dp_ctx *ctx, int budget_ms) {
    dp_stripe_set *set = ctx->stripes;
    const int64_t deadline_ns = dp_monotonic_now_ns() + int64_t{budget_ms} * kNanosPerMilli;
    dp_status result = DP_OK;
    for (int stripe = 0; stripe < set->count; ++stripe) {
        StripeSender *sender = set->senders[stripe];
        if (sender == nullptr) continue;  // a subscriber's stripe
        pthread_mutex_lock(&sender->lock);
        const bool idle = wait_until_idle(sender, deadline_ns);
        const dp_status failed = take_failure(ctx, sender);
        pthread_mutex_unlock(&sender->lock);
        if (result == DP_OK && failed != DP_OK) result = failed;
        if (!idle) return result != DP_OK ? result : DP_ERR_TIMEOUT;
    }
    for (int stripe = 0; stripe < set->count; ++stripe) {
        const int64_t left_ms = (deadline_ns - dp_monotonic_now_ns()) / kNanosPerMilli;
        if (left_ms <= 0) return result != DP_OK ? result : DP_ERR_TIMEOUT;
        const dp_status flushed = map_client_status(
            natsConnection_FlushTimeout(set->conns[stripe], left_ms), ClientOp::kFlush);
        if (result == DP_OK && flushed != DP_OK) result = flushed;
    }
    return result;
}

dp_status stripes_drain(dp_ctx *ctx, int budget_ms) {
    dp_stripe_set *set = ctx->stripes;
    const int64_t started_ns = dp_monotonic_now_ns();
    const int64_t deadline_ns = started_ns + int64_t{budget_ms} * kNanosPerMilli;
    // Senders first hand over what they hold, then every connection drains.
    for (int stripe = 0; stripe < set->count && set->senders[stripe] != nullptr; ++stripe) {
        StripeSender *sender = set->senders[stripe];
        pthread_mutex_lock(&sender->lock);
        wait_until_idle(sender, deadline_ns);
        pthread_mutex_unlock(&sender->lock);
    }
    for (int stripe = 0; stripe < set->count; ++stripe) {
        const natsStatus status = natsConnection_Drain(set->conns[stripe]);
        if (status != NATS_OK) return map_client_status(status, ClientOp::kControl);
    }
    constexpr int kPollMs = 20;
    for (;;) {
        bool closed = true;
        for (int stripe = 0; stripe < set->count; ++stripe) {
            closed = closed && natsConnection_IsClosed(set->conns[stripe]);
        }
        if (closed) return DP_OK;
        if (dp_monotonic_now_ns() >= deadline_ns) return DP_ERR_TIMEOUT;
        nats_Sleep(kPollMs);
    }
}

}  // namespace dp_nats
