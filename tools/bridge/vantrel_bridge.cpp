// vantrel-bridge: forward a stream from one endpoint to another (shm:// to
// nats:// or back) keeping every frame's header, end of stream included.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dataplane.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr int kKinds = 2;  // samples, telemetry

const char kUsage[] =
    "usage: vantrel-bridge [--once] [--quiet] SRC DST\n"
    "\n"
    "Forward every frame published under SRC to DST with its own header\n"
    "(sequence number, timestamp, rates), end of stream included.\n"
    "SRC and DST are endpoints: shm://NAME or nats://HOST:PORT[/NAME].\n"
    "\n"
    "  --once    stop after forwarding the first end of stream\n"
    "  --quiet   no per-second rates on stderr\n"
    "  --help    this text\n"
    "\n"
    "Example: vantrel-bridge shm://radio nats://127.0.0.1:4222/radio\n"
    "\n"
    "Exit status: 0 done (--once), 1 failure, 2 usage, 130 interrupted.\n";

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
            fprintf(stderr, "vantrel-bridge: unknown option '%s' (see --help)\n", arg);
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

bool is_port_number(const char *text, size_t length) {
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// An endpoint as the banner may show it, the way the library's create errors
// show one: each server's user info (up to its last '@') as "***@", and
// after a host without user info anything but a port number as ":***" (a
// mistyped "nats://user:secret"). shm:// has no server part and no secret.
void redact(const char *endpoint, char *out, size_t out_size) {
    size_t used = 0;
    auto put = [&](const char *text, size_t length) {
        for (size_t i = 0; i < length && used + 1 < out_size; ++i) out[used++] = text[i];
    };
    const char *scheme_end = strstr(endpoint, "://");
    if (scheme_end == nullptr || strncmp(endpoint, "shm://", 6) == 0) {
        put(endpoint, strlen(endpoint));
        out[used] = '\0';
        return;
    }
    const char *server = scheme_end + 3;
    const char *slash = strchr(server, '/');
    const char *end = slash != nullptr ? slash : server + strlen(server);
    put(endpoint, static_cast<size_t>(server - endpoint));
    for (const char *member = server;;) {
        const char *comma = static_cast<const char *>(memchr(member, ',', end - member));
        const char *member_end = comma != nullptr ? comma : end;
        const char *at = nullptr;
        for (const char *c = member; c < member_end; ++c) {
            if (*c == '@') at = c;
        }
        const char *colon = static_cast<const char *>(memchr(member, ':', member_end - member));
        if (at != nullptr) {
            put("***", 3);
            put(at, static_cast<size_t>(member_end - at));
        } else if (colon != nullptr &&
                   !is_port_number(colon + 1, static_cast<size_t>(member_end - colon - 1))) {
            put(member, static_cast<size_t>(colon - member));
            put(":***", 4);
        } else {
            put(member, static_cast<size_t>(member_end - member));
        }
        if (comma == nullptr) break;
        put(",", 1);
        member = comma + 1;
    }
    put(end, strlen(end));
    out[used] = '\0';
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
// since forwarded frames carry their own).
struct Destination {
    const char *endpoint;
    dp_ctx *pubs[kKinds] = {nullptr, nullptr};

    dp_ctx *publisher(int kind, dp_sample_type type, size_t frame_bytes) {
        const int slot = kind == DP_KIND_TLM ? 1 : 0;
        if (pubs[slot] == nullptr) {
            size_reconnect_buffer(endpoint, frame_bytes);
            pubs[slot] = slot == 1 ? dp_pub_create_tlm(endpoint)
                                   : dp_pub_create(endpoint, dp_sample_type_is_valid(type) ? type
                                                                                         : DP_SAMPLE_CI16);
            if (pubs[slot] == nullptr) {
                fprintf(stderr, "vantrel-bridge: cannot publish to the destination: %s\n",
                        dp_last_create_error());
            }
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
        fprintf(stderr, "vantrel-bridge: cannot subscribe to the source: %s\n", dp_last_create_error());
        return kExitFailure;
    }
    // The source is subscribed from here on: say so, for whoever starts
    // the sender next.
    if (!options.quiet) {
        char src[1024], dst[1024];
        redact(options.src, src, sizeof src);
        redact(options.dst, dst, sizeof dst);
        fprintf(stderr, "vantrel-bridge: forwarding %s to %s\n", src, dst);
    }
    Destination dst{options.dst};
    Counters total, at_last;
    double last_report = now_seconds();
    int result = kExitOk;
    bool outage = false;
    uint64_t lost_in_outage = 0;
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
                result = kExitFailure;
                break;
            }
            const dp_status sent = dp_pub_send_frame(pub, &hdr, msg != nullptr ? dp_msg_data(msg) : nullptr, bytes);
            dp_msg_free(msg);
            // A destination server that is away fails sends once the reconnect
            // buffer is full: the frame is lost, counted, and the bridge goes on
            // (its publisher reconnects by itself).
            if (sent == DP_ERR_SEND) {
                if (!outage) {
                    fprintf(stderr, "vantrel-bridge: sends to the destination fail, frames are lost: %s\n",
                            dp_ctx_last_error(pub)[0] != '\0' ? dp_ctx_last_error(pub) : dp_strerror(sent));
                }
                outage = true;
                ++total.lost;
                ++lost_in_outage;
            } else if (sent != DP_OK) {
                fprintf(stderr, "vantrel-bridge: forwarding failed: %s\n", dp_strerror(sent));
                result = kExitFailure;
                break;
            } else {
                if (outage) {
                    fprintf(stderr, "vantrel-bridge: sending again; %llu frames lost meanwhile\n",
                            static_cast<unsigned long long>(lost_in_outage));
                    outage = false;
                    lost_in_outage = 0;
                }
                total.count(hdr, bytes);
                if (got == DP_EOS) {
                    if (!options.quiet) fprintf(stderr, "vantrel-bridge: end of stream forwarded\n");
                    if (options.once) break;
                }
            }
        } else if (got == DP_ERR_INTERRUPTED) {
            result = kExitInterrupted;
            break;
        } else if (got == DP_ERR_RECV || got == DP_ERR_INVALID) {
            // A writer that went away or a malformed frame: the stream goes on.
            if (!options.quiet) fprintf(stderr, "vantrel-bridge: source: %s\n", dp_strerror(got));
        } else if (got != DP_ERR_TIMEOUT) {
            fprintf(stderr, "vantrel-bridge: receive failed: %s\n", dp_strerror(got));
            result = kExitFailure;
            break;
        }
        const double now = now_seconds();
        if (now - last_report >= 1.0) {
            if (!options.quiet) report(total, at_last, now - last_report);
            at_last = total;
            last_report = now;
        }
    }
    dst.finish();
    dp_sub_destroy(sub);
    if (!options.quiet || total.lost > 0) {
        fprintf(stderr, "vantrel-bridge: %llu frames forwarded, %llu lost (their sends failed)\n",
                static_cast<unsigned long long>(total.frames),
                static_cast<unsigned long long>(total.lost));
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const int parsed = parse_options(argc, argv, &options);
    if (parsed == 1) return kExitOk;
    if (parsed == 2) return kExitUsage;
    // Ctrl-C and a termination request end the receive; the bridge then
    // drains its publishers and exits 130.
    if (dp_stream_interrupt_on_signal(SIGINT) != DP_OK || dp_stream_interrupt_on_signal(SIGTERM) != DP_OK) {
        fprintf(stderr, "vantrel-bridge: cannot catch SIGINT/SIGTERM\n");
        return kExitFailure;
    }
    return forward(options);
}
