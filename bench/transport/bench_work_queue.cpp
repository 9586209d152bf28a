// The JetStream work queue end to end, side by side with raw nats.c over the
// same nats-server, and the client's write coalescing (SendAsap) measured on
// raw nats.c connections used the way this project's handles use theirs.
//
// Work queue: one thread pushes a batch of items, another pulls and
// acknowledges them; the clock stops when the puller has taken every item.
//   api window:W batch:B   dp_push_set_window(W), dp_pull_set_batch(B)
//   raw async              js_PublishAsync with 256 pending + Fetch of 64
//   raw sync               js_Publish (one ack awaited per item) + Fetch of 1
// SendAsap (each with send_asap 0 and 1):
//   request/reply round trip (publish + flush on each side, as the handles do)
//   synchronous JetStream publish, windowed publish, pub/sub of 1 MiB messages
//
//   bench_work_queue --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "core/handle.h"
#include "bench_server.h"

namespace {

using Clock = std::chrono::steady_clock;

using dp_bench::server;
using dp_bench::unique_name;

// The steady clock cannot be set back, so a span is never negative. The result is in seconds, the
// unit SetIterationTime expects.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Items per iteration: about 8 MiB of 4 KiB items, 32 MiB of 256 KiB ones.
size_t items_per_iteration(size_t item_bytes) {
    // A step, not a scale: 2000 x 4096 bytes is 8,192,000 bytes and 128 x 262144 bytes is exactly
    // 32 MiB. An item size just above 4096 also gets 128, so a new small size needs its own case
    // here.
    return item_bytes <= 4096 ? 2000 : 128;
}

// A thread that keeps calling take_some (which returns how many items it
// took) and counts them.
class Taker {
public:
    // The thread starts inside the initialiser list and may call take_some before the constructor
    // returns. take_some has to return within a bounded time even when nothing arrives, because
    // the stop flag is looked at only between two calls.
    explicit Taker(std::function<size_t()> take_some)
        : take_some_(std::move(take_some)), thread_([this] {
              while (!stop_.load(std::memory_order_relaxed)) {
                  const size_t n = take_some_();
                  // Release here pairs with the acquire in count(), so a thread that sees the new
                  // total also sees what take_some did before it. A return of 0 stands for a
                  // timeout or an error and leaves the total alone.
                  if (n > 0) count_.fetch_add(n, std::memory_order_release);
              }
          }) {}
    // Joining can take as long as one take_some call. Whatever take_some captured must outlive
    // this object, which is why the benchmarks keep their Taker in an inner block and destroy
    // handles and subscriptions after it.
    ~Taker() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t count() const { return count_.load(std::memory_order_acquire); }
    // The total is never reset, so target is the number of items sent since the Taker was made,
    // not the number in the current iteration: with 2000 items per iteration the third one waits
    // for 6000.
    bool wait_for(uint64_t target) const {
        // The 60 s cover the whole wait, not the gap between two items.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (count() < target) {
            if (Clock::now() > deadline) return false;
            // Sleeping leaves the core to the taking thread and the server. It can add some 50
            // microseconds or more to a measured iteration, which is small beside a batch lasting
            // milliseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }

private:
    std::function<size_t()> take_some_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    // Declared last on purpose: members are initialised in declaration order, so the callable, the
    // flag and the counter exist before the thread that uses them starts.
    std::thread thread_;
};

// The caller must have checked server() for NULL, since it is dereferenced here. A failed connect
// leaves conn at its initial null, so null is the one failure sign for callers to test.
natsConnection *raw_connect(bool send_asap) {
    natsOptions *options = nullptr;
    natsConnection *conn = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return nullptr;
    natsOptions_SetURL(options, server()->url().c_str());
    // With SendAsap off, nats.c may gather small publishes in a buffer that its flusher thread
    // writes out; with it on, each publish is written to the socket at once.
    natsOptions_SetSendAsap(options, send_asap);
    natsConnection_Connect(&conn, options);
    natsOptions_Destroy(options);
    return conn;
}

// ---- work queue through the API ----------------------------------------

void api_work_queue(benchmark::State &state, size_t item_bytes, uint32_t window, uint32_t batch) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const std::string endpoint = server()->endpoint(unique_name("wq_api"));
    dp_ctx *push = dp_push_create(endpoint.c_str(), DP_SAMPLE_CF32);
    dp_ctx *pull = dp_pull_create(endpoint.c_str());
    // The order of the tests matters: both handles are known to be non-null before the window and
    // batch setters use them.
    if (push == nullptr || pull == nullptr || dp_push_set_window(push, window) != DP_OK ||
        dp_pull_set_batch(pull, batch) != DP_OK) {
        dp_push_destroy(push);
        dp_pull_destroy(pull);
        return state.SkipWithError("handle creation failed");
    }
    // Keeps each receive short when the queue is empty, so that the Taker's destructor is not held
    // up for long.
    dp_pull_set_timeout(pull, 100);
    // A cf32 element is two 4-byte floats: an item of 4096 bytes has 512 elements and 1024 floats.
    const size_t elements = item_bytes / 8;
    const std::vector<float> samples(2 * elements, 0.25f);
    const size_t per_iteration = items_per_iteration(item_bytes);
    uint64_t sent = 0;
    {
        // Runs on the Taker's thread, which is the only user of pull until the block ends. The
        // acknowledgement comes before the free because it needs the message.
        Taker taker([pull]() -> size_t {
            dp_msg *msg = nullptr;
            if (dp_pull_recv(pull, &msg, nullptr) != DP_OK) return 0;
            dp_msg_ack(msg);
            dp_msg_free(msg);
            return 1;
        });
        for (auto _ : state) {
            const auto start = Clock::now();
            for (size_t i = 0; i < per_iteration; ++i) {
                // Only successful sends are added to sent, so after a failure the wait below still
                // has a target that can be reached.
                if (dp_push_send_cf32(push, samples.data(), elements, 1e6, 1e8) != DP_OK) {
                    state.SkipWithError("push send failed");
                    break;
                }
                ++sent;
            }
            // Flush and wait both lie inside the timed span, so the figure covers delivery and not
            // just handing items over. If the flush fails, the wait is skipped.
            if (dp_push_flush(push, 20000) != DP_OK || !taker.wait_for(sent)) {
                state.SkipWithError("items missing");
                break;
            }
            state.SetIterationTime(seconds_since(start));
        }
        state.SetItemsProcessed(static_cast<int64_t>(taker.count()));
        // Counts the items' sample bytes only, as raw_work_queue does, so the two sides can be
        // compared.
        state.SetBytesProcessed(static_cast<int64_t>(taker.count() * item_bytes));
    }
    // The stream is deleted through the push handle, so this must come before that handle is
    // destroyed, and after the Taker has stopped pulling. The benchmark library may call this
    // function several times while it settles the iteration count, each time with a new endpoint
    // name.
    dp_ctx_delete_stream(push);
    dp_push_destroy(push);
    dp_pull_destroy(pull);
}

// ---- work queue through raw nats.c -------------------------------------

struct RawQueue {
    // All pointers start null so that the destructor can clean up after an open() that gave up at
    // any step.
    natsConnection *pub_conn = nullptr;
    natsConnection *sub_conn = nullptr;
    jsCtx *pub_js = nullptr;
    jsCtx *sub_js = nullptr;
    natsSubscription *sub = nullptr;
    std::string stream, subject;

