// Batched pull: a wait slice first fetches up to n work items without
// waiting and hands them out one per receive. Only the handle's thread
// touches this state.
//
// When that brings nothing the slice falls back to the fetch of one that
// waits (a Fetch of more than one in nats.c 3.4 waits until the batch is full
// or the slice ends, which would hold back a lone item). Items held for more
// than 4 s, and any held at destroy, are released with a Nak so that other
// workers get them at once, long before the consumer's 5 s ack wait would
// hand them out again (a copy handed out after that would be a duplicate).
#include <string.h>

#include <chrono>
#include <new>

#include "transport/nats/nats_internal.h"

struct dp_pull_batch {
    uint32_t size = 1;   // items asked for per fetch
    natsMsgList held;    // the last fetch; Msgs[next..Count) not yet handed out
    int next = 0;
    int64_t fetched_ns = 0;  // when `held` arrived
};

namespace dp_nats {

namespace {

constexpr int64_t kHoldLimitNs = 4 * kNanosPerSecond;
constexpr uint32_t kMostBatch = 1000;      // the pull consumer's most unacknowledged items
constexpr int64_t kReleaseFlushMs = 1000;  // so that Naks leave before the connection closes

int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nak what is still held and forget it; the number of Naks sent.
int release_held(dp_pull_batch *batch) {
    int released = 0;
    for (int i = batch->next; i < batch->held.Count; ++i) {
        if (batch->held.Msgs[i] == nullptr) continue;
        natsMsg_Nak(batch->held.Msgs[i], nullptr);
        ++released;
    }
    natsMsgList_Destroy(&batch->held);  // destroys the messages still in the list
    memset(&batch->held, 0, sizeof batch->held);
    batch->next = 0;
    return released;
}

bool take_held(dp_pull_batch *batch, natsMsg **msg) {
    while (batch->next < batch->held.Count) {
        natsMsg *item = batch->held.Msgs[batch->next];
        batch->held.Msgs[batch->next++] = nullptr;  // the caller owns it now
        if (item != nullptr) {
            *msg = item;
            return true;
        }
    }
    return false;
}

}  // namespace

bool pull_batch_take(dp_ctx *ctx, int64_t slice_ms, natsMsg **msg, natsStatus *status) {
    dp_pull_batch *batch = ctx->pull_batch;
    if (batch == nullptr) return false;
    if (batch->next < batch->held.Count && monotonic_now_ns() - batch->fetched_ns > kHoldLimitNs) {
        release_held(batch);
    }
    if (take_held(batch, msg)) {
        *status = NATS_OK;
        return true;
    }
    if (batch->size <= 1) return false;

    natsMsgList_Destroy(&batch->held);
    memset(&batch->held, 0, sizeof batch->held);
    batch->next = 0;
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = static_cast<int>(batch->size);
    request.NoWait = true;
    request.Expires = slice_ms * kNanosPerMilli;
    const natsStatus fetched = natsSubscription_FetchRequest(&batch->held, ctx->sub, &request);
    batch->fetched_ns = monotonic_now_ns();
    if (fetched == NATS_OK && take_held(batch, msg)) {
        *status = NATS_OK;
        return true;
    }
    // Nothing there right now: wait for a fetch of one.
    if (fetched == NATS_OK || fetched == NATS_TIMEOUT || fetched == NATS_NOT_FOUND) return false;
    *status = fetched;
    return true;
}

void pull_batch_release(dp_ctx *ctx) {
    dp_pull_batch *batch = ctx->pull_batch;
    if (batch == nullptr) return;
    if (release_held(batch) > 0 && ctx->conn != nullptr) {
        natsConnection_FlushTimeout(ctx->conn, kReleaseFlushMs);
    }
    delete batch;
    ctx->pull_batch = nullptr;
}

// The table's pull_set_batch; the role API has checked the handle and its
// role.
dp_status pull_set_batch(dp_ctx *ctx, uint32_t n) {
    if (ctx->sub == nullptr || n > kMostBatch) return DP_ERR_INVALID;
    if (ctx->pull_batch == nullptr) {
        if (n <= 1) return DP_OK;
        dp_pull_batch *batch = new (std::nothrow) dp_pull_batch;
        if (batch == nullptr) return DP_ERR_NOMEM;
        memset(&batch->held, 0, sizeof batch->held);
        ctx->pull_batch = batch;
    }
    // Items already held are still handed out first whatever the new size.
    ctx->pull_batch->size = n > 1 ? n : 1;
    return DP_OK;
}

}  // namespace dp_nats
