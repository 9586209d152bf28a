// vantrel-bridge: forward a stream from one endpoint to another (shm:// to
// nats:// or back) keeping every frame's header, end of stream included.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dataplane.h"
#include "exit_status.h"
#if VANTREL_BRIDGE_ZMQ
#include "zmq_door.h"
#endif

namespace {

constexpr int kKinds = 2;  // samples, telemetry

// The first stop signal, written by the handler and read once the loop ends.
volatile sig_atomic_t g_stop_signal = 0;

void remember_stop_signal(int signo) {
    if (g_stop_signal == 0) g_stop_signal = signo;
}

// Create reasons that refuse what the user wrote (the same words the
// Python tools look for): a usage error, not a failure.
bool create_refused(const char *reason) {
    static const char *const kRefused[] = {"stream name ", "shm stream name ", "endpoint ",
                                           "unknown endpoint option", "shm:// endpoints carry",
                                           "invalid sample type", "VANTREL_"};
    if (reason == nullptr) return false;
    for (const char *prefix : kRefused) {
        if (strncmp(reason, prefix, strlen(prefix)) == 0) return true;
    }
    return strstr(reason, ": VANTREL_") != nullptr;
}

const char kUsage[] =
    "usage: vantrel-bridge [--once] [--quiet] SRC DST\n"
    "\n"
    "Forward every frame published under SRC to DST with its own header\n"
    "(sequence number, timestamp, rates), end of stream included.\n"
    "SRC and DST are endpoints: shm://NAME or nats://HOST:PORT[/NAME].\n"
#if VANTREL_BRIDGE_ZMQ
    "One of them may be GNU Radio's gr-zeromq: zmq+tcp://HOST:PORT?OPTIONS or\n"
    "zmq+ipc:///PATH?OPTIONS, options type=cf32|ci16|ci8, rate=HZ, freq=HZ,\n"
    "tags (pass_tags), pattern=push, bind or connect, hwm=N, batch=N (as vantrel\n"
    "bridge).\n"
#endif
    "\n"
    "  --once    stop after forwarding the first end of stream\n"
    "  --quiet   no per-second rates on stderr\n"
    "  --help    this text\n"
    "\n"
    "Example: vantrel-bridge shm://radio nats://127.0.0.1:4222/radio\n"
#if VANTREL_BRIDGE_ZMQ
    "         vantrel-bridge 'zmq+tcp://127.0.0.1:5555?type=cf32&tags' shm://radio\n"
#endif
    "\n"
    "Exit status:\n"
    "  0        nothing was lost (--once: the stream ended)\n"
    "  1        anything lost, skipped or not forwarded (sequence gaps and\n"
    "           invalid frames too), or the stream or the server failed\n"
    "  2        bad arguments, a refused stream name, endpoint or option\n"
    "  129/130/143  ended by SIGHUP/Ctrl-C/SIGTERM, cleanly (what was\n"
    "           forwarded is flushed); these win over the others\n";

struct Options {
    bool once = false;
    bool quiet = false;
    const char *src = nullptr;
    const char *dst = nullptr;
};

// 0 parsed, 1 help shown, 2 usage error (message printed).
int parse_options(int argc, char **argv, Options *options) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(kUsage, stdout);
            return 1;
        }
        if (strcmp(arg, "--once") == 0) {
            options->once = true;
        } else if (strcmp(arg, "--quiet") == 0) {
            options->quiet = true;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            // "--src=nats://user:secret@..." is no option, but may hold one.
            char shown[1024];
            dp_endpoint_redact(arg, shown, sizeof shown);
            fprintf(stderr, "vantrel-bridge: unknown option '%s' (see --help)\n", shown);
            return 2;
        } else if (positional == 0) {
            options->src = arg;
            ++positional;
        } else if (positional == 1) {
            options->dst = arg;
            ++positional;
        } else {
            fprintf(stderr, "vantrel-bridge: one source and one destination only (see --help)\n");
            return 2;
        }
    }
    if (positional != 2) {
        fprintf(stderr, "vantrel-bridge: need SRC and DST (see --help)\n");
        return 2;
    }
    return 0;
}

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Frames the client keeps while the destination's server is away: a few,
// so that a short outage loses nothing and a long one fails sends (counted
// and reported) instead of holding seconds of stale data.
constexpr size_t kReconnectFrames = 4;
constexpr size_t kMinReconnectBufferBytes = 64 * 1024;
constexpr char kReconnectBufferVariable[] = "VANTREL_RECONNECT_BUFFER_BYTES";

