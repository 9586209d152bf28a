// Pipelined push: work items handed to the client's asynchronous JetStream
// publish, with at most max_pending acknowledgements outstanding, and every
// failure kept until a send or a flush has reported it.
//
// Two threads meet here: the handle's own thread (sends, flush, drain,
// destroy) and the client's delivery thread of the JetStream context's reply
// subscription, which runs on_acknowledgement once per item acknowledged
// positively or negatively (an item silent for 5000 ms is expired by the
// handle's thread, see expire_overdue). Everything they share sits in
// dp_push_window under one mutex: the counters, flags and texts change
// together (a waiter must see a failure's text with its count), and the
// handle's thread sleeps until they change, which a condition variable needs a
// mutex for anyway. The client never holds its own lock while it calls the
// handler, and the handle's thread never holds the window's lock while it
// calls the client, so the two locks never nest.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "transport/nats/nats_internal.h"

namespace dp_nats {
struct PendingItem {
    uint64_t seq;      // the frame's sequence number, which names the item
    int64_t sent_ns;   // monotonic time of its send
    bool settled;
};
}  // namespace dp_nats

struct dp_push_window {
    // Written by the handle's thread before its first send, read only by it
    // afterwards: the client's thread never looks at it.
    uint32_t max_pending = 1;
    // Handle's thread only: set once the client has had an item, which is
    // when the client makes its pending list (asking for it before crashes
    // nats.c 3.4).
    bool published = false;

    std::mutex lock;
    // Notified (under the lock) whenever outstanding drops or a failure lands.
    std::condition_variable settled;
    // Guarded by lock from here on.
    // Items handed to the client in sending order, oldest first; an entry
    // acknowledged out of order is marked and dropped once it reaches the front.
    std::deque<dp_nats::PendingItem> pending;
    uint64_t outstanding = 0;        // entries of `pending` not yet settled
    // Items given up on after the acknowledgement wait whose copy the client
    // may still hold (its pending list is emptied when nothing is outstanding).
    uint64_t expired_in_client = 0;
    uint64_t failed = 0;             // settled without being stored
    bool failed_since_flush = false;
    bool unreported = false;         // a failure no send has returned yet
    char first_failure[DP_LAST_ERROR_SIZE] = "";     // first since the last flush
    char first_unreported[DP_LAST_ERROR_SIZE] = "";  // first not yet returned by a send
};

