// vantrel-capture: stream a SoapySDR receive device to an endpoint.
//
// A device thread reads straight into the slots of a bounded pool; a
// publishing thread sends each filled slot as one block. A sample is copied
// once after the driver wrote it: by the library, into its frame.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Types.hpp>
#include <SoapySDR/Version.hpp>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr size_t kPoolSlots = 16;
// A timeout means a stalled device, not a slow block: well above a block's
// duration.
constexpr double kMinReadTimeoutS = 0.5;
// A device that delivers nothing for this long is taken as unplugged (its
// driver may only time out, never fail): the capture ends with exit 1.
constexpr double kDefaultStallS = 5.0;

const char kUsage[] =
    "usage: vantrel-capture [options] SOAPY_ARGS DST\n"
    "       vantrel-capture --probe SOAPY_ARGS\n"
    "       vantrel-capture --list [SOAPY_ARGS]\n"
    "\n"
    "Open the SoapySDR device named by SOAPY_ARGS (\"driver=rtlsdr\",\n"
    "\"driver=audio\", ...) and publish its samples to DST (nats://HOST:PORT/NAME\n"
    "or shm://NAME) in the wire type of its native format: CS16 as ci16, CF32\n"
    "as cf32, CS8 as ci8, CU8 as ci8 (minus 128). Timestamps are the device's\n"
    "hardware time where it has one, else the host clock at the first sample\n"
    "advanced by the sample count. Overflows, timeouts and blocks the\n"
    "publisher could not take become sequence gaps, counted in the summary.\n"
    "\n"
    "  --rate HZ        sample rate (default: the device's)\n"
    "  --freq HZ        centre frequency\n"
    "  --gain DB        overall gain\n"
    "  --bandwidth HZ   filter bandwidth\n"
    "  --antenna NAME   antenna\n"
    "  --channel N      receive channel (default 0)\n"
    "  --duration S     stop after S seconds of samples (default: until a signal)\n"
    "  --block N        samples per block (default: a twentieth of a second, at most 65536)\n"
    "  --stall S        end with exit 1 when the device delivers nothing for S seconds\n"
    "                   (unplugged; default 5, 0: wait for ever)\n"
    "  --control EP     answer retuning requests on EP (default for a nats:// or\n"
    "                   tls:// DST: NAME.ctl on its server; a shm:// DST has none\n"
    "                   unless given): JSON with any of freq_hz, gain_db, rate_hz,\n"
    "                   replied to with {\"ok\": true, ...the values in force}\n"
    "  --quiet          no per-second figures on stderr\n"
    "  --probe          print the device's channels, formats and ranges, then exit\n"
    "  --list           print the devices SoapySDR finds (driver, label, serial), then exit\n"
    "  --help, --version\n"
    "\n"
    "Example: vantrel-capture driver=rtlsdr nats://127.0.0.1:4222/radio1 --rate 2.4e6 --freq 100e6 --gain 30\n"
    "\n"
    "Exit status: 0 nothing lost, 1 anything lost (overflows, gaps) or a failure, 2 usage,\n"
    "129/130/143 ended by SIGHUP/Ctrl-C/SIGTERM (the stream is ended cleanly; these win).\n";

std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int signo) { g_stop_signal.store(signo, std::memory_order_relaxed); }

struct Options {
    std::string args;
    std::string dst;
    double rate_hz = 0, freq_hz = NAN, gain_db = NAN, bandwidth_hz = 0, duration_s = 0;
    double stall_s = kDefaultStallS;
    std::string antenna;
    std::string control;
    size_t channel = 0;
    size_t block = 0;
    bool quiet = false, probe = false, list = false;
};

bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// 0 parsed, 1 help or version shown, 2 usage error (message printed).
int parse_options(int argc, char **argv, Options *o) {
    std::vector<const char *> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](double *out, bool positive) {
            if (i + 1 >= argc) {
                fprintf(stderr, "vantrel-capture: %s needs a value (see --help)\n", arg.c_str());
                return false;
            }
            const char *text = argv[++i];
            if (!parse_number(text, out) || (positive && *out <= 0)) {
                fprintf(stderr, "vantrel-capture: %s: not a %snumber: '%s'\n", arg.c_str(),
                        positive ? "positive " : "", text);
                return false;
            }
            return true;
        };
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 1;
        } else if (arg == "--version") {
            printf("vantrel-capture %s (SoapySDR %s)\n", dp_version(), SoapySDR::getLibVersion().c_str());
            return 1;
        } else if (arg == "--rate") {
            if (!value(&o->rate_hz, true)) return 2;
        } else if (arg == "--freq") {
            if (!value(&o->freq_hz, false)) return 2;
        } else if (arg == "--gain") {
            if (!value(&o->gain_db, false)) return 2;
        } else if (arg == "--bandwidth") {
            if (!value(&o->bandwidth_hz, true)) return 2;
        } else if (arg == "--duration") {
            if (!value(&o->duration_s, true)) return 2;
        } else if (arg == "--stall") {
            if (!value(&o->stall_s, false)) return 2;
            if (o->stall_s < 0) {
                fprintf(stderr, "vantrel-capture: --stall: not a number of seconds of at least 0: '%s'\n", argv[i]);
                return 2;
            }
        } else if (arg == "--channel" || arg == "--block") {
            if (!value(&number, arg == "--block")) return 2;
            if (number < 0 || number != std::floor(number) || number > 1e9) {
                fprintf(stderr, "vantrel-capture: %s: not a whole number: '%s'\n", arg.c_str(), argv[i]);
                return 2;
            }
            (arg == "--block" ? o->block : o->channel) = static_cast<size_t>(number);
        } else if (arg == "--antenna") {
            if (i + 1 >= argc) {
                fprintf(stderr, "vantrel-capture: --antenna needs a name (see --help)\n");
                return 2;
            }
            o->antenna = argv[++i];
        } else if (arg == "--control") {
            if (i + 1 >= argc) {
                fprintf(stderr, "vantrel-capture: --control needs an endpoint (see --help)\n");
                return 2;
            }
            o->control = argv[++i];
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else if (arg == "--probe") {
            o->probe = true;
        } else if (arg == "--list") {
            o->list = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "vantrel-capture: unknown option '%s' (see --help)\n", arg.c_str());
            return 2;
        } else {
            positional.push_back(argv[i]);
        }
    }
    const size_t want = o->list ? positional.size() : (o->probe ? 1 : 2);
    if (positional.size() != want || (o->list && positional.size() > 1)) {
        fprintf(stderr, "vantrel-capture: %s (see --help)\n",
                o->list ? "--list takes at most SOAPY_ARGS"
                        : (o->probe ? "--probe takes SOAPY_ARGS only" : "need SOAPY_ARGS and DST"));
        return 2;
    }
    if (!positional.empty()) o->args = positional[0];
    if (positional.size() > 1) o->dst = positional[1];
    return 0;
}

double seconds_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string ranges_text(const SoapySDR::RangeList &ranges, double scale, const char *unit) {
    std::string out;
    char text[96];
    for (const auto &r : ranges) {
        if (r.minimum() == r.maximum()) {
            snprintf(text, sizeof text, "%s%g %s", out.empty() ? "" : ", ", r.minimum() / scale, unit);
        } else {
            snprintf(text, sizeof text, "%s[%g, %g] %s", out.empty() ? "" : ", ", r.minimum() / scale,
                     r.maximum() / scale, unit);
        }
        out += text;
    }
    return out.empty() ? "none" : out;
}

std::string join(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "none" : out;
}

int list_devices(const Options &o) {
    const SoapySDR::KwargsList found = SoapySDR::Device::enumerate(o.args);
    for (const auto &device : found) {
        auto get = [&](const char *key) {
            const auto it = device.find(key);
            return it == device.end() ? std::string("-") : it->second;
        };
        printf("driver=%s\tlabel=%s\tserial=%s\targs=%s\n", get("driver").c_str(), get("label").c_str(),
               get("serial").c_str(), SoapySDR::KwargsToString(device).c_str());
    }
    fprintf(stderr, "vantrel-capture: %zu device%s found\n", found.size(), found.size() == 1 ? "" : "s");
    return kExitOk;
}

