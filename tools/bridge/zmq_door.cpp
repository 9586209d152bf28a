// The ZeroMQ door of vantrel-bridge, the same endpoints and behaviour as
// `vantrel bridge` (python/vantrel/cli/zmq_door.py):
//
//   zmq+tcp://HOST:PORT?type=cf32&rate=2.4M&freq=100M[&bind|&connect][&pattern=push][&tags][&hwm=N][&batch=N]
//
// A message is the raw items of one GNU Radio work call, host byte order;
// with `tags` a header comes first: u16 magic 0x5FF0, u8 version 1, u64
// offset of the first item, u64 tag count, then per tag a u64 offset and
// key, value and srcid as serialized (big-endian) PMTs.
#include "zmq_door.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zmq.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dataplane.h"
#include "exit_status.h"

namespace vantrel_bridge {
namespace {

// Marks a loop ended by a stop signal; main turns it into 128 + the signal.
constexpr int kExitInterrupted = 130;
constexpr uint16_t kTagMagic = 0x5FF0;
constexpr uint8_t kTagVersion = 1;
constexpr size_t kHeadSize = 2 + 1 + 8 + 8;
constexpr uint64_t kMaxTags = 4096;           // more is a broken peer, not a radio
// Kept as int64_t because ZMQ_MAXMSGSIZE takes a 64-bit value. 64 << 20 is 67108864 bytes, or
// 8388608 cf32 items.
constexpr int64_t kMaxMessageBytes = 64 << 20;  // libzmq refuses larger messages
// Bounds the recursion of Reader::pmt, so a deeply nested value cannot use up the stack. The
// outermost value has depth 0, and one nested more than 16 levels down marks the header as broken.
constexpr int kPmtDepth = 16;

// What parse makes of one endpoint string; the initial values here are the defaults for options
// left out. type, itemsize and layout belong together and must change together: itemsize cuts
// messages into items, layout only goes into an error line.
struct Endpoint {
    std::string address;  // tcp://HOST:PORT or ipc:///PATH
    dp_sample_type type = DP_SAMPLE_CF32;
    size_t itemsize = 8;
    const char *layout = "gr_complex (itemsize 8)";
    // A rate of 0 means none was given. from_zmq then needs an rx_rate tag before it can publish;
    // to_zmq reads neither field and takes both values from the stream's blocks.
    double rate = 0, freq = 0;
    int bind = -1;  // -1: the side's default
    bool push = false, tags = false;
    // Counted in messages, not items, and kept as an int because its address goes straight to
    // zmq_setsockopt, which expects that size.
    int hwm = 1000;
    size_t batch = 1;  // coming from ZeroMQ: items a block may gather from waiting messages
};

// Reads a decimal number with at most one prefix letter and leaves *out alone on failure. For
// "2.4M", strtod stops at the M, v becomes 2400000 and end moves to the terminator.
bool si_number(const std::string &text, double *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod consumed nothing, as with a bare "M": without this test the prefix alone would pass
    // as zero.
    if (end == text.c_str()) return false;
    if (*end == 'k' || *end == 'K') v *= 1e3, ++end;
    else if (*end == 'M') v *= 1e6, ++end;
    else if (*end == 'G') v *= 1e9, ++end;
    // Anything after the prefix is refused, so "2.4MHz" fails at the H. strtod also accepts "inf"
    // and "nan" and overflows to infinity, which isfinite turns away before callers do range
    // checks.
    if (*end != '\0' || !isfinite(v)) return false;
    *out = v;
    return true;
}

// An option's number (SI prefixes allowed); one line on stderr and false if it is none.
bool number_option(const std::string &value, const char *text, double *out) {
    if (si_number(value, out)) return true;
    fprintf(stderr, "vantrel-bridge: not a number: '%s' in '%s'\n", value.c_str(), text);
    return false;
}

// One line on stderr and false for an endpoint that cannot be used.
bool parse(const char *text, Endpoint *ep) {
    // The text must contain "://" after a scheme of at least four characters, since the pointer
    // arithmetic and substr(4) below rely on it. Strings accepted by is_zmq_endpoint meet this.
    const char *sep = strstr(text, "://");
    const std::string scheme(text, sep ? static_cast<size_t>(sep - text) : 0);
    const char *rest = sep + 3;
    const char *q = strchr(rest, '?');
    const std::string where(rest, q ? static_cast<size_t>(q - rest) : strlen(rest));
    if (where.empty()) {
        fprintf(stderr, "vantrel-bridge: no address in '%s' (expected %s://HOST:PORT?type=cf32)\n", text,
                scheme.c_str());
        return false;
    }
    // Dropping the first four characters turns zmq+tcp into tcp, the form libzmq understands.
    ep->address = scheme.substr(4) + "://" + where;
    bool bind = false, connect = false;
    // Walks the options from left to right, so a repeated key takes its last value:
    // rate=1M&rate=2M gives 2000000. A trailing & ends the loop quietly, while && yields an item
    // with no name, refused as unknown.
    for (const char *opt = q ? q + 1 : nullptr; opt != nullptr && *opt != '\0';) {
        const char *amp = strchr(opt, '&');
        const std::string item(opt, amp ? static_cast<size_t>(amp - opt) : strlen(opt));
        opt = amp ? amp + 1 : nullptr;
        const size_t eq = item.find('=');
        // Without an = sign, find gives npos and substr(0, npos) is the whole item, which is how
        // flags such as tags arrive as a key.
        const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "type") {
            if (value == "cf32") {
                ep->type = DP_SAMPLE_CF32, ep->itemsize = 8, ep->layout = "gr_complex (itemsize 8)";
            } else if (value == "ci16") {
                ep->type = DP_SAMPLE_CI16, ep->itemsize = 4, ep->layout = "2 x short (itemsize 2, vlen 2)";
            } else if (value == "ci8") {
                ep->type = DP_SAMPLE_CI8, ep->itemsize = 2, ep->layout = "2 x byte (itemsize 1, vlen 2)";
            } else {
                fprintf(stderr, "vantrel-bridge: type=%s cannot cross ZeroMQ (known: cf32, ci16, ci8)\n",
                        value.c_str());
                return false;
            }
        } else if (key == "rate" || key == "freq") {
            double v = 0;
            if (!number_option(value, text, &v)) return false;
            if (v < 0) {
                fprintf(stderr, "vantrel-bridge: %s must not be negative in '%s'\n", key.c_str(), text);
                return false;
            }
            (key == "rate" ? ep->rate : ep->freq) = v;
        } else if (key == "hwm" || key == "batch") {
            double v = 0;
            if (!number_option(value, text, &v)) return false;
            // The upper limit keeps the cast to int below in range, and the floor comparison
            // refuses fractions: 1k passes as 1000, 1.5 does not.
            if (v < 1 || v > 1e9 || v != floor(v)) {
                fprintf(stderr, "vantrel-bridge: must be a whole number of at least 1: '%s' in '%s'\n",
                        value.c_str(), text);
                return false;
            }
            if (key == "hwm") {
                ep->hwm = static_cast<int>(v);
            } else {
                ep->batch = static_cast<size_t>(v);
            }
        } else if (key == "pattern") {
            if (value != "pub" && value != "push") {
                fprintf(stderr, "vantrel-bridge: pattern=%s is not pub or push\n", value.c_str());
                return false;
            }
            ep->push = value == "push";
        } else if (key == "bind") {
            bind = true;
        } else if (key == "connect") {
            connect = true;
        } else if (key == "tags") {
            ep->tags = true;
        } else {
            fprintf(stderr, "vantrel-bridge: unknown option '%s' in '%s' (known: batch, bind, connect, freq, "
                            "hwm, pattern, rate, tags, type)\n", key.c_str(), text);
            return false;
        }
    }
    // Checked only after the loop because the two flags may come in either order. With neither,
    // bind stays -1 and open_socket picks by direction.
    if (bind && connect) {
        fprintf(stderr, "vantrel-bridge: both bind and connect in '%s'\n", text);
        return false;
    }
    ep->bind = bind ? 1 : connect ? 0 : -1;
    return true;
}

// ---- PMT: the subset tags carry ----

struct Pmt {
    // Values that Reader::pmt steps over without interpreting stay kOther, so users must check
    // kind before they read number, secs or frac.
    enum Kind { kOther, kSymbol, kNumber, kTime } kind = kOther;
    std::string symbol;
    double number = 0;
    uint64_t secs = 0;
    double frac = 0;
};

// A cursor over a message's bytes that it does not own. pos never passes n, so n - pos cannot
// wrap. The first failed read clears ok, and from then on take refuses, so a caller can make
// several reads and check ok once.
struct Reader {
    const uint8_t *p;
    size_t n, pos = 0;
    bool ok = true;