namespace dp_nats {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kWindowWaitMs = 2000;           // longest a send waits for room
constexpr int64_t kAcknowledgementWaitMs = 5000;  // an item not acknowledged by then failed
constexpr int64_t kDefaultFlushMs = 2000;
constexpr int64_t kDestroyWaitMs = 5000;
// After the pending list is taken back, only a handler already running can
// still be inside the window; it takes microseconds.
constexpr int64_t kHandlerQuiesceMs = 2000;
constexpr uint64_t kNoSeq = UINT64_MAX;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void describe_failure(natsStatus status, const char *detail, char *out, size_t size) {
    const char *status_text = natsStatus_GetText(status);
    if (status_text == nullptr) status_text = "";
    const bool has_detail = detail != nullptr && detail[0] != '\0' && strcmp(detail, status_text) != 0;
    snprintf(out, size, "%s%s%s", status_text, has_detail ? " -- " : "", has_detail ? detail : "");
}

// With the lock held: one item did not make it into the stream.
void record_failure(dp_push_window *window, natsStatus status, const char *detail) {
    ++window->failed;
    if (!window->failed_since_flush) {
        describe_failure(status, detail, window->first_failure, sizeof window->first_failure);
        window->failed_since_flush = true;
    }
    if (!window->unreported) {
        describe_failure(status, detail, window->first_unreported, sizeof window->first_unreported);
        window->unreported = true;
    }
}

// With the lock held: drop settled entries from the front.
void trim_settled(dp_push_window *window) {
    while (!window->pending.empty() && window->pending.front().settled) window->pending.pop_front();
}

// With the lock held: give up on items unacknowledged for the whole wait.
// Expiry is kept here rather than left to the client's per-message MaxWait,
// whose timer bookkeeping costs every asynchronous publish about a tenth of
// its throughput. A late acknowledgement of an expired item finds no entry
// and changes nothing.
void expire_overdue(dp_push_window *window, int64_t now) {
    bool expired = false;
    while (!window->pending.empty()) {
        const PendingItem &oldest = window->pending.front();
        if (!oldest.settled) {
            if (now - oldest.sent_ns < kAcknowledgementWaitMs * kNanosPerMilli) break;
            record_failure(window, NATS_TIMEOUT, "no acknowledgement within 5000 ms");
            --window->outstanding;
            ++window->expired_in_client;
            expired = true;
        }
        window->pending.pop_front();
    }
    if (expired) window->settled.notify_all();
}

// With the lock held: wait until ready() or the deadline, waking when the
// oldest item's acknowledgement wait runs out so that it can be expired.
template <typename Ready>
bool wait_settled(dp_push_window *window, std::unique_lock<std::mutex> &guard,
                  Clock::time_point deadline, Ready ready) {
    for (;;) {
        expire_overdue(window, now_ns());
        if (ready()) return true;
        Clock::time_point wake = deadline;
        if (!window->pending.empty()) {
            const Clock::time_point expiry =
                Clock::time_point(std::chrono::nanoseconds(window->pending.front().sent_ns)) +
                std::chrono::milliseconds(kAcknowledgementWaitMs);
            if (expiry < wake) wake = expiry;
        }
        if (Clock::now() >= deadline) return false;
        window->settled.wait_until(guard, wake);
    }
}

// The sequence number in the frame header of an item, which the client
// hands back with its acknowledgement.
uint64_t item_seq(natsMsg *msg) {
    const char *data = natsMsg_GetData(msg);
    if (data == nullptr || natsMsg_GetDataLength(msg) < DP_FRAME_HEADER_SIZE) return kNoSeq;
    uint64_t seq = 0;
    memcpy(&seq, data + offsetof(dp_frame_header, seq), sizeof seq);
    return seq;
}

// Runs on the client's thread, once per item handed out by js_PublishAsync
// that the client has not been asked to forget.
void on_acknowledgement(jsCtx *, natsMsg *msg, jsPubAck *ack, jsPubAckErr *failure, void *closure) {
    dp_push_window *window = static_cast<dp_push_window *>(closure);
    const uint64_t seq = item_seq(msg);
    {
        std::lock_guard<std::mutex> guard(window->lock);
        // Acknowledgements come nearly always in sending order: the entry
        // is at or near the front.
        PendingItem *item = nullptr;
        for (PendingItem &candidate : window->pending) {
            if (!candidate.settled && candidate.seq == seq) {
                item = &candidate;
                break;
            }
        }
        if (item == nullptr) {
            // Expired already and counted as failed; the client let it go now.
            if (window->expired_in_client > 0) --window->expired_in_client;
        } else {
            item->settled = true;
            --window->outstanding;
            if (ack == nullptr) {
                record_failure(window, failure != nullptr ? failure->Err : NATS_ERR,
                               failure != nullptr ? failure->ErrText : nullptr);
            }
            trim_settled(window);
            // Under the lock: once the handle's thread sees the change it may
            // go on to free the window, and this thread must be done with it.
            window->settled.notify_all();
        }
    }
    natsMsg_Destroy(msg);  // the handler owns the client's copy of the item
}

// Called with the lock held: hand the oldest unreported failure to the send.
dp_status report_unreported(dp_ctx *ctx, dp_push_window *window) {
    window->unreported = false;
    snprintf(ctx->last_error, sizeof ctx->last_error, "%s", window->first_unreported);
    window->first_unreported[0] = '\0';
    return DP_ERR_SEND;
}

// Once nothing is outstanding, whatever the client still holds was given up
// on: take it back so that lost acknowledgements cannot pile up. Handle's
// thread only, without the window's lock (the client takes its own).
void forget_expired(dp_ctx *ctx, dp_push_window *window) {
    {
        std::lock_guard<std::mutex> guard(window->lock);
        if (window->outstanding != 0 || window->expired_in_client == 0) return;
        window->expired_in_client = 0;
    }
    natsMsgList given_up;
    memset(&given_up, 0, sizeof given_up);
    if (js_PublishAsyncGetPendingList(&given_up, ctx->js) == NATS_OK) natsMsgList_Destroy(&given_up);
}

// Replace the handle's JetStream context by one whose asynchronous publishes
// report to the window. The client takes these options only when the
// context is made.
dp_status attach_window(dp_ctx *ctx, dp_push_window *window) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.AckHandler = on_acknowledgement;
    options.PublishAsync.AckHandlerClosure = window;
    // No client-side limit: the window itself waits for room, and longer
    // than the client's 200 ms stall would.
    options.PublishAsync.MaxPending = 0;
    jsCtx *js = nullptr;
    const natsStatus status = natsConnection_JetStream(&js, ctx->conn, &options);
    if (status != NATS_OK) return status == NATS_NO_MEMORY ? DP_ERR_NOMEM : DP_ERR_INIT;
    if (ctx->js != nullptr) jsCtx_Destroy(ctx->js);
    ctx->js = js;
    return DP_OK;
}

}  // namespace

bool push_window_active(const dp_ctx *ctx) {
    return ctx->push_window != nullptr && ctx->push_window->max_pending > 1;
}