    // Goes from the dependent objects to the ones they rest on: the subscription, then the stream
    // while its context and connection still work, then the contexts, and the connections last.
    ~RawQueue() {
        if (sub != nullptr) natsSubscription_Destroy(sub);
        if (sub_js != nullptr) {
            js_DeleteStream(sub_js, stream.c_str(), nullptr, nullptr);
            jsCtx_Destroy(sub_js);
        }
        if (pub_js != nullptr) jsCtx_Destroy(pub_js);
        natsConnection_Destroy(sub_conn);
        natsConnection_Destroy(pub_conn);
    }

    // The same stream and consumer settings as the handles use.
    bool open(bool send_asap, int64_t max_pending) {
        // One unique name feeds every other name. For wq_raw_4242_3 the stream is
        // RAW_wq_raw_4242_3, the subject raw.wq_raw_4242_3.CF32 and the filter
        // raw.wq_raw_4242_3.>, which matches that subject. Stream names may not contain dots,
        // hence the underscores.
        const std::string name = unique_name("wq_raw");
        stream = "RAW_" + name;
        subject = "raw." + name + ".CF32";
        pub_conn = raw_connect(send_asap);
        sub_conn = raw_connect(send_asap);
        if (pub_conn == nullptr || sub_conn == nullptr) return false;
        jsOptions options;
        jsOptions_Init(&options);
        // With 256 publishes unacknowledged, js_PublishAsync blocks until an ack arrives, and
        // fails after StallWait, here 2000 ms. The synchronous case passes 0, as it never has more
        // than one publish open.
        options.PublishAsync.MaxPending = max_pending;
        options.PublishAsync.StallWait = 2000;
        if (natsConnection_JetStream(&pub_js, pub_conn, &options) != NATS_OK) return false;
        if (natsConnection_JetStream(&sub_js, sub_conn, nullptr) != NATS_OK) return false;
        const std::string filter = "raw." + name + ".>";
        const char *subjects[1] = {filter.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        // The configuration only borrows these pointers, so the strings and the subjects array
        // have to live until js_AddStream returns.
        config.Name = stream.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        // Under this policy the server removes a message once it is acknowledged, so the stream
        // drains as the Taker works and does not grow from one iteration to the next.
        config.Retention = js_WorkQueuePolicy;
        // MaxAge is in nanoseconds: 3600 s x 1,000,000,000 is one hour.
        config.MaxAge = 3600LL * 1000000000LL;
        config.Storage = js_FileStorage;
        config.Replicas = 1;
        if (js_AddStream(nullptr, sub_js, &config, nullptr, nullptr) != NATS_OK) return false;
        const std::string durable = "RAWPULL_" + name;
        jsSubOptions sub_options;
        jsSubOptions_Init(&sub_options);
        sub_options.ManualAck = true;
        sub_options.Config.Durable = durable.c_str();
        sub_options.Config.AckPolicy = js_AckExplicit;
        // Also nanoseconds, here 5 s. An item not acknowledged within that time is delivered
        // again, and the Taker would count it a second time.
        sub_options.Config.AckWait = 5LL * 1000000000LL;
        // The server stops delivering at 1000 unacknowledged items. The largest fetch here is 64,
        // acknowledged before the next one, so this limit does not throttle the run.
        sub_options.Config.MaxAckPending = 1000;
        return js_PullSubscribe(&sub, sub_js, filter.c_str(), durable.c_str(), nullptr, &sub_options,
                                nullptr) == NATS_OK;
    }
};

// Waits up to 100 ms and may get fewer messages than batch, so the list's own count is returned.
// The acknowledgements come before the list is destroyed, because that frees the messages too.
size_t raw_fetch_and_ack(natsSubscription *sub, int batch) {
    natsMsgList list;
    std::memset(&list, 0, sizeof list);
    if (natsSubscription_Fetch(&list, sub, batch, 100, nullptr) != NATS_OK) return 0;
    const size_t n = static_cast<size_t>(list.Count);
    for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
    natsMsgList_Destroy(&list);
    return n;
}

// The async flag sets both ends at once: up to 256 open publishes with fetches of 64, or one
// awaited ack per item with fetches of 1.
void raw_work_queue(benchmark::State &state, size_t item_bytes, bool async, bool send_asap) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    RawQueue queue;
    // On failure the destructor of queue releases whatever open() had already made.
    if (!queue.open(send_asap, async ? 256 : 0)) return state.SkipWithError("raw set-up failed");
    // The same message the handle sends: header and payload in one buffer.
    const std::vector<uint8_t> message(DP_FRAME_HEADER_SIZE + item_bytes, 0x3e);
    const size_t per_iteration = items_per_iteration(item_bytes);
    const int fetch_batch = async ? 64 : 1;
    uint64_t sent = 0;
    {
        // A plain copy of the pointer for the lambda to capture by value; queue keeps ownership
        // and outlives the Taker.
        natsSubscription *sub = queue.sub;
        Taker taker([sub, fetch_batch] { return raw_fetch_and_ack(sub, fetch_batch); });
        for (auto _ : state) {
            const auto start = Clock::now();
            for (size_t i = 0; i < per_iteration; ++i) {
                natsStatus status;
                if (async) {
                    status = js_PublishAsync(queue.pub_js, queue.subject.c_str(), message.data(),
                                             static_cast<int>(message.size()), nullptr);
                } else {
                    // Starts null so that after a failed publish the destroy below has nothing to
                    // free.
                    jsPubAck *ack = nullptr;
                    status = js_Publish(&ack, queue.pub_js, queue.subject.c_str(), message.data(),
                                        static_cast<int>(message.size()), nullptr, nullptr);
                    jsPubAck_Destroy(ack);
                }
                if (status != NATS_OK) {
                    state.SkipWithError("publish failed");
                    break;
                }
                ++sent;
            }
            jsPubOptions complete;
            jsPubOptions_Init(&complete);
            // In milliseconds, so up to 20 s for the outstanding acks. The synchronous case skips
            // this call, since each js_Publish has already waited for its own ack.
            complete.MaxWait = 20000;
            if ((async && js_PublishAsyncComplete(queue.pub_js, &complete) != NATS_OK) ||
                !taker.wait_for(sent)) {
                state.SkipWithError("items missing");
                break;
            }
            state.SetIterationTime(seconds_since(start));
        }
        state.SetItemsProcessed(static_cast<int64_t>(taker.count()));
        // Leaves out the frame header that each message also carries, to match the API side.
        state.SetBytesProcessed(static_cast<int64_t>(taker.count() * item_bytes));
    }
}

// The ranges follow the order of Args in the registration below: item bytes, window, batch.
void BM_WorkQueue_Api(benchmark::State &state) {
    api_work_queue(state, static_cast<size_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                   static_cast<uint32_t>(state.range(2)));
}
void BM_WorkQueue_RawAsync(benchmark::State &state) {
    raw_work_queue(state, static_cast<size_t>(state.range(0)), true, state.range(1) != 0);
}
void BM_WorkQueue_RawSync(benchmark::State &state) {
    raw_work_queue(state, static_cast<size_t>(state.range(0)), false, state.range(1) != 0);
}

// ---- request/reply round trip, raw, as the handles do it -----------------

void BM_RequestReply_Raw(benchmark::State &state) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const bool send_asap = state.range(0) != 0;
    natsConnection *req = raw_connect(send_asap);
    natsConnection *rep = raw_connect(send_asap);
    natsSubscription *inbox_sub = nullptr;
    natsSubscription *service = nullptr;
    natsInbox *inbox = nullptr;
    const std::string subject = unique_name("rr");
    // A failure at any step falls through to the shared clean-up at the end, where the pointers
    // not yet set are still null.
    if (req == nullptr || rep == nullptr || natsInbox_Create(&inbox) != NATS_OK ||
        natsConnection_SubscribeSync(&inbox_sub, req, inbox) != NATS_OK ||
        natsConnection_SubscribeSync(&service, rep, subject.c_str()) != NATS_OK) {
        state.SkipWithError("raw set-up failed");
    } else {
        // A flush waits for the server's answer, so both subscriptions are known there before the
        // first request. The two use different connections, and a request that overtook the
        // service subscription would be lost.
        natsConnection_Flush(req);
        natsConnection_Flush(rep);
        std::atomic<bool> stop{false};
        // Captures locals by reference, so it must be joined before this block ends. The 100 ms
        // receive timeout is what lets it notice stop.
        std::thread replier([&] {
            while (!stop.load()) {
                natsMsg *msg = nullptr;
                if (natsSubscription_NextMsg(&msg, service, 100) != NATS_OK) continue;
                // As a reply handle: publish to the reply subject, then flush.
                natsConnection_Publish(rep, natsMsg_GetReply(msg), natsMsg_GetData(msg),
                                       natsMsg_GetDataLength(msg));
                natsConnection_Flush(rep);
                // Only after the publish, which reads the reply subject and the data out of this
                // message.
                natsMsg_Destroy(msg);
            }
        });
        const std::vector<uint8_t> payload(256, 0x11);
        // One request is open at a time and all share one inbox, so the next message there is the
        // answer to this request. This benchmark sets no manual time; the library times the loop
        // itself.
        for (auto _ : state) {
            // As a request handle: publish with the inbox, flush, wait.
            natsConnection_PublishRequest(req, subject.c_str(), inbox, payload.data(),
                                          static_cast<int>(payload.size()));
            natsConnection_Flush(req);
            natsMsg *answer = nullptr;
            if (natsSubscription_NextMsg(&answer, inbox_sub, 5000) != NATS_OK) {
                state.SkipWithError("no reply");
                break;
            }
            natsMsg_Destroy(answer);
        }
        // The replier uses service and rep, so it has to end before they are destroyed below.
        stop = true;
        replier.join();
    }
    natsSubscription_Destroy(inbox_sub);
    natsSubscription_Destroy(service);
    natsInbox_Destroy(inbox);
    natsConnection_Destroy(req);
    natsConnection_Destroy(rep);
}