int probe_device(SoapySDR::Device *dev) {
    printf("driver: %s\nhardware: %s\n", dev->getDriverKey().c_str(), dev->getHardwareKey().c_str());
    for (const auto &kv : dev->getHardwareInfo()) printf("  %s=%s\n", kv.first.c_str(), kv.second.c_str());
    const size_t channels = dev->getNumChannels(SOAPY_SDR_RX);
    printf("rx channels: %zu\nhardware time: %s\n", channels, dev->hasHardwareTime() ? "yes" : "no");
    for (size_t ch = 0; ch < channels; ++ch) {
        double full_scale = 0;
        const std::string native = dev->getNativeStreamFormat(SOAPY_SDR_RX, ch, full_scale);
        printf("channel %zu:\n", ch);
        printf("  formats: %s (native %s, full scale %g)\n", join(dev->getStreamFormats(SOAPY_SDR_RX, ch)).c_str(),
               native.c_str(), full_scale);
        printf("  antennas: %s\n", join(dev->listAntennas(SOAPY_SDR_RX, ch)).c_str());
        const SoapySDR::Range gain = dev->getGainRange(SOAPY_SDR_RX, ch);
        printf("  gain: [%g, %g] dB\n", gain.minimum(), gain.maximum());
        for (const auto &name : dev->listGains(SOAPY_SDR_RX, ch)) {
            const SoapySDR::Range g = dev->getGainRange(SOAPY_SDR_RX, ch, name);
            printf("    %s: [%g, %g] dB\n", name.c_str(), g.minimum(), g.maximum());
        }
        printf("  frequency: %s\n", ranges_text(dev->getFrequencyRange(SOAPY_SDR_RX, ch), 1e6, "MHz").c_str());
        printf("  sample rate: %s\n", ranges_text(dev->getSampleRateRange(SOAPY_SDR_RX, ch), 1e6, "MS/s").c_str());
        printf("  bandwidth: %s\n", ranges_text(dev->getBandwidthRange(SOAPY_SDR_RX, ch), 1e6, "MHz").c_str());
    }
    return kExitOk;
}

// The stream format to ask the driver for, and the wire type it goes out as.
struct Wire {
    std::string format;
    dp_sample_type type;
    bool unsigned8;  // CU8: subtract 128 in place
};

Wire pick_wire(SoapySDR::Device *dev, size_t channel) {
    double full_scale = 0;
    const std::string native = dev->getNativeStreamFormat(SOAPY_SDR_RX, channel, full_scale);
    if (native == SOAPY_SDR_CS16) return {native, DP_SAMPLE_CI16, false};
    if (native == SOAPY_SDR_CF32) return {native, DP_SAMPLE_CF32, false};
    if (native == SOAPY_SDR_CS8) return {native, DP_SAMPLE_CI8, false};
    if (native == SOAPY_SDR_CU8) return {native, DP_SAMPLE_CI8, true};
    // Anything else (CS12, CU16, CF64, ...): the driver converts.
    if (native == SOAPY_SDR_CF64) return {SOAPY_SDR_CF32, DP_SAMPLE_CF32, false};
    return {SOAPY_SDR_CS16, DP_SAMPLE_CI16, false};
}

// One block's worth of samples and what the publisher needs to send it.
struct Slot {
    std::vector<unsigned char> data;
    size_t samples = 0;
    uint64_t seq = 0;
    uint64_t timestamp_ns = 0;
    double rate_hz = 0, freq_hz = 0;
    bool eos = false;
};