// Size the destination's reconnect buffer from the first frame, unless the
// user chose one (the variable, or ?reconnect_buffer= in the endpoint).
void size_reconnect_buffer(const char *endpoint, size_t frame_bytes) {
    const char *set = getenv(kReconnectBufferVariable);
    if ((set != nullptr && set[0] != '\0') || strstr(endpoint, "reconnect_buffer=") != nullptr) {
        return;
    }
    if (strncmp(endpoint, "nats://", 7) != 0 && strncmp(endpoint, "tls://", 6) != 0) return;
    size_t bytes = kReconnectFrames * (frame_bytes + DP_FRAME_HEADER_SIZE);
    if (bytes < kMinReconnectBufferBytes) bytes = kMinReconnectBufferBytes;
    if (bytes > static_cast<size_t>(INT_MAX)) bytes = static_cast<size_t>(INT_MAX);
    char text[32];
    snprintf(text, sizeof text, "%zu", bytes);
    setenv(kReconnectBufferVariable, text, 0);
}

// The destination's publishers, one per kind, made when the first frame of
// that kind comes (a samples publisher needs a type; any valid one does,
// since forwarded frames carry their own). On shm:// the samples ring is
// named before the first telemetry frame goes out: a subscriber finds rings
// only inside its receives, and one that takes that frame and stays away
// would miss a samples ring made, used and removed meanwhile, end of
// stream included. A ring named before the frame it takes is attached in
// that receive.
struct Destination {
    const char *endpoint;
    dp_ctx *pubs[kKinds] = {nullptr, nullptr};
    bool refused = false;  // the last create failed on the endpoint as written

    dp_ctx *publisher(int kind, dp_sample_type type, size_t frame_bytes) {
        const int slot = kind == DP_KIND_TLM ? 1 : 0;
        if (slot == 1 && pubs[0] == nullptr && strncmp(endpoint, "shm://", 6) == 0 &&
            make(0, DP_SAMPLE_CI16, frame_bytes) == nullptr) {
            return nullptr;
        }
        return pubs[slot] != nullptr ? pubs[slot] : make(slot, type, frame_bytes);
    }
    dp_ctx *make(int slot, dp_sample_type type, size_t frame_bytes) {
        size_reconnect_buffer(endpoint, frame_bytes);
        pubs[slot] = slot == 1 ? dp_pub_create_tlm(endpoint)
                               : dp_pub_create(endpoint, dp_sample_type_is_valid(type) ? type
                                                                                     : DP_SAMPLE_CI16);
        if (pubs[slot] == nullptr) {
            const char *reason = dp_last_create_error();
            refused = create_refused(reason);
            fprintf(stderr, "vantrel-bridge: cannot publish to the destination: %s\n", reason);
        }
        return pubs[slot];
    }
    void finish() {
        for (dp_ctx *&pub : pubs) {
            if (pub == nullptr) continue;
            dp_pub_flush(pub, 0);
            dp_stream_drain(pub, 0);
            dp_pub_destroy(pub);
            pub = nullptr;
        }
    }
};

struct Counters {
    uint64_t frames = 0, bytes = 0, gaps = 0;
    uint64_t lost = 0;  // frames whose send failed (the destination was away)
    uint64_t next_seq[kKinds] = {0, 0};
    bool seen[kKinds] = {false, false};

    void count(const dp_frame_header &hdr, size_t bytes_moved) {
        const int slot = hdr.kind == DP_KIND_TLM ? 1 : 0;
        if (seen[slot] && hdr.seq > next_seq[slot]) gaps += hdr.seq - next_seq[slot];
        seen[slot] = true;
        next_seq[slot] = hdr.seq + 1;  // a restarted sender starts again from 0
        ++frames;
        bytes += bytes_moved;
    }
};

// What the bridge goes past instead of stopping, counted per kind; each kind
// is reported on stderr the first time only.
struct Skipped {
    uint64_t refused = 0;      // frames or blocks the source's receive refused
    uint64_t too_large = 0;    // blocks larger than the destination carries
    uint64_t not_taken = 0;    // frames the destination refused otherwise