// ---- pub/sub throughput, raw, 1 MiB messages ----------------------------

void BM_PubSub_Raw(benchmark::State &state) {
    if (server() == nullptr) return state.SkipWithError("nats-server did not start");
    const bool send_asap = state.range(0) != 0;
    natsConnection *pub = raw_connect(send_asap);
    natsConnection *sub_conn = raw_connect(send_asap);
    natsSubscription *sub = nullptr;
    const std::string subject = unique_name("ps");
    if (pub == nullptr || sub_conn == nullptr ||
        natsConnection_SubscribeSync(&sub, sub_conn, subject.c_str()) != NATS_OK) {
        state.SkipWithError("raw set-up failed");
        natsConnection_Destroy(pub);
        natsConnection_Destroy(sub_conn);
        return;
    }
    // Minus one lifts the client's limits on pending messages and bytes. Past a limit nats.c drops
    // messages, core NATS does not resend them, and wait_for would then run into its timeout.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_Flush(sub_conn);
    const std::vector<uint8_t> message(1048576, 0x3e);
    // 32 messages of 1 MiB put at most 32 MiB in flight, because each iteration waits for its
    // messages before the next begins.
    constexpr size_t kPerIteration = 32;
    uint64_t sent = 0;
    {
        Taker taker([sub]() -> size_t {
            natsMsg *msg = nullptr;
            if (natsSubscription_NextMsg(&msg, sub, 100) != NATS_OK) return 0;
            natsMsg_Destroy(msg);
            return 1;
        });
        for (auto _ : state) {
            const auto start = Clock::now();
            for (size_t i = 0; i < kPerIteration; ++i) {
                natsConnection_Publish(pub, subject.c_str(), message.data(), static_cast<int>(message.size()));
                ++sent;
            }
            if (!taker.wait_for(sent)) {
                state.SkipWithError("messages missing");
                break;
            }
            state.SetIterationTime(seconds_since(start));
        }
        state.SetBytesProcessed(static_cast<int64_t>(taker.count() * message.size()));
    }
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(sub_conn);
    natsConnection_Destroy(pub);
}

// Work queue: items of 4 KiB and 256 KiB; each peer right after ours.
BENCHMARK(BM_WorkQueue_Api)->ArgNames({"item", "window", "batch"})
    ->Args({4096, 256, 64})->Args({4096, 1, 1})->Args({262144, 256, 64})->Args({262144, 1, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WorkQueue_RawAsync)->ArgNames({"item", "send_asap"})
    ->Args({4096, 0})->Args({4096, 1})->Args({262144, 0})->Args({262144, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WorkQueue_RawSync)->ArgNames({"item", "send_asap"})
    ->Args({4096, 0})->Args({4096, 1})->Args({262144, 0})->Args({262144, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Each Arg becomes range(0): 0 leaves write coalescing on, 1 sends at once.
BENCHMARK(BM_RequestReply_Raw)->ArgName("send_asap")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PubSub_Raw)->ArgName("send_asap")->Arg(0)->Arg(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Waits up to 2000 ms for the nats.c threads to end, before the static server object is
    // destroyed on exit. All connections and subscriptions must be gone by now; the benchmarks
    // destroy theirs before returning.
    nats_CloseAndWait(2000);
    return 0;
}