// The pool between the two threads. Each slot is either free (owned by the
// pool), being filled (device thread) or queued and then being sent
// (publishing thread); only the lists move under the mutex, the slots'
// contents belong to whichever thread holds the slot.
class Pool {
public:
    Pool(size_t slots, size_t bytes) : slots_(slots) {
        for (auto &slot : slots_) {
            slot.data.resize(bytes);
            free_.push_back(&slot);
        }
    }
    Slot *take_free() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return nullptr;
        Slot *slot = free_.back();
        free_.pop_back();
        return slot;
    }
    void give_free(Slot *slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(slot);
    }
    void queue(Slot *slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.push_back(slot);
        }
        cv_.notify_one();
    }
    Slot *next_ready(double wait_s) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::duration<double>(wait_s), [&] { return !ready_.empty(); });
        if (ready_.empty()) return nullptr;
        Slot *slot = ready_.front();
        ready_.pop_front();
        return slot;
    }

private:
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Slot *> free_;
    std::deque<Slot *> ready_;
};

// Counters: written by the device thread, read by the publishing thread for
// its figures; relaxed, each a count on its own.
struct DeviceCounters {
    std::atomic<uint64_t> overflows{0}, timeouts{0}, dropped_blocks{0}, gaps{0};
};

// What is in force: written by the control thread after the device took a
// change, read by the device thread for each block's header; relaxed, each
// value on its own. `retimed` (release/acquire) tells the device thread that
// the rate changed and its host-clock anchor must start again.
struct Tuning {
    std::atomic<double> rate_hz{0}, freq_hz{0};
    std::atomic<bool> retimed{false};
};

// A number after "key": in a flat JSON object; false when the key is absent.
bool json_number(const std::string &text, const char *key, double *out, bool *bad) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return false;
    at = text.find_first_not_of(" \t\r\n", at + quoted.size());
    if (at == std::string::npos || text[at] != ':') {
        *bad = true;
        return false;
    }
    const char *start = text.c_str() + at + 1;
    char *end = nullptr;
    const double value = strtod(start, &end);
    if (end == start || !std::isfinite(value)) {
        *bad = true;
        return false;
    }
    *out = value;
    return true;
}

std::string json_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        out += c;
    }
    return out;
}

// The control name: requests to retune, answered one at a time.
struct ControlLoop {
    SoapySDR::Device *dev;
    size_t channel;
    Tuning *tuning;
    dp_ctx *rep;

    std::string handle(const std::string &request) {
        double freq = 0, gain = 0, rate = 0;
        bool bad = false;
        const bool has_freq = json_number(request, "freq_hz", &freq, &bad);
        const bool has_gain = json_number(request, "gain_db", &gain, &bad);
        const bool has_rate = json_number(request, "rate_hz", &rate, &bad);
        if (bad || request.find('{') == std::string::npos || !(has_freq || has_gain || has_rate)) {
            return "{\"ok\": false, \"error\": \"expected a JSON object with any of freq_hz, gain_db, rate_hz\"}";
        }
        if (has_rate && rate <= 0) return "{\"ok\": false, \"error\": \"rate_hz must be above 0\"}";
        try {
            if (has_rate) {
                dev->setSampleRate(SOAPY_SDR_RX, channel, rate);
                tuning->rate_hz.store(dev->getSampleRate(SOAPY_SDR_RX, channel), std::memory_order_relaxed);
                tuning->retimed.store(true, std::memory_order_release);
            }
            if (has_freq) {
                dev->setFrequency(SOAPY_SDR_RX, channel, freq);
                tuning->freq_hz.store(dev->getFrequency(SOAPY_SDR_RX, channel), std::memory_order_relaxed);
            }
            if (has_gain) dev->setGain(SOAPY_SDR_RX, channel, gain);
        } catch (const std::exception &e) {
            return std::string("{\"ok\": false, \"error\": \"") + json_escape(e.what()) + "\"}";
        }
        char reply[256];
        snprintf(reply, sizeof reply, "{\"ok\": true, \"freq_hz\": %.17g, \"gain_db\": %.17g, \"rate_hz\": %.17g}",
                 tuning->freq_hz.load(std::memory_order_relaxed), dev->getGain(SOAPY_SDR_RX, channel),
                 tuning->rate_hz.load(std::memory_order_relaxed));
        return reply;
    }