dp_status push_window_publish(dp_ctx *ctx, const char *subject, const void *data, int32_t len) {
    dp_push_window *window = ctx->push_window;
    if (window->published) forget_expired(ctx, window);
    std::unique_lock<std::mutex> guard(window->lock);
    expire_overdue(window, now_ns());
    if (window->unreported) return report_unreported(ctx, window);
    const bool room = wait_settled(window, guard, Clock::now() + std::chrono::milliseconds(kWindowWaitMs),
                                   [window] {
                                       return window->outstanding < window->max_pending ||
                                              window->unreported;
                                   });
    // A failure that landed while waiting is reported instead of sending.
    if (window->unreported) return report_unreported(ctx, window);
    if (!room) return DP_ERR_TIMEOUT;
    // Entered before the client has the item: its acknowledgement may come
    // back on the client's thread before js_PublishAsync returns.
    uint64_t seq = kNoSeq;
    memcpy(&seq, static_cast<const char *>(data) + offsetof(dp_frame_header, seq), sizeof seq);
    try {
        window->pending.push_back(PendingItem{seq, now_ns(), false});
    } catch (const std::bad_alloc &) {
        return DP_ERR_NOMEM;
    }
    ++window->outstanding;
    guard.unlock();
    window->published = true;

    const natsStatus status = js_PublishAsync(ctx->js, subject, data, len, nullptr);
    if (status == NATS_OK) return DP_OK;

    // Refused at once: the client keeps nothing and will call no handler.
    guard.lock();
    for (PendingItem &item : window->pending) {
        if (!item.settled && item.seq == seq) {
            item.settled = true;
            --window->outstanding;
            break;
        }
    }
    trim_settled(window);
    window->settled.notify_all();
    guard.unlock();
    const dp_status result = map_client_status(status, ClientOp::kPublish);
    if (result == DP_ERR_SEND) record_client_error(ctx, status);
    return result;
}

int64_t push_window_settle(dp_ctx *ctx, int64_t budget_ms) {
    dp_push_window *window = ctx->push_window;
    if (window == nullptr) return 0;
    const auto started = Clock::now();
    {
        std::unique_lock<std::mutex> guard(window->lock);
        wait_settled(window, guard, started + std::chrono::milliseconds(budget_ms),
                     [window] { return window->outstanding == 0; });
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

void push_window_detach(dp_ctx *ctx) {
    if (ctx->push_window == nullptr || ctx->js == nullptr || !ctx->push_window->published) return;
    push_window_settle(ctx, kDestroyWaitMs);
    // Take back what is still outstanding: the client then starts no handler
    // for it. A handler already started is still counted by the client until
    // it returns, which the completion wait below sees.
    natsMsgList pending;
    memset(&pending, 0, sizeof pending);
    if (js_PublishAsyncGetPendingList(&pending, ctx->js) == NATS_OK) natsMsgList_Destroy(&pending);
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kHandlerQuiesceMs;
    if (js_PublishAsyncComplete(ctx->js, &options) != NATS_OK) {
        // A handler that never returns: leave the window to it rather than
        // free memory it still uses.
        ctx->push_window = nullptr;
    }
}

void push_window_free(dp_ctx *ctx) {
    delete ctx->push_window;
    ctx->push_window = nullptr;
}

// The table's push operations; the role API has checked the handle and its
// role.

dp_status push_set_window(dp_ctx *ctx, uint32_t max_pending) {
    if (ctx->push_started || ctx->conn == nullptr) return DP_ERR_INVALID;
    if (max_pending <= 1) {
        if (ctx->push_window != nullptr) ctx->push_window->max_pending = 1;
        return DP_OK;
    }
    if (ctx->push_window == nullptr) {
        dp_push_window *window = new (std::nothrow) dp_push_window;
        if (window == nullptr) return DP_ERR_NOMEM;
        const dp_status attached = attach_window(ctx, window);
        if (attached != DP_OK) {
            delete window;
            return attached;
        }
        ctx->push_window = window;
    }
    ctx->push_window->max_pending = max_pending;
    return DP_OK;
}

dp_status push_flush(dp_ctx *ctx, int timeout_ms) {
    dp_push_window *window = ctx->push_window;
    // Synchronous sends returned each item's outcome already.
    if (window == nullptr) return DP_OK;
    const int64_t budget_ms = timeout_ms > 0 ? timeout_ms : kDefaultFlushMs;
    std::unique_lock<std::mutex> guard(window->lock);
    const bool settled = wait_settled(window, guard, Clock::now() + std::chrono::milliseconds(budget_ms),
                                      [window] { return window->outstanding == 0; });
    if (!settled) return DP_ERR_TIMEOUT;
    if (!window->failed_since_flush) return DP_OK;
    snprintf(ctx->last_error, sizeof ctx->last_error, "%s", window->first_failure);
    window->failed_since_flush = false;
    window->first_failure[0] = '\0';
    // The flush reported everything up to now, that send's failure included.
    window->unreported = false;
    window->first_unreported[0] = '\0';
    return DP_ERR_SEND;
}

uint64_t push_failed(const dp_ctx *ctx) {
    if (ctx->push_window == nullptr) return 0;
    dp_push_window *window = ctx->push_window;
    std::lock_guard<std::mutex> guard(window->lock);
    expire_overdue(window, now_ns());
    return window->failed;
}

}  // namespace dp_nats