    void skip(uint64_t *count, const char *what, const char *detail) {
        if ((*count)++ == 0) {
            fprintf(stderr, "vantrel-bridge: skipping %s: %s (counted; later ones are not reported)\n", what,
                    detail);
        }
    }
    bool any() const { return refused + too_large + not_taken > 0; }
};

void report(const Counters &total, const Counters &at_last, double seconds) {
    const double rate = static_cast<double>(total.bytes - at_last.bytes) / seconds;
    fprintf(stderr,
            "vantrel-bridge: %.1f MB/s, %.0f frames/s, %llu gaps, %llu lost (%llu frames, %llu gaps, "
            "%llu lost in all)\n",
            rate / 1e6, static_cast<double>(total.frames - at_last.frames) / seconds,
            static_cast<unsigned long long>(total.gaps - at_last.gaps),
            static_cast<unsigned long long>(total.lost - at_last.lost),
            static_cast<unsigned long long>(total.frames), static_cast<unsigned long long>(total.gaps),
            static_cast<unsigned long long>(total.lost));
}

int forward(const Options &options) {
    dp_ctx *sub = dp_sub_create(options.src);
    if (sub == nullptr) {
        const char *reason = dp_last_create_error();
        fprintf(stderr, "vantrel-bridge: cannot subscribe to the source: %s\n", reason);
        return create_refused(reason) ? kExitUsage : kExitFailure;
    }
    // The source is subscribed from here on: say so, for whoever starts
    // the sender next.
    if (!options.quiet) {
        char src[1024], dst[1024];
        // The library's one redaction rule, the same as every other text.
        dp_endpoint_redact(options.src, src, sizeof src);
        dp_endpoint_redact(options.dst, dst, sizeof dst);
        fprintf(stderr, "vantrel-bridge: forwarding %s to %s\n", src, dst);
    }
    Destination dst{options.dst};
    Counters total, at_last;
    Skipped skipped;
    double last_report = now_seconds();
    int result = kExitOk;
    const char *why = "interrupted";
    const double started = last_report;
    uint64_t lost_in_outage = 0;  // above 0: the destination is away
    // Short enough for a rate line every second.
    dp_sub_set_timeout(sub, 250);
    for (;;) {
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status got = dp_sub_recv(sub, &msg, &hdr);
        if (got == DP_OK || got == DP_EOS) {
            const size_t bytes = msg != nullptr ? dp_msg_size(msg) : 0;
            dp_ctx *pub =
                dst.publisher(got == DP_EOS ? DP_KIND_SAMPLES : hdr.kind, hdr.sample_type, bytes);
            if (pub == nullptr) {
                dp_msg_free(msg);
                result = dst.refused ? kExitUsage : kExitFailure;
                why = "the destination was refused";
                break;
            }
            const dp_status sent = dp_pub_send_frame(pub, &hdr, msg != nullptr ? dp_msg_data(msg) : nullptr, bytes);
            dp_msg_free(msg);
            // One block the destination cannot take is skipped; the stream
            // goes on.
            if (sent == DP_ERR_TOO_LARGE) {
                skipped.skip(&skipped.too_large, "blocks too large for the destination", dp_strerror(sent));
            } else if (sent == DP_ERR_INVALID) {
                skipped.skip(&skipped.not_taken, "frames the destination refused", dp_strerror(sent));
            } else if (sent == DP_ERR_SEND) {
                // A destination server that is away fails sends once the
                // reconnect buffer is full: the frame is lost, counted, and
                // the bridge goes on (its publisher reconnects by itself).
                if (lost_in_outage == 0) {
                    fprintf(stderr, "vantrel-bridge: sends to the destination fail, frames are lost: %s\n",
                            dp_ctx_last_error(pub)[0] != '\0' ? dp_ctx_last_error(pub) : dp_strerror(sent));
                }
                ++total.lost;
                ++lost_in_outage;
            } else if (sent != DP_OK) {
                fprintf(stderr, "vantrel-bridge: forwarding failed: %s\n", dp_strerror(sent));
                result = kExitFailure;
                why = "forwarding failed";
                break;
            } else {
                if (lost_in_outage > 0) {
                    fprintf(stderr, "vantrel-bridge: sending again; %llu frames lost meanwhile\n",
                            static_cast<unsigned long long>(lost_in_outage));
                    lost_in_outage = 0;
                }
                total.count(hdr, bytes);
            }
            if (got == DP_EOS) {
                if (!options.quiet) fprintf(stderr, "vantrel-bridge: end of stream forwarded\n");
                if (options.once) {
                    why = "end-of-stream";
                    break;
                }
            }
        } else if (got == DP_ERR_INTERRUPTED) {
            break;
        } else if (got == DP_ERR_INVALID) {
            // A frame or block the source's receive refused (malformed,
            // contradicting, incomplete): a gap, counted, and the stream
            // goes on.
            skipped.skip(&skipped.refused, "frames the source refused", dp_ctx_last_refusal(sub));
        } else if (got == DP_ERR_RECV) {
            // A writer that went away: the stream goes on with the next one.
            if (!options.quiet) fprintf(stderr, "vantrel-bridge: source: %s\n", dp_strerror(got));
        } else if (got != DP_ERR_TIMEOUT) {
            fprintf(stderr, "vantrel-bridge: receive failed: %s\n", dp_strerror(got));
            result = kExitFailure;
            why = "the stream failed";
            break;
        }
        if (g_stop_signal != 0) break;
        const double now = now_seconds();
        if (now - last_report >= 1.0) {
            if (!options.quiet) report(total, at_last, now - last_report);
            at_last = total;
            last_report = now;
        }
    }
    dst.finish();
    if (!options.quiet || skipped.any()) {
        fprintf(stderr,
                "vantrel-bridge: %llu frames forwarded, %llu refused by the source, %llu too large for the "
                "destination, %llu refused by the destination (skipped)\n",
                static_cast<unsigned long long>(total.frames), static_cast<unsigned long long>(skipped.refused),
                static_cast<unsigned long long>(skipped.too_large),
                static_cast<unsigned long long>(skipped.not_taken));
    }
    dp_sub_destroy(sub);
    if (g_stop_signal != 0) {
        why = g_stop_signal == SIGINT ? "interrupted" : g_stop_signal == SIGTERM ? "interrupted by SIGTERM"
                                                                                 : "interrupted by SIGHUP";
    }
    fprintf(stderr,
            "vantrel-bridge: %.1f s, stopped: %s; %llu frames (%.1f MB) forwarded, %llu blocks lost, "
            "%llu invalid frames skipped, %llu lost (their sends failed)\n",
            now_seconds() - started, why, static_cast<unsigned long long>(total.frames),
            static_cast<double>(total.bytes) / 1e6, static_cast<unsigned long long>(total.gaps),
            static_cast<unsigned long long>(skipped.refused), static_cast<unsigned long long>(total.lost));
    if (g_stop_signal != 0) return 128 + g_stop_signal;
    if (result == kExitOk && (total.gaps > 0 || total.lost > 0 || skipped.any())) return kExitFailure;
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const int parsed = parse_options(argc, argv, &options);
    if (parsed == 1) return kExitOk;
    if (parsed == 2) return kExitUsage;
    // Ctrl-C, SIGTERM and SIGHUP end the receive through the library's
    // interrupt flag; our own handler, which the library's calls on, keeps
    // which signal it was. The bridge then drains its publishers and exits
    // 128 + the signal. A SIGHUP ignored by the launcher (nohup) stays so.
    const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signo : stop_signals) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0) return kExitFailure;
        if (signo == SIGHUP && current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = remember_stop_signal;
        sigemptyset(&action.sa_mask);
        if (sigaction(signo, &action, nullptr) != 0 || dp_stream_interrupt_on_signal(signo) != DP_OK) {
            fprintf(stderr, "vantrel-bridge: cannot catch signal %d\n", signo);
            return kExitFailure;
        }
    }
#if VANTREL_BRIDGE_ZMQ
    if (vantrel_bridge::is_zmq_endpoint(options.src) || vantrel_bridge::is_zmq_endpoint(options.dst)) {
        const int status = vantrel_bridge::zmq_bridge(options.src, options.dst, options.once, options.quiet);
        // The one exit rule: a stop signal gives 128 + its number.
        return g_stop_signal != 0 ? 128 + g_stop_signal : status;
    }
#endif
    return forward(options);
}