    void run() {
        dp_rep_set_timeout(rep, 250);
        while (g_stop_signal.load(std::memory_order_relaxed) == 0) {
            dp_msg *msg = nullptr;
            size_t len = 0;
            if (dp_rep_recv(rep, &msg, &len) != DP_OK) continue;
            const std::string request(static_cast<const char *>(dp_msg_data(msg)), len);
            dp_msg_free(msg);
            const std::string reply = handle(request);
            dp_rep_send(rep, reply.data(), reply.size());
        }
    }
};

// The control endpoint: given, or NAME.ctl on a nats:// or tls:// DST's server.
std::string control_endpoint(const Options &o) {
    if (!o.control.empty()) return o.control;
    if (o.dst.compare(0, 7, "nats://") != 0 && o.dst.compare(0, 6, "tls://") != 0) return "";
    const size_t server = o.dst.find("://") + 3;
    const size_t slash = o.dst.find('/', server);
    if (slash == std::string::npos) return o.dst + "/default.ctl";
    std::string name = o.dst.substr(slash + 1);
    name = name.substr(0, name.find('?'));
    return o.dst.substr(0, slash) + "/" + (name.empty() ? "default" : name) + ".ctl";
}

struct DeviceLoop {
    SoapySDR::Device *dev;
    SoapySDR::Stream *stream;
    Wire wire;
    double rate_hz;
    size_t block;
    uint64_t total_samples;  // 0: no limit
    double stall_s;          // 0: no limit
    Pool *pool;
    DeviceCounters *counters;
    Tuning *tuning;
    std::string error;  // set by the device thread before it ends