    bool take(size_t k, const uint8_t **out) {
        if (!ok || k > n - pos) return ok = false;
        *out = p + pos;
        pos += k;
        return true;
    }
    // Big-endian, as PMTs are: the bytes 01 02 give 258. A failed read returns 0, which looks like
    // a real value, so ok decides whether the result counts.
    uint64_t be(size_t k) {
        const uint8_t *b = nullptr;
        uint64_t v = 0;
        if (take(k, &b)) {
            for (size_t i = 0; i < k; ++i) v = (v << 8) | b[i];
        }
        return v;
    }
    // The header's offsets and counts are in host order, unlike the PMTs between them, so the
    // bytes are copied without swapping.
    uint64_t host64() {
        const uint8_t *b = nullptr;
        uint64_t v = 0;
        if (take(8, &b)) memcpy(&v, b, 8);
        return v;
    }
    // Copies the bit pattern: a cast would convert the integer's value, and a pointer cast would
    // break the aliasing rules.
    static double as_double(uint64_t bits) {
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }

    // Reads one PMT; a tuple of (uint64, double) is taken as a time.
    void pmt(Pmt *out, int depth = 0) {
        if (depth > kPmtDepth) {
            ok = false;
            return;
        }
        const uint8_t kind = static_cast<uint8_t>(be(1));
        if (!ok) return;
        // Receives the parts of compound values, so that a symbol or number inside a pair is not
        // mistaken for the value of the whole.
        Pmt dummy;
        switch (kind) {
        // These kinds have no body: the type byte is all there is to consume, and out stays
        // kOther.
        case 0x00: case 0x01: case 0x06: return;
        case 0x02: {
            // If the length itself is cut short, be gives 0 but ok is already false, so the take
            // below fails too and no symbol is set.
            const size_t len = be(2);
            const uint8_t *b = nullptr;
            if (take(len, &b)) out->kind = Pmt::kSymbol, out->symbol.assign(reinterpret_cast<const char *>(b), len);
            return;
        }
        // The cast to int32_t restores the sign before widening: FF FF FF FF becomes -1 and not
        // 4294967295.
        case 0x03: out->kind = Pmt::kNumber, out->number = static_cast<int32_t>(be(4)); return;
        case 0x0d: out->kind = Pmt::kNumber, out->number = static_cast<double>(static_cast<int64_t>(be(8))); return;
        case 0x0b: out->kind = Pmt::kNumber, out->number = static_cast<double>(be(8)); return;
        case 0x04: out->kind = Pmt::kNumber, out->number = as_double(be(8)); return;
        // Only moves past the two doubles of a complex number; the value that be builds from 16
        // bytes is meaningless and dropped.
        case 0x05: be(16); return;
        case 0x07: case 0x09: pmt(&dummy, depth + 1); pmt(&dummy, depth + 1); return;
        case 0x08: case 0x0c: {
            const uint64_t count = be(4);
            if (count > n - pos) {  // each item takes at least a byte
                ok = false;
                return;
            }
            // Looks at the first element's type byte without consuming it, so a two-element tuple
            // that starts with something else still goes through the general loop below from its
            // first element.
            if (kind == 0x0c && count == 2 && pos < n && p[pos] == 0x0b) {
                be(1);
                const uint64_t secs = be(8);
                // Read as a full PMT, so the second element may be of another type. If it is not a
                // number, out stays kOther, but the reader has still moved past the tuple.
                Pmt frac;
                pmt(&frac, depth + 1);
                if (ok && frac.kind == Pmt::kNumber) out->kind = Pmt::kTime, out->secs = secs, out->frac = frac.number;
                return;
            }
            for (uint64_t i = 0; i < count && ok; ++i) pmt(&dummy, depth + 1);
            return;
        }
        case 0x0a: {
            const uint8_t utype = static_cast<uint8_t>(be(1));
            const uint64_t count = be(4);
            const size_t pad = be(1);
            static const uint8_t widths[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8, 16};
            const uint8_t *b = nullptr;
            // The order matters: utype is checked before it indexes widths, and the padding is
            // consumed before the remaining bytes are measured. Dividing avoids the overflow that
            // multiplying count could cause: with width 8 and 39 bytes left, 39 / 8 = 4, so a
            // count of 5 is refused.
            if (utype >= 12 || !take(pad, &b) || count > (n - pos) / widths[utype]) {
                ok = false;
                return;
            }
            take(count * widths[utype], &b);
            return;
        }
        // The length of an unknown kind cannot be told, so nothing after it could be located; the
        // whole header has to be given up.
        default: ok = false;
        }
    }
};

struct Tag {
    uint64_t offset;
    std::string key;
    Pmt value;
};

// Writes the lowest bytes of v, highest first: put_be(out, 2, 4) appends 00 00 00 02. Higher bits
// that do not fit are cut off, so the caller picks a large enough width.
void put_be(std::vector<uint8_t> *out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_host(std::vector<uint8_t> *out, const void *v, size_t bytes) {
    const uint8_t *b = static_cast<const uint8_t *>(v);
    out->insert(out->end(), b, b + bytes);
}
// The length field has two bytes, so s must be shorter than 65536 characters; the callers pass
// short fixed key names.
void put_symbol(std::vector<uint8_t> *out, const char *s) {
    out->push_back(0x02);
    put_be(out, strlen(s), 2);
    put_host(out, s, strlen(s));
}
void put_double(std::vector<uint8_t> *out, double d) {
    uint64_t bits;
    memcpy(&bits, &d, 8);
    out->push_back(0x04);
    put_be(out, bits, 8);
}
// Appends one whole tag: only the offset is in host order, while key, value and srcid are PMTs.
// The tags follow the fixed header directly, and their number must match the count written there.
void put_tag_number(std::vector<uint8_t> *out, uint64_t offset, const char *key, double v) {
    put_host(out, &offset, 8);
    put_symbol(out, key);
    put_double(out, v);
    out->push_back(0x01);  // srcid #f
}
// Writes the time as the (uint64, double) tuple that Reader::pmt recognizes: whole seconds, then
// the fraction. 1500000000 ns becomes 1 and 0.5. Splitting before converting keeps the large
// seconds part out of the double, which would otherwise lose nanoseconds.
void put_tag_time(std::vector<uint8_t> *out, uint64_t offset, uint64_t ns) {
    put_host(out, &offset, 8);
    put_symbol(out, "rx_time");
    out->push_back(0x0c);
    put_be(out, 2, 4);
    out->push_back(0x0b);
    put_be(out, ns / 1000000000u, 8);
    put_double(out, static_cast<double>(ns % 1000000000u) / 1e9);
    out->push_back(0x01);
}

// Wire type names as the endpoints spell them (cf32), not the library's (CF32).
std::string type_name(dp_sample_type type) {
    std::string name = dp_sample_type_str(type);
    for (char &c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

uint64_t wall_ns() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}
// Used for measuring intervals: unlike wall_ns it does not jump when the host's clock is set.
double mono_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sample time: the last rx_time and its offset, the rate since then; before
// any rx_time the host clock at the first item.
struct Clock {
    // Items per second. Once a base exists, change it through rebase, or the time that passed at
    // the old rate is recomputed at the new one.
    double rate;
    bool based = false;
    uint64_t base_offset = 0, base_ns = 0;

    // The first call without a base fixes one, so later blocks follow the item count and not the
    // jitter of message arrival. With base_offset 1000 and a rate of 1000000, offset 1500 lies
    // 500000 ns after base_ns.
    uint64_t at(uint64_t offset) {
        if (!based) based = true, base_offset = offset, base_ns = wall_ns();
        if (rate <= 0) return base_ns;
        // Subtracted as doubles so that an offset before the base gives a negative distance. Cast
        // to uint64_t and added, it wraps around to the earlier time.
        const double d = static_cast<double>(offset) - static_cast<double>(base_offset);
        return base_ns + static_cast<uint64_t>(llround(d * 1e9 / rate));
    }
    void set(uint64_t offset, uint64_t ns) { based = true, base_offset = offset, base_ns = ns; }
    void rebase(uint64_t offset, double new_rate) {
        // The time at this offset must be worked out while rate still holds the old value. From
        // offset 0 at 1 MHz, a change to 2 MHz at item 1000 sets the base 1 ms later, and item
        // 3000 then lies at 2 ms. Without a base only the rate changes.
        if (based) set(offset, at(offset));
        rate = new_rate;
    }
};

// Returns a socket the caller must close, or null after printing the reason and closing what was
// opened. *monitor is set only for a receiving socket that connects; it too belongs to the caller
// and must be closed before the context is terminated.
void *open_socket(void *ctx, const Endpoint &ep, bool sending, void **monitor) {
    void *sock = zmq_socket(ctx, sending ? (ep.push ? ZMQ_PUSH : ZMQ_XPUB) : (ep.push ? ZMQ_PULL : ZMQ_SUB));
    // In milliseconds: how long unsent messages may hold up zmq_ctx_term after the socket is
    // closed. Like the high-water mark, it is set before bind or connect so that it applies to the
    // connections made there.
    const int linger = 1000;
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sock, sending ? ZMQ_SNDHWM : ZMQ_RCVHWM, &ep.hwm, sizeof ep.hwm);
    if (!sending) {
        const int64_t max = kMaxMessageBytes;
        zmq_setsockopt(sock, ZMQ_MAXMSGSIZE, &max, sizeof max);
        // A SUB socket delivers nothing until it has a subscription, and PULL sockets do not know
        // this option.
        if (!ep.push) zmq_setsockopt(sock, ZMQ_SUBSCRIBE, "", 0);
    }
    // Sources connect, destinations bind, as GNU Radio's blocks expect.
    const bool bind = ep.bind >= 0 ? ep.bind == 1 : sending;
    *monitor = nullptr;
    if (!bind && !sending) {
        // Attached before the connect, or the handshake goes unheard.
        zmq_socket_monitor(sock, "inproc://vantrel-bridge-monitor", ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
        *monitor = zmq_socket(ctx, ZMQ_PAIR);
        zmq_connect(*monitor, "inproc://vantrel-bridge-monitor");
    }
    if ((bind ? zmq_bind(sock, ep.address.c_str()) : zmq_connect(sock, ep.address.c_str())) != 0) {
        fprintf(stderr, "vantrel-bridge: cannot %s %s: %s\n", bind ? "bind" : "connect", ep.address.c_str(),
                zmq_strerror(zmq_errno()));
        if (*monitor) zmq_close(*monitor);
        zmq_close(sock);
        return nullptr;
    }
    fprintf(stderr, "vantrel-bridge: ZeroMQ %s %s %s\n",
            sending ? (ep.push ? "PUSH" : "PUB") : (ep.push ? "PULL" : "SUB"), bind ? "bound to" : "connecting to",
            ep.address.c_str());
    return sock;
}

// Publishes n items as one block; rate and freq go with the block, but the timestamp must have
// been set on pub beforehand. aligned is scratch space owned by the caller, so that repeated
// copies can reuse its memory.
dp_status send_items(dp_ctx *pub, dp_sample_type type, const uint8_t *data, size_t n, double rate, double freq,
                     std::vector<uint8_t> *aligned, size_t itemsize) {
    // A tag header leaves the items at any byte: copy them to an aligned place.
    if (reinterpret_cast<uintptr_t>(data) % 8 != 0) {
        aligned->resize(n * itemsize + 8);
        // Moves up to the next multiple of 8, for which the 8 spare bytes above leave room: an
        // address with remainder 3 moves by 5. The outer % 8 turns a step of 8 into 0 when the
        // buffer is already aligned.
        uint8_t *at = aligned->data() + (8 - reinterpret_cast<uintptr_t>(aligned->data()) % 8) % 8;
        memcpy(at, data, n * itemsize);
        data = at;
    }
    switch (type) {
    case DP_SAMPLE_CI16: return dp_pub_send_ci16(pub, reinterpret_cast<const int16_t *>(data), n, rate, freq);
    case DP_SAMPLE_CI8: return dp_pub_send_ci8(pub, reinterpret_cast<const int8_t *>(data), n, rate, freq);
    default: return dp_pub_send_cf32(pub, reinterpret_cast<const float *>(data), n, rate, freq);
    }
}

// Runs of consecutive items waiting to go out as one block: with batch=N the
// messages already queued join, up to N items, so that small GNU Radio work
// calls cost one publish per N items. A tag, a gap in the offsets or an
// empty queue sends what is gathered; nothing waits for a message that has
// not come. Only the bridge's one thread uses it.
struct Gather {
    std::vector<uint8_t> bytes;  // the gathered items, aligned as the allocator gives
    size_t items = 0;
    uint64_t start = 0;          // offset of the first gathered item
    uint64_t timestamp_ns = 0;
    double rate = 0, freq = 0;

    // True if n items at offset directly continue the run and still fit. With start 1000 and 512
    // items gathered, offset 1512 and n 512 join under a limit of 1024. Rate and frequency need no
    // comparison, because from_zmq changes them only at a tag, and tagged items do not join.
    bool joins(uint64_t offset, size_t n, bool tagged, size_t limit) const {
        return items > 0 && !tagged && offset == start + items && items + n <= limit;
    }
    void add(const uint8_t *data, size_t n, size_t itemsize, uint64_t offset, uint64_t ns, double r, double f) {
        // The first items decide the block's offset, time, rate and frequency; what later calls
        // pass for these is ignored. The old bytes are cleared here and not on sending, so the
        // vector keeps its memory.
        if (items == 0) start = offset, timestamp_ns = ns, rate = r, freq = f, bytes.clear();
        bytes.insert(bytes.end(), data, data + n * itemsize);
        items += n;
    }
};

struct Counts {
    // The totals run for the bridge's whole life; window counts only the items since the last
    // printed line and gives the rate.
    uint64_t messages = 0, items = 0, blocks = 0, lost = 0, refused = 0, window = 0;
    double last = mono_s();
    void report(bool quiet, bool force = false) {
        const double now = mono_s();
        // Prints at most once a second and says nothing while no items arrive. force skips both
        // conditions for the closing line, but quiet wins over it. With 2400000 items in one
        // second the line starts with 2.400 Msps.
        if (quiet || (!force && (now - last < 1.0 || window == 0))) return;
        fprintf(stderr, "vantrel-bridge: %.3f Msps, %llu messages, %llu items, %llu blocks, %llu items lost, "
                        "%llu messages refused\n", static_cast<double>(window) / (now - last) / 1e6,
                static_cast<unsigned long long>(messages), static_cast<unsigned long long>(items),
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(refused));
        last = now, window = 0;
    }
};

int from_zmq(const char *src, const char *dst, bool quiet) {
    Endpoint ep;
    if (!parse(src, &ep)) return kExitUsage;
    dp_ctx *pub = dp_pub_create(dst, ep.type);
    if (pub == nullptr) {
        fprintf(stderr, "vantrel-bridge: cannot publish to the destination: %s\n", dp_last_create_error());
        return kExitFailure;
    }
    void *ctx = zmq_ctx_new();
    void *monitor = nullptr;
    void *sock = open_socket(ctx, ep, false, &monitor);
    if (sock == nullptr) {
        zmq_ctx_term(ctx);
        dp_pub_destroy(pub);
        return kExitUsage;
    }
    fprintf(stderr, "vantrel-bridge: forwarding %s to %s\n", src, dst);
    Counts counts;
    Clock clock{ep.rate};
    double rate = ep.rate, freq = ep.freq;
    bool started = false;
    // The offset just past the last accepted message. With tag headers a larger offset in the next
    // message reveals a loss; without them this is the only source of offsets, so a loss cannot be
    // noticed.
    uint64_t expected = 0;
    std::vector<Tag> tags;
    std::vector<uint8_t> aligned;
    // Positions within the current message where blocks begin, closed by its item count, so
    // neighbouring entries delimit one block.
    std::vector<size_t> cuts;
    int result = kExitOk;
    Gather gather;
    // A publish's outcome: false (and the bridge's failure) when it failed.
    auto sent = [&](dp_status status) {
        if (status != DP_OK) {
            fprintf(stderr, "vantrel-bridge: the stream failed: %s\n", dp_strerror(status));
            result = kExitFailure;
            return false;
        }
        ++counts.blocks;
        return true;
    };
    auto flush = [&](Gather *g) {
        if (g->items == 0) return true;
        dp_ctx_set_timestamp_ns(pub, g->timestamp_ns);
        const size_t n = g->items;
        // Only the count is reset: bytes still holds the items being published on the next line
        // and is cleared by the next add.
        g->items = 0;
        return sent(send_items(pub, ep.type, g->bytes.data(), n, g->rate, g->freq, &aligned, ep.itemsize));
    };
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    for (;;) {
        if (dp_stream_interrupted()) {
            result = kExitInterrupted;
            break;
        }
        counts.report(quiet);
        zmq_pollitem_t items[2] = {{sock, 0, ZMQ_POLLIN, 0}, {monitor, 0, ZMQ_POLLIN, 0}};
        // The 200 ms limit lets the loop see a stop signal on a silent socket. A poll cut short by
        // a signal returns below zero and takes the same path back to the check at the top.
        if (zmq_poll(items, monitor ? 2 : 1, 200) <= 0) {
            if (!flush(&gather)) break;  // what a refused last message left
            continue;
        }
        if (monitor && (items[1].revents & ZMQ_POLLIN)) {
            int more = 0;
            size_t more_size = sizeof more;
            // An event arrives as several frames. They must be read together, or the rest would
            // wake the next poll and count as another connection.
            do {
                zmq_msg_t ev;
                zmq_msg_init(&ev);
                zmq_msg_recv(&ev, monitor, 0);
                zmq_msg_close(&ev);
                zmq_getsockopt(monitor, ZMQ_RCVMORE, &more, &more_size);
            } while (more);
            fprintf(stderr, "vantrel-bridge: ZeroMQ connected to %s\n", ep.address.c_str());
        }
        // A monitor event alone also ends the poll; going on without a message would block in the
        // receive below, where the stop check is not reached.
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        // With a key the key frame comes first: the items are in the last.
        int more = 0;
        size_t more_size = sizeof more;
        do {
            if (zmq_msg_recv(&msg, sock, 0) < 0) break;
            zmq_getsockopt(sock, ZMQ_RCVMORE, &more, &more_size);
        } while (more);
        ++counts.messages;
        // Points into msg and stays valid only until the next receive. Gathered items are
        // therefore copied, while unbatched ones are published before the loop goes round.
        const uint8_t *data = static_cast<const uint8_t *>(zmq_msg_data(&msg));
        size_t size = zmq_msg_size(&msg);
        uint64_t offset = started ? expected : 0;
        tags.clear();
        if (ep.tags) {
            Reader r{data, size};
            const uint16_t magic = static_cast<uint16_t>(size >= kHeadSize ? data[0] | (data[1] << 8) : 0);
            if (size < kHeadSize || magic != kTagMagic || data[2] != kTagVersion) {
                ++counts.refused;
                fprintf(stderr, "vantrel-bridge: message %llu refused: no tag header (expected magic 0x%04x, "
                                "version %d): is the GNU Radio block's pass_tags on?\n",
                        static_cast<unsigned long long>(counts.messages), kTagMagic, kTagVersion);
                // A refused message leaves started and expected as they were, so its items appear
                // as a gap once the next tagged message is accepted.
                continue;
            }
            // Magic and version were checked on the raw bytes above, so reading resumes at the
            // offset field.
            r.pos = 3;
            offset = r.host64();
            const uint64_t count = r.host64();
            // Clearing ok keeps the loop from starting and sends the message down the same path as
            // a damaged header.
            if (count > kMaxTags) r.ok = false;
            for (uint64_t i = 0; i < count && r.ok; ++i) {
                Tag t;
                t.offset = r.host64();
                // srcid is not used, but it must be read, because the next tag starts right behind
                // it.
                Pmt key, srcid;
                r.pmt(&key);
                r.pmt(&t.value);
                r.pmt(&srcid);
                t.key = key.symbol;
                if (r.ok) tags.push_back(t);
            }
            if (!r.ok) {
                ++counts.refused;
                fprintf(stderr, "vantrel-bridge: message %llu refused: broken tag header\n",
                        static_cast<unsigned long long>(counts.messages));
                continue;
            }
            // The reader now stands behind the last tag, where the items begin. The position
            // depends on the tags' lengths, so it is often not a multiple of 8 and send_items may
            // have to copy.
            data += r.pos;
            size -= r.pos;
        }
        if (size % ep.itemsize != 0) {
            ++counts.refused;
            fprintf(stderr, "vantrel-bridge: message %llu refused: %zu bytes is not a whole number of %s items; "
                            "expected %s, %zu bytes an item\n", static_cast<unsigned long long>(counts.messages),
                    size, type_name(ep.type).c_str(), ep.layout, ep.itemsize);
            continue;
        }
        const size_t n = size / ep.itemsize;
        if (started && offset > expected) {
            counts.lost += offset - expected;
            fprintf(stderr, "vantrel-bridge: %llu items lost before offset %llu (ZeroMQ dropped messages at "
                            "its high-water mark)\n", static_cast<unsigned long long>(offset - expected),
                    static_cast<unsigned long long>(offset));
        } else if (!started && offset > 0) {
            fprintf(stderr, "vantrel-bridge: joined at item offset %llu: the items before it were sent before "
                            "this subscriber joined\n", static_cast<unsigned long long>(offset));
        }
        started = true;
        expected = offset + n;
        // A rate, frequency or time tag starts a new block at its item.
        cuts.assign(1, 0);
        bool tag_at_start = false;
        for (const Tag &t : tags) {
            if ((t.key == "rx_rate" || t.key == "rx_freq" || t.key == "rx_time") && t.offset >= offset &&
                t.offset < offset + n) {
                // With offset 1000, 500 items and a tag at 1200, the cuts become 0, 200 and 500:
                // two blocks of 200 and 300 items. Tags outside the message make no cut.
                cuts.push_back(t.offset - offset);
                tag_at_start = tag_at_start || t.offset == offset;
            }
        }
        // Tags may come in any order and several may share an item; sorting and removing
        // duplicates leaves one cut for each position.
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(n);
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            const size_t lo = cuts[c], hi = cuts[c + 1];
            // Tags take effect before their block is sent. rx_time and rx_rate on the same item
            // work in either order: rebase keeps the time at that item, and set does not touch the
            // rate.
            for (const Tag &t : tags) {
                if (t.offset != offset + lo) continue;
                if (t.key == "rx_time" && t.value.kind == Pmt::kTime && isfinite(t.value.frac)) {
                    clock.set(offset + lo, t.value.secs * 1000000000u + static_cast<uint64_t>(llround(t.value.frac * 1e9)));
                } else if (t.key == "rx_rate" && t.value.kind == Pmt::kNumber && t.value.number >= 0 &&
                           isfinite(t.value.number)) {
                    clock.rebase(offset + lo, t.value.number);
                    rate = t.value.number;
                } else if (t.key == "rx_freq" && t.value.kind == Pmt::kNumber && isfinite(t.value.number)) {
                    freq = t.value.number;
                }
            }
            // Reached for an empty message, where both cuts are 0: there is nothing to publish.
            if (hi == lo) continue;
            if (!(rate > 0)) {
                // A block says its rate: without one nothing can be published.
                fprintf(stderr, "vantrel-bridge: no sample rate for the items at offset %llu: give rate= in the "
                                "endpoint, or tag the items with rx_rate\n",
                        static_cast<unsigned long long>(offset + lo));
                result = kExitFailure;
                // Leaves only the loop over the blocks; the check of result behind it ends the
                // bridge.
                break;
            }
            // A cut beyond 0 exists only because of a tag, so those blocks are tagged by their
            // position; the flag is needed only for a tag on the very first item.
            const bool tagged = lo > 0 || tag_at_start;
            if (ep.batch > 1 && gather.joins(offset + lo, hi - lo, tagged, ep.batch)) {
                // The time is passed as 0 because the run already has that of its first item.
                gather.add(data + lo * ep.itemsize, hi - lo, ep.itemsize, offset + lo, 0, rate, freq);
                continue;
            }
            // The gathered run is older than this block and must go out first to keep the items in
            // order.
            if (!flush(&gather)) break;
            if (ep.batch > 1) {
                // Starts a new run, even if this block alone exceeds batch: the limit governs
                // joining and does not split a message. The check after the loop then sends it at
                // once.
                gather.add(data + lo * ep.itemsize, hi - lo, ep.itemsize, offset + lo, clock.at(offset + lo), rate,
                           freq);
                continue;
            }
            dp_ctx_set_timestamp_ns(pub, clock.at(offset + lo));
            if (!sent(send_items(pub, ep.type, data + lo * ep.itemsize, hi - lo, rate, freq, &aligned, ep.itemsize))) {
                break;
            }
        }
        if (result != kExitOk) break;
        counts.items += n;
        counts.window += n;
        // A timeout of 0 only looks whether a message is already waiting, so gathering adds no
        // delay when the queue is empty.
        zmq_pollitem_t more_waiting = {sock, 0, ZMQ_POLLIN, 0};
        if (gather.items >= ep.batch || zmq_poll(&more_waiting, 1, 0) <= 0) {
            if (!flush(&gather)) break;
        }
    }
    // A stop signal still delivers what was gathered. If this publish fails, result changes to a
    // failure and the end of stream below is skipped.
    if (result != kExitFailure) flush(&gather);
    zmq_msg_close(&msg);
    // zmq_ctx_term waits until every socket of the context is closed, so the monitor's must go as
    // well as the main one.
    if (monitor) {
        zmq_socket_monitor(sock, nullptr, 0);
        zmq_close(monitor);
    }
    zmq_close(sock);
    zmq_ctx_term(ctx);
    if (result != kExitFailure) {
        // The ZeroMQ side has no end of stream: ending the bridge ends the stream.
        dp_pub_send_eos(pub);
        dp_pub_flush(pub, 5000);
        dp_stream_drain(pub, 5000);
    }
    dp_pub_destroy(pub);
    counts.report(quiet, true);
    fprintf(stderr, "vantrel-bridge: %s\n", result == kExitInterrupted ? "interrupted" : "stopped");
    return result;
}

int to_zmq(const char *src, const char *dst, bool once, bool quiet) {
    Endpoint ep;
    if (!parse(dst, &ep)) return kExitUsage;
    void *ctx = zmq_ctx_new();
    void *unused = nullptr;
    void *sock = open_socket(ctx, ep, true, &unused);
    if (sock == nullptr) {
        zmq_ctx_term(ctx);
        return kExitUsage;
    }
    int result = kExitOk;
    // Declared ahead of the first goto, like the other variables at this level, since C++ forbids
    // jumping over an initialization. Null tells the cleanup at done that there is no subscriber
    // to destroy.
    dp_ctx *sub = nullptr;
    Counts counts;
    std::vector<uint8_t> out;
    std::vector<float> converted;
    bool first = true;
    // offset counts the items sent since the start and does not jump when blocks are missing from
    // the stream; a gap shows only as a fresh rx_time tag.
    uint64_t offset = 0, last_seq = 0;
    double last_rate = 0, last_freq = 0;
    // A PUSH socket has no subscriptions to wait for: its sends block while no peer can take the
    // message.
    if (!ep.push) {
        // Nothing is read from the stream before a subscriber is there to get it.
        fprintf(stderr, "vantrel-bridge: waiting for a ZeroMQ subscriber\n");
        for (;;) {
            if (dp_stream_interrupted()) {
                result = kExitInterrupted;
                goto done;
            }
            zmq_pollitem_t item = {sock, 0, ZMQ_POLLIN, 0};
            // The join is only noticed here; its message stays queued and is removed by the loop
            // that drains later joins.
            if (zmq_poll(&item, 1, 200) > 0) break;
        }
        fprintf(stderr, "vantrel-bridge: a ZeroMQ subscriber joined\n");
    }
    sub = dp_sub_create(src);
    if (sub == nullptr) {
        fprintf(stderr, "vantrel-bridge: cannot subscribe to the source: %s\n", dp_last_create_error());
        result = kExitFailure;
        goto done;
    }
    dp_sub_set_timeout(sub, 200);
    fprintf(stderr, "vantrel-bridge: forwarding %s to %s\n", src, dst);
    for (;;) {
        counts.report(quiet);
        if (!ep.push) {
            zmq_pollitem_t item = {sock, 0, ZMQ_POLLIN, 0};
            while (zmq_poll(&item, 1, 0) > 0) {  // later subscribers' joins
                // Only removes the message from the queue. zmq_recv cuts off what exceeds the
                // buffer, which is harmless because the content is not used.
                char drop[256];
                zmq_recv(sock, drop, sizeof drop, ZMQ_DONTWAIT);
            }
        }
        dp_msg *msg = nullptr;
        dp_frame_header hdr;
        const dp_status got = dp_sub_recv(sub, &msg, &hdr);
        if (got == DP_EOS) {
            dp_msg_free(msg);
            // Without once the loop waits for further blocks. first, offset and last_seq keep
            // their values, so item offsets run on across the end of a stream.
            if (once) break;
            continue;
        }
        if (got == DP_ERR_INTERRUPTED) {
            result = kExitInterrupted;
            break;
        }
        if (got == DP_ERR_TIMEOUT || got == DP_ERR_RECV || got == DP_ERR_INVALID) continue;
        if (got != DP_OK) {
            fprintf(stderr, "vantrel-bridge: the stream failed: %s\n", dp_strerror(got));
            result = kExitFailure;
            break;
        }
        if (hdr.kind != DP_KIND_SAMPLES) {
            dp_msg_free(msg);
            continue;
        }
        const uint8_t *payload = static_cast<const uint8_t *>(dp_msg_data(msg));
        const size_t n = hdr.num_samples;
        size_t bytes = dp_msg_size(msg);
        if (hdr.sample_type != ep.type) {
            if (ep.type != DP_SAMPLE_CF32) {
                fprintf(stderr, "vantrel-bridge: the stream carries %s blocks but the endpoint sends type=%s items; "
                                "use type=%s (or type=cf32, which takes any)\n",
                        type_name(hdr.sample_type).c_str(), type_name(ep.type).c_str(),
                        type_name(hdr.sample_type).c_str());
                dp_msg_free(msg);
                result = kExitFailure;
                break;
            }
            converted.resize(2 * n);
            dp_convert_to_cf32(hdr.sample_type, payload, n, converted.data());
            payload = reinterpret_cast<const uint8_t *>(converted.data());
            bytes = n * 8;
        }
        // Without tags the header stays empty, and the message below consists of the items alone.
        out.clear();
        if (ep.tags) {
            // The sequence number can only be compared once a block has been sent, hence the test
            // of first. The rate and frequency tests below count the first block as a change, so
            // the first message carries all three tags.
            const bool gap = !first && hdr.seq != last_seq + 1;
            const bool new_rate = first || hdr.sample_rate != last_rate;
            const bool new_freq = first || hdr.center_freq != last_freq;
            // Must equal the number of put_tag calls below, or the receiver misreads the items as
            // tags. The first block gives 1 + 1 + 1 = 3, a bare gap 1, a new rate 2 and a new
            // frequency alone 1.
            const uint64_t count = static_cast<uint64_t>(first || gap || new_rate) + new_rate + new_freq;
            put_host(&out, &kTagMagic, 2);
            out.push_back(kTagVersion);
            put_host(&out, &offset, 8);
            put_host(&out, &count, 8);
            // A new rate brings a time too, so a receiver that counts time from the last rx_time
            // starts again at the item where the rate changes.
            if (first || gap || new_rate) put_tag_time(&out, offset, hdr.timestamp_ns);
            if (new_rate) put_tag_number(&out, offset, "rx_rate", hdr.sample_rate);
            if (new_freq) put_tag_number(&out, offset, "rx_freq", hdr.center_freq);
        }
        zmq_msg_t z;
        zmq_msg_init_size(&z, out.size() + bytes);
        memcpy(zmq_msg_data(&z), out.data(), out.size());
        memcpy(static_cast<uint8_t *>(zmq_msg_data(&z)) + out.size(), payload, bytes);
        // Only now can the stream's message go: until the copy above, payload may still point into
        // it.
        dp_msg_free(msg);
        // Repeats a send interrupted by a signal unless that signal asks the bridge to stop. A
        // PUSH socket waits here when its queues are full, while XPUB drops messages for a
        // subscriber at its high-water mark.
        while (zmq_msg_send(&z, sock, 0) < 0 && zmq_errno() == EINTR && !dp_stream_interrupted()) {
        }
        zmq_msg_close(&z);
        first = false;
        last_seq = hdr.seq, last_rate = hdr.sample_rate, last_freq = hdr.center_freq;
        offset += n;
        ++counts.messages, ++counts.blocks;
        counts.items += n, counts.window += n;
    }
done:
    if (sub) dp_sub_destroy(sub);
    zmq_close(sock);
    zmq_ctx_term(ctx);
    counts.report(quiet, true);
    fprintf(stderr, "vantrel-bridge: %s\n", result == kExitInterrupted ? "interrupted"
                                             : result == kExitFailure ? "stopped" : "end of stream");
    return result;
}

}  // namespace

// Both prefixes are 10 characters long. Other transports behind zmq+ are not recognized and count
// as vantrel streams.
bool is_zmq_endpoint(const char *endpoint) {
    return strncmp(endpoint, "zmq+tcp://", 10) == 0 || strncmp(endpoint, "zmq+ipc://", 10) == 0;
}

// At least one of the two must be a ZeroMQ endpoint: if src is not, dst goes to to_zmq without a
// check, and parse relies on its scheme. once matters only in that direction.
int zmq_bridge(const char *src, const char *dst, bool once, bool quiet) {
    const bool from = is_zmq_endpoint(src), to = is_zmq_endpoint(dst);
    if (from && to) {
        fprintf(stderr, "vantrel-bridge: SRC and DST are both ZeroMQ endpoints: one end must be a vantrel stream\n");
        return kExitUsage;
    }
    return from ? from_zmq(src, dst, quiet) : to_zmq(src, dst, once, quiet);
}

}  // namespace vantrel_bridge