    void run() {
        const size_t element = dp_sample_size(wire.type);
        const long timeout_us =
            static_cast<long>(1e6 * std::max(kMinReadTimeoutS, 4.0 * static_cast<double>(block) / rate_hz));
        std::vector<unsigned char> spare(block * element);  // read into when the pool has no slot
        uint64_t seq = 0, read = 0;
        // Host-clock anchor: sample `anchor_index` was read at `anchor_ns`.
        bool anchored = false;
        uint64_t anchor_index = 0, anchor_ns = 0;
        bool gap = false;
        bool hardware_time = false;  // the last read came with the device's time
        double last_samples_s = seconds_now();
        while (g_stop_signal.load(std::memory_order_relaxed) == 0 && (total_samples == 0 || read < total_samples)) {
            if (tuning->retimed.exchange(false, std::memory_order_acquire)) {
                rate_hz = tuning->rate_hz.load(std::memory_order_relaxed);
                anchored = false;
            }
            Slot *slot = pool->take_free();
            unsigned char *into = slot != nullptr ? slot->data.data() : spare.data();
            const size_t want = total_samples == 0 ? block : std::min<uint64_t>(block, total_samples - read);
            size_t got = 0;
            uint64_t first_ns = 0;
            bool broke = false;
            while (got < want && g_stop_signal.load(std::memory_order_relaxed) == 0) {
                void *buffs[1] = {into + got * element};
                int flags = 0;
                long long time_ns = 0;
                const int ret = dev->readStream(stream, buffs, want - got, flags, time_ns, timeout_us);
                if (ret > 0) {
                    last_samples_s = seconds_now();
                    hardware_time = (flags & SOAPY_SDR_HAS_TIME) != 0;
                    if (got == 0) {
                        if (hardware_time) {
                            first_ns = static_cast<uint64_t>(time_ns);
                        } else {
                            if (!anchored) {
                                // The first sample of this read came ret samples ago.
                                anchor_ns = dp_get_timestamp_ns() -
                                            static_cast<uint64_t>(std::llround(ret * 1e9 / rate_hz));
                                anchor_index = read;
                                anchored = true;
                            }
                            first_ns = anchor_ns +
                                       static_cast<uint64_t>(std::llround((read - anchor_index) * 1e9 / rate_hz));
                        }
                    }
                    got += static_cast<size_t>(ret);
                    read += static_cast<uint64_t>(ret);
                    continue;
                }
                if (ret == SOAPY_SDR_TIMEOUT) {
                    counters->timeouts.fetch_add(1, std::memory_order_relaxed);
                    if (stall_s > 0 && seconds_now() - last_samples_s >= stall_s) {
                        char text[160];
                        snprintf(text, sizeof text, "the device delivered no samples for %g s: unplugged, or "
                                                    "its source stopped (--stall S waits longer)", stall_s);
                        error = text;
                        broke = true;
                        break;
                    }
                    // With the device's own time the next block's timestamp
                    // shows any loss; on the host clock it has to start over.
                    if (hardware_time) continue;
                } else if (ret == SOAPY_SDR_OVERFLOW) {
                    counters->overflows.fetch_add(1, std::memory_order_relaxed);
                } else {
                    error = std::string("reading the device failed: ") + SoapySDR::errToStr(ret);
                    broke = true;
                    break;
                }
                // Samples were lost: the block ends here, the next one starts
                // after a sequence gap and a new host-clock anchor.
                gap = true;
                anchored = false;
                if (got > 0) break;
            }
            if (got > 0) {
                if (wire.unsigned8) {
                    for (size_t i = 0; i < 2 * got; ++i) into[i] ^= 0x80;  // u8 - 128 as two's complement
                }
                if (slot != nullptr) {
                    slot->samples = got;
                    slot->seq = seq;
                    slot->timestamp_ns = first_ns;
                    slot->eos = false;
                    slot->rate_hz = rate_hz;
                    slot->freq_hz = tuning->freq_hz.load(std::memory_order_relaxed);
                    pool->queue(slot);
                    slot = nullptr;
                } else {
                    counters->dropped_blocks.fetch_add(1, std::memory_order_relaxed);
                    counters->gaps.fetch_add(1, std::memory_order_relaxed);
                }
                ++seq;
                if (gap) {
                    ++seq;  // the lost samples' block number
                    counters->gaps.fetch_add(1, std::memory_order_relaxed);
                    gap = false;
                }
            }
            if (slot != nullptr) pool->give_free(slot);
            if (broke) break;
        }
        // The end: a slot marked eos tells the publisher nothing follows.
        Slot *last = nullptr;
        while ((last = pool->take_free()) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        last->eos = true;
        last->samples = 0;
        pool->queue(last);
    }
};

int capture(const Options &o, SoapySDR::Device *dev) {
    const size_t channels = dev->getNumChannels(SOAPY_SDR_RX);
    if (o.channel >= channels) {
        fprintf(stderr, "vantrel-capture: the device has %zu receive channel%s; --channel %zu does not exist\n",
                channels, channels == 1 ? "" : "s", o.channel);
        return kExitUsage;
    }
    if (o.rate_hz > 0) dev->setSampleRate(SOAPY_SDR_RX, o.channel, o.rate_hz);
    if (!std::isnan(o.freq_hz)) dev->setFrequency(SOAPY_SDR_RX, o.channel, o.freq_hz);
    if (o.bandwidth_hz > 0) dev->setBandwidth(SOAPY_SDR_RX, o.channel, o.bandwidth_hz);
    if (!std::isnan(o.gain_db)) dev->setGain(SOAPY_SDR_RX, o.channel, o.gain_db);
    if (!o.antenna.empty()) dev->setAntenna(SOAPY_SDR_RX, o.channel, o.antenna);
    const double rate_hz = dev->getSampleRate(SOAPY_SDR_RX, o.channel);
    const double freq_hz = dev->getFrequency(SOAPY_SDR_RX, o.channel);
    if (!(rate_hz > 0)) {
        fprintf(stderr, "vantrel-capture: the device reports no sample rate; give --rate\n");
        return kExitUsage;
    }
    const Wire wire = pick_wire(dev, o.channel);
    const size_t block = o.block > 0 ? o.block : std::clamp<size_t>(static_cast<size_t>(rate_hz / 20), 256, 65536);
    const uint64_t total = o.duration_s > 0 ? static_cast<uint64_t>(std::floor(o.duration_s * rate_hz)) : 0;
    if (o.duration_s > 0 && total == 0) {
        fprintf(stderr, "vantrel-capture: --duration %g s at %g Hz is less than one sample\n", o.duration_s, rate_hz);
        return kExitUsage;
    }

    dp_ctx *pub = dp_pub_create(o.dst.c_str(), wire.type);
    if (pub == nullptr) {
        fprintf(stderr, "vantrel-capture: cannot publish to the destination: %s\n", dp_last_create_error());
        return strstr(dp_last_create_error(), "endpoint") != nullptr ? kExitUsage : kExitFailure;
    }
    SoapySDR::Stream *stream = dev->setupStream(SOAPY_SDR_RX, wire.format, {o.channel});
    Pool pool(kPoolSlots, block * dp_sample_size(wire.type));
    DeviceCounters counters;
    Tuning tuning;
    tuning.rate_hz.store(rate_hz, std::memory_order_relaxed);
    tuning.freq_hz.store(freq_hz, std::memory_order_relaxed);
    DeviceLoop loop{dev, stream, wire, rate_hz, block, total, o.stall_s, &pool, &counters, &tuning, {}};
    const std::string control = control_endpoint(o);
    dp_ctx *rep = nullptr;
    if (!control.empty()) {
        rep = dp_rep_create(control.c_str());
        if (rep == nullptr) {
            fprintf(stderr, "vantrel-capture: cannot answer on the control name: %s\n", dp_last_create_error());
            dev->closeStream(stream);
            dp_pub_destroy(pub);
            return kExitFailure;
        }
    }
    if (dev->activateStream(stream) != 0) {
        dev->closeStream(stream);
        dp_pub_destroy(pub);
        dp_rep_destroy(rep);
        fprintf(stderr, "vantrel-capture: the device would not start streaming\n");
        return kExitFailure;
    }
    if (!o.quiet) {
        fprintf(stderr, "vantrel-capture: capturing %s at %.9g S/s, %.9g Hz, as %s in blocks of %zu\n",
                dev->getDriverKey().c_str(), rate_hz, freq_hz, dp_sample_type_str(wire.type), block);
    }
    std::thread device_thread([&loop] {
        try {
            loop.run();
        } catch (const std::exception &e) {
            loop.error = e.what();
        }
    });
    ControlLoop control_loop{dev, o.channel, &tuning, rep};
    std::thread control_thread;
    if (rep != nullptr) {
        control_thread = std::thread([&control_loop] { control_loop.run(); });
        if (!o.quiet) fprintf(stderr, "vantrel-capture: retuning requests answered on %s\n", control.c_str());
    }

    int result = kExitOk;
    uint64_t sent_samples = 0, sent_blocks = 0, at_last = 0;
    double last_report = seconds_now();
    const double started = last_report;
    // What every block's header shares; the loop fills in the rest.
    dp_frame_header hdr{};
    memcpy(hdr.magic, "DPSTREAM", 8);
    memcpy(hdr.host_rep, dp_host_rep(), 4);
    hdr.sample_type = static_cast<uint16_t>(wire.type);
    hdr.kind = DP_KIND_SAMPLES;
    hdr.version = DP_FRAME_VERSION;
    for (;;) {
        Slot *slot = pool.next_ready(0.25);
        if (slot != nullptr) {
            if (slot->eos) {
                pool.give_free(slot);
                break;
            }
            if (result != kExitOk) {  // after a failed send: only wait for the end marker
                pool.give_free(slot);
                continue;
            }
            const size_t bytes = slot->samples * dp_sample_size(wire.type);
            hdr.payload_len = static_cast<uint32_t>(bytes);
            hdr.seq = slot->seq;
            hdr.timestamp_ns = slot->timestamp_ns;
            hdr.sample_rate = slot->rate_hz;
            hdr.center_freq = slot->freq_hz;
            hdr.num_samples = slot->samples;
            const dp_status sent = dp_pub_send_frame(pub, &hdr, slot->data.data(), bytes);
            pool.give_free(slot);
            if (sent != DP_OK) {
                fprintf(stderr, "vantrel-capture: publishing failed: %s\n", dp_strerror(sent));
                result = kExitFailure;
                g_stop_signal.store(-1, std::memory_order_relaxed);
                continue;  // until the device thread's end marker
            }
            sent_samples += hdr.num_samples;
            ++sent_blocks;
        }
        const double now = seconds_now();
        if (!o.quiet && now - last_report >= 1.0) {
            fprintf(stderr, "vantrel-capture: %.3f MS/s, %llu overflows, %llu timeouts, %llu gaps (%llu samples sent)\n",
                    static_cast<double>(sent_samples - at_last) / (now - last_report) / 1e6,
                    static_cast<unsigned long long>(counters.overflows.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(counters.timeouts.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(counters.gaps.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(sent_samples));
            at_last = sent_samples;
            last_report = now;
        }
    }
    device_thread.join();
    if (control_thread.joinable()) {
        // The device thread ends on a signal or at the end of --duration;
        // either way the control thread follows.
        if (g_stop_signal.load(std::memory_order_relaxed) == 0) g_stop_signal.store(-1, std::memory_order_relaxed);
        control_thread.join();
    }
    dp_rep_destroy(rep);
    dev->deactivateStream(stream);
    dev->closeStream(stream);
    if (!loop.error.empty()) {
        fprintf(stderr, "vantrel-capture: %s\n", loop.error.c_str());
        result = kExitFailure;
    }
    if (dp_pub_send_eos(pub) != DP_OK && result == kExitOk) result = kExitFailure;
    dp_stream_drain(pub, 5000);
    dp_pub_destroy(pub);
    const int signo = g_stop_signal.load(std::memory_order_relaxed);  // -1: ended by us, not a signal
    fprintf(stderr,
            "vantrel-capture: sent %llu samples in %llu blocks in %.2f s; %llu overflows, %llu timeouts, "
            "%llu blocks dropped, %llu gaps%s\n",
            static_cast<unsigned long long>(sent_samples), static_cast<unsigned long long>(sent_blocks),
            seconds_now() - started, static_cast<unsigned long long>(counters.overflows.load()),
            static_cast<unsigned long long>(counters.timeouts.load()),
            static_cast<unsigned long long>(counters.dropped_blocks.load()),
            static_cast<unsigned long long>(counters.gaps.load()), signo > 0 ? "; stopped by a signal" : "");
    // The one exit rule: a stop signal gives 128 + its number and wins.
    if (signo > 0) result = 128 + signo;
    return result;
}

int run(const Options &o) {
    if (o.list) return list_devices(o);
    SoapySDR::Device *dev = nullptr;
    try {
        dev = SoapySDR::Device::make(o.args);
    } catch (const std::exception &e) {
        fprintf(stderr, "vantrel-capture: cannot open the device '%s': %s\n", o.args.c_str(), e.what());
        return kExitFailure;
    }
    int result = kExitFailure;
    try {
        result = o.probe ? probe_device(dev) : capture(o, dev);
    } catch (const std::exception &e) {
        fprintf(stderr, "vantrel-capture: %s\n", e.what());
        result = kExitFailure;
    }
    SoapySDR::Device::unmake(dev);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const int parsed = parse_options(argc, argv, &options);
    if (parsed == 1) return kExitOk;
    if (parsed == 2) return kExitUsage;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        // A SIGHUP ignored by the launcher (nohup) stays ignored.
        struct sigaction current {};
        if (signo == SIGHUP && sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signo, &action, nullptr);
    }
    // Drivers' log lines go to stderr with our prefix, warnings and worse.
    SoapySDR::setLogLevel(SOAPY_SDR_WARNING);
    try {
        return run(options);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "vantrel-capture: out of memory\n");
    } catch (const std::exception &e) {
        fprintf(stderr, "vantrel-capture: %s\n", e.what());
    }
    return kExitFailure;
}
