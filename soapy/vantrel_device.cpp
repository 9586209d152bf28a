// driver=vantrel: a vantrel stream presented as a SoapySDR receive device.
//
//   driver=vantrel,stream=nats://127.0.0.1:4222/radio1
//   driver=vantrel,stream=shm://radio1[,control=nats://HOST:PORT/radio1.ctl][,timeout=5]
//
// One RX channel. The stream's header gives the sample rate and centre
// frequency; tuning and gain go to the producer's control name (NATS
// request/reply on NAME.ctl), which only a producer that can retune answers.
// Uses the public library only, like any application.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataplane.h"

namespace {

constexpr double kDefaultSetupTimeoutS = 5.0;
constexpr int kControlTimeoutMs = 1000;

std::string arg_or(const SoapySDR::Kwargs &args, const char *key, const std::string &fallback) {
    const auto it = args.find(key);
    return it != args.end() ? it->second : fallback;
}

// The endpoint without its options ("?..." after the name), and its name.
std::string strip_options(const std::string &endpoint) {
    const size_t scheme = endpoint.find("://");
    if (scheme == std::string::npos) return endpoint;
    size_t from = scheme + 3;
    if (endpoint.compare(0, 6, "shm://") != 0) {
        const size_t slash = endpoint.find('/', from);
        if (slash == std::string::npos) return endpoint;
        from = slash;
    }
    const size_t q = endpoint.find('?', from);
    return q == std::string::npos ? endpoint : endpoint.substr(0, q);
}

std::string stream_name(const std::string &endpoint) {
    const std::string bare = strip_options(endpoint);
    if (bare.compare(0, 6, "shm://") == 0) {
        const std::string name = bare.substr(6);
        return name.empty() ? "default" : name;
    }
    const size_t scheme = bare.find("://");
    const size_t slash = scheme == std::string::npos ? std::string::npos : bare.find('/', scheme + 3);
    if (slash == std::string::npos || slash + 1 == bare.size()) return "default";
    return bare.substr(slash + 1);
}

// The producer's control name: given, or NAME.ctl on the stream's own server.
// A shm:// stream has no server, so it has none unless given.
std::string control_endpoint(const SoapySDR::Kwargs &args, const std::string &stream) {
    const std::string given = arg_or(args, "control", "");
    if (!given.empty()) return given;
    if (stream.compare(0, 6, "shm://") == 0) return "";
    const std::string bare = strip_options(stream);
    const size_t scheme = bare.find("://");
    const size_t slash = bare.find('/', scheme + 3);
    const std::string server = slash == std::string::npos ? bare : bare.substr(0, slash);
    return server + "/" + stream_name(stream) + ".ctl";
}

// Whether the pair is a format the device hands out, and its element size.
size_t format_size(const std::string &format) {
    if (format == SOAPY_SDR_CS16) return 4;
    if (format == SOAPY_SDR_CF32) return 8;
    if (format == SOAPY_SDR_CS8) return 2;
    return 0;
}

std::string native_format(dp_sample_type wire, double *full_scale) {
    if (wire == DP_SAMPLE_CI8) {
        *full_scale = 128.0;
        return SOAPY_SDR_CS8;
    }
    if (wire == DP_SAMPLE_CI16) {
        *full_scale = 32768.0;
        return SOAPY_SDR_CS16;
    }
    *full_scale = 1.0;
    return SOAPY_SDR_CF32;  // ci32, cf32, cf64 carry more than 16 bits
}

template <typename T>
T saturate(float value, float scale) {
    const float limit = scale - 1.0f;
    const float v = std::nearbyint(value * scale);
    return static_cast<T>(v > limit ? limit : (v < -scale ? -scale : v));
}

// Integer components to a narrower or wider integer, full scale to full
// scale, by shifts; the widths are fixed per call, not per element.
template <typename From, typename To>
void rescale(const uint8_t *src, size_t parts, To *dst) {
    constexpr int from_bits = 8 * sizeof(From), to_bits = 8 * sizeof(To);
    for (size_t i = 0; i < parts; ++i) {
        From x;
        memcpy(&x, src + sizeof(From) * i, sizeof x);
        int64_t v = x;
        if constexpr (to_bits > from_bits) {
            v *= int64_t{1} << (to_bits - from_bits);
        } else {
            v >>= from_bits - to_bits;
        }
        dst[i] = static_cast<To>(v);
    }
}

// n complex elements of the wire type into a signed integer format: integers
// by shifts, floats via cf32 (in `scratch`), rounded and saturated.
template <typename To>
void to_integers(dp_sample_type wire, const uint8_t *src, size_t n, To *dst, std::vector<float> &scratch) {
    const size_t parts = 2 * n;
    switch (wire) {
    case DP_SAMPLE_CI8: rescale<int8_t>(src, parts, dst); return;
    case DP_SAMPLE_CI16: rescale<int16_t>(src, parts, dst); return;
    case DP_SAMPLE_CI32: rescale<int32_t>(src, parts, dst); return;
    default: break;
    }
    constexpr float scale = sizeof(To) == 2 ? 32768.0f : 128.0f;
    scratch.resize(parts);
    dp_convert_to_cf32(wire, src, n, scratch.data());
    for (size_t i = 0; i < parts; ++i) dst[i] = saturate<To>(scratch[i], scale);
}

// Converts n complex elements of the wire type into the requested format.
// Same type: a copy; to CF32: the library's conversion; else to_integers.
void convert(dp_sample_type wire, const uint8_t *src, size_t n, const std::string &format, void *dst,
             std::vector<float> &scratch) {
    if (format == SOAPY_SDR_CF32) {
        dp_convert_to_cf32(wire, src, n, static_cast<float *>(dst));
        return;
    }
    const bool to16 = format == SOAPY_SDR_CS16;
    if ((to16 && wire == DP_SAMPLE_CI16) || (!to16 && wire == DP_SAMPLE_CI8)) {
        memcpy(dst, src, n * (to16 ? 4 : 2));
        return;
    }
    if (to16) {
        to_integers(wire, src, n, static_cast<int16_t *>(dst), scratch);
    } else {
        to_integers(wire, src, n, static_cast<int8_t *>(dst), scratch);
    }
}

// A number after "key": in a flat JSON object; false when absent.
bool json_number(const std::string &text, const char *key, double *out) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return false;
    at = text.find(':', at + quoted.size());
    if (at == std::string::npos) return false;
    const char *start = text.c_str() + at + 1;
    char *end = nullptr;
    const double value = strtod(start, &end);
    if (end == start) return false;
    *out = value;
    return true;
}

std::string json_string(const std::string &text, const char *key) {
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return "";
    at = text.find('"', text.find(':', at + quoted.size()));
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::string number_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool json_ok(const std::string &text) {
    const size_t at = text.find("\"ok\"");
    if (at == std::string::npos) return false;
    const size_t value = text.find_first_not_of(" \t:", at + 4);
    return value != std::string::npos && text.compare(value, 4, "true") == 0;
}

struct StreamState {
    // Only the thread inside readStream touches these (SoapySDR gives a
    // stream one reading thread).
    dp_ctx *sub = nullptr;
    std::string format;
    dp_msg *block = nullptr;        // the block being handed out
    dp_frame_header block_hdr{};
    size_t block_offset = 0;        // elements of `block` already handed out
    bool have_seq = false;
    uint64_t next_seq = 0;
    bool gap_pending = false;       // report an overflow before `block`
    std::vector<float> scratch;

    void drop_block() {
        dp_msg_free(block);
        block = nullptr;
        block_offset = 0;
    }
};

class VantrelDevice final : public SoapySDR::Device {
public:
    explicit VantrelDevice(const SoapySDR::Kwargs &args)
        : stream_(arg_or(args, "stream", "")), control_(control_endpoint(args, stream_)) {
        if (stream_.empty()) {
            throw std::runtime_error("vantrel: no stream given (driver=vantrel,stream=nats://HOST:PORT/NAME or shm://NAME)");
        }
        const double timeout_s = strtod(arg_or(args, "timeout", "").c_str(), nullptr);
        setup_timeout_ms_ = static_cast<int>(1000.0 * (timeout_s > 0 ? timeout_s : kDefaultSetupTimeoutS));
        // The stream's rate, centre and type come from its first block.
        dp_ctx *probe = open_subscriber();
        dp_msg *msg = nullptr;
        dp_frame_header hdr{};
        const dp_status got = wait_first_block(probe, &msg, &hdr);
        dp_msg_free(msg);
        dp_sub_destroy(probe);
        if (got != DP_OK) {
            throw std::runtime_error("vantrel: no block on " + strip_options(stream_) + " within " +
                                     number_text(setup_timeout_ms_ / 1000.0) +
                                     " s (is the producer running? timeout=S waits longer)");
        }
        wire_type_ = hdr.sample_type;
        mtu_elements_ = static_cast<size_t>(hdr.num_samples);
        sample_rate_hz_.store(hdr.sample_rate, std::memory_order_relaxed);
        center_freq_hz_.store(hdr.center_freq, std::memory_order_relaxed);
    }

    ~VantrelDevice() override {
        std::lock_guard<std::mutex> lock(control_mutex_);
        dp_req_destroy(requester_);
    }

    // Identification
    std::string getDriverKey() const override { return "vantrel"; }
    std::string getHardwareKey() const override { return "vantrel:" + stream_name(stream_); }
    SoapySDR::Kwargs getHardwareInfo() const override {
        SoapySDR::Kwargs info;
        info["stream"] = strip_options(stream_);
        info["wire_type"] = dp_sample_type_str(wire_type_);
        info["control"] = control_.empty() ? "none" : strip_options(control_);
        info["library_version"] = dp_version();
        return info;
    }

    // Channels and formats
    size_t getNumChannels(const int direction) const override { return direction == SOAPY_SDR_RX ? 1 : 0; }
    std::vector<std::string> getStreamFormats(const int, const size_t) const override {
        return {SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8};
    }
    std::string getNativeStreamFormat(const int, const size_t, double &full_scale) const override {
        return native_format(wire_type_, &full_scale);
    }

    SoapySDR::Stream *setupStream(const int direction, const std::string &format,
                                  const std::vector<size_t> &channels, const SoapySDR::Kwargs &) override {
        if (direction != SOAPY_SDR_RX) throw std::runtime_error("vantrel: receive only (one RX channel)");
        if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0)) {
            throw std::runtime_error("vantrel: one channel only: 0");
        }
        if (format_size(format) == 0) {
            throw std::runtime_error("vantrel: format " + format + " not offered (CS16, CF32, CS8)");
        }
        auto *state = new StreamState;
        state->format = format;
        return reinterpret_cast<SoapySDR::Stream *>(state);
    }

    void closeStream(SoapySDR::Stream *stream) override {
        auto *state = reinterpret_cast<StreamState *>(stream);
        if (state == nullptr) return;
        state->drop_block();
        dp_sub_destroy(state->sub);
        delete state;
    }

    size_t getStreamMTU(SoapySDR::Stream *) const override { return mtu_elements_ > 0 ? mtu_elements_ : 65536; }

    int activateStream(SoapySDR::Stream *stream, const int flags, const long long, const size_t) override {
        if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
        auto *state = reinterpret_cast<StreamState *>(stream);
        if (state->sub != nullptr) return 0;
        // Samples from now on: a subscriber made at activation, so nothing
        // queued before it is handed out late.
        try {
            state->sub = open_subscriber();
        } catch (const std::exception &error) {
            SoapySDR::logf(SOAPY_SDR_ERROR, "%s", error.what());
            return SOAPY_SDR_STREAM_ERROR;
        }
        state->have_seq = false;
        return 0;
    }

    int deactivateStream(SoapySDR::Stream *stream, const int, const long long) override {
        auto *state = reinterpret_cast<StreamState *>(stream);
        state->drop_block();
        dp_sub_destroy(state->sub);
        state->sub = nullptr;
        return 0;
    }

    int readStream(SoapySDR::Stream *stream, void *const *buffs, const size_t num_elems, int &flags,
                   long long &time_ns, const long timeout_us) override {
        // A read reports by its result; nothing thrown leaves it.
        try {
            return read_stream(stream, buffs, num_elems, flags, time_ns, timeout_us);
        } catch (const std::exception &error) {
            SoapySDR::logf(SOAPY_SDR_ERROR, "vantrel: %s", error.what());
            return SOAPY_SDR_STREAM_ERROR;
        }
    }

    int read_stream(SoapySDR::Stream *stream, void *const *buffs, const size_t num_elems, int &flags,
                    long long &time_ns, const long timeout_us) {
        auto *state = reinterpret_cast<StreamState *>(stream);
        flags = 0;
        if (state == nullptr || state->sub == nullptr) return SOAPY_SDR_STREAM_ERROR;
        if (num_elems == 0) return 0;
        const int wait_ms = static_cast<int>(std::max<long>(1, timeout_us / 1000));
        if (state->block == nullptr) {
            const int got = next_block(state, wait_ms);
            if (got != 0) return got;
        }
        if (state->gap_pending) {
            state->gap_pending = false;
            return SOAPY_SDR_OVERFLOW;
        }
        const size_t element = format_size(state->format);
        auto *out = static_cast<uint8_t *>(buffs[0]);
        size_t done = 0;
        time_ns = static_cast<long long>(sample_time_ns(state->block_hdr, state->block_offset));
        flags |= SOAPY_SDR_HAS_TIME;
        // Fill from consecutive blocks; stop before a gap (reported by the
        // next call) or when the next block is not there yet.
        while (done < num_elems) {
            const size_t left = static_cast<size_t>(state->block_hdr.num_samples) - state->block_offset;
            const size_t take = std::min(left, num_elems - done);
            const auto *src = static_cast<const uint8_t *>(dp_msg_data(state->block)) +
                              state->block_offset * dp_sample_size(state->block_hdr.sample_type);
            convert(state->block_hdr.sample_type, src, take, state->format, out + done * element, state->scratch);
            done += take;
            state->block_offset += take;
            if (state->block_offset < state->block_hdr.num_samples) break;
            state->drop_block();
            if (done == num_elems || next_block(state, 0) != 0 || state->gap_pending) break;
        }
        return static_cast<int>(done);
    }

    // Sample rate: the stream's own; the producer alone changes it.
    void setSampleRate(const int direction, const size_t, const double rate) override {
        const double own = sample_rate_hz_.load(std::memory_order_relaxed);
        if (direction == SOAPY_SDR_RX && std::fabs(rate - own) <= 1e-6 * own) return;
        throw std::runtime_error("vantrel: the stream's sample rate is " + number_text(own) +
                                 " Hz, set by its producer; " + number_text(rate) + " Hz is not available");
    }
    double getSampleRate(const int, const size_t) const override {
        return sample_rate_hz_.load(std::memory_order_relaxed);
    }
    std::vector<double> listSampleRates(const int, const size_t) const override {
        return {sample_rate_hz_.load(std::memory_order_relaxed)};
    }
    SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override {
        const double own = sample_rate_hz_.load(std::memory_order_relaxed);
        return {SoapySDR::Range(own, own)};
    }
    double getBandwidth(const int, const size_t) const override {
        return sample_rate_hz_.load(std::memory_order_relaxed);
    }
    std::vector<double> listBandwidths(const int, const size_t) const override {
        return {sample_rate_hz_.load(std::memory_order_relaxed)};
    }

    // Frequency: what the stream's headers say; tuning asks the producer.
    void setFrequency(const int direction, const size_t channel, const double frequency,
                      const SoapySDR::Kwargs &) override {
        if (direction != SOAPY_SDR_RX || channel != 0) throw std::runtime_error("vantrel: one RX channel only");
        const std::string reply = control_request("{\"freq_hz\":" + number_text(frequency) + "}");
        double in_force = frequency;
        json_number(reply, "freq_hz", &in_force);
        center_freq_hz_.store(in_force, std::memory_order_relaxed);
    }
    void setFrequency(const int direction, const size_t channel, const std::string &name, const double frequency,
                      const SoapySDR::Kwargs &args) override {
        if (name != "RF") throw std::runtime_error("vantrel: one tunable element only: RF");
        setFrequency(direction, channel, frequency, args);
    }
    double getFrequency(const int, const size_t) const override {
        return center_freq_hz_.load(std::memory_order_relaxed);
    }
    double getFrequency(const int direction, const size_t channel, const std::string &) const override {
        return getFrequency(direction, channel);
    }
    std::vector<std::string> listFrequencies(const int, const size_t) const override { return {"RF"}; }
    SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override {
        // What the producer's radio can reach is not known here; it refuses
        // what it cannot do.
        return {SoapySDR::Range(0.0, 100e9)};
    }
    SoapySDR::RangeList getFrequencyRange(const int direction, const size_t channel, const std::string &) const override {
        return getFrequencyRange(direction, channel);
    }

    // Gain: the producer's, through its control name.
    std::vector<std::string> listGains(const int, const size_t) const override { return {"RF"}; }
    void setGain(const int direction, const size_t channel, const double value) override {
        if (direction != SOAPY_SDR_RX || channel != 0) throw std::runtime_error("vantrel: one RX channel only");
        const std::string reply = control_request("{\"gain_db\":" + number_text(value) + "}");
        double in_force = value;
        json_number(reply, "gain_db", &in_force);
        gain_db_.store(in_force, std::memory_order_relaxed);
    }
    void setGain(const int direction, const size_t channel, const std::string &, const double value) override {
        setGain(direction, channel, value);
    }
    double getGain(const int, const size_t) const override { return gain_db_.load(std::memory_order_relaxed); }
    double getGain(const int, const size_t, const std::string &) const override {
        return gain_db_.load(std::memory_order_relaxed);
    }
    SoapySDR::Range getGainRange(const int, const size_t) const override { return SoapySDR::Range(0.0, 100.0); }
    SoapySDR::Range getGainRange(const int, const size_t, const std::string &) const override {
        return SoapySDR::Range(0.0, 100.0);
    }

    std::vector<std::string> listAntennas(const int, const size_t) const override { return {"RX"}; }
    std::string getAntenna(const int, const size_t) const override { return "RX"; }
    void setAntenna(const int, const size_t, const std::string &name) override {
        if (name != "RX") throw std::runtime_error("vantrel: one antenna only: RX");
    }

private:
    dp_ctx *open_subscriber() const {
        dp_ctx *sub = dp_sub_create(stream_.c_str());
        if (sub == nullptr) {
            throw std::runtime_error("vantrel: cannot subscribe to " + stream_ + ": " + dp_last_create_error());
        }
        return sub;
    }

    dp_status wait_first_block(dp_ctx *sub, dp_msg **msg, dp_frame_header *hdr) const {
        const uint64_t deadline_ns = dp_get_timestamp_ns() + static_cast<uint64_t>(setup_timeout_ms_) * 1000000u;
        for (;;) {
            const uint64_t now = dp_get_timestamp_ns();
            if (now >= deadline_ns) return DP_ERR_TIMEOUT;
            const int wait_ms = static_cast<int>(std::min<uint64_t>(100, (deadline_ns - now) / 1000000u + 1));
            dp_msg *got = nullptr;
            const dp_status status = dp_recv_frame_slice(sub, &got, hdr, wait_ms);
            if (status == DP_OK && got != nullptr && hdr->kind == DP_KIND_SAMPLES &&
                dp_sample_type_is_valid(hdr->sample_type) && hdr->num_samples > 0 && hdr->sample_rate > 0) {
                *msg = got;
                return DP_OK;
            }
            dp_msg_free(got);
            if (status == DP_ERR_INTERRUPTED) return status;
        }
    }

    // The next samples block into state->block; 0, or a SoapySDR error code.
    // wait_ms 0: only a block that is already there.
    int next_block(StreamState *state, int wait_ms) {
        for (;;) {
            dp_msg *msg = nullptr;
            dp_frame_header hdr{};
            const dp_status got = dp_recv_frame_slice(state->sub, &msg, &hdr, wait_ms > 0 ? wait_ms : 1);
            if (got == DP_OK && msg == nullptr) return SOAPY_SDR_TIMEOUT;
            if (got == DP_EOS || got == DP_ERR_TIMEOUT || got == DP_ERR_RECV) {
                // An ended stream or a dead shm:// writer: the next producer
                // carries on from here.
                return SOAPY_SDR_TIMEOUT;
            }
            if (got == DP_ERR_INVALID) {
                // A block lost half-joined: the next one shows the gap.
                continue;
            }
            if (got != DP_OK) return SOAPY_SDR_STREAM_ERROR;
            const dp_sample_type type = hdr.sample_type;
            if (hdr.kind != DP_KIND_SAMPLES || (type != DP_SAMPLE_CI8 && type != DP_SAMPLE_CI16 &&
                                                type != DP_SAMPLE_CI32 && type != DP_SAMPLE_CF32 &&
                                                type != DP_SAMPLE_CF64) ||
                hdr.num_samples == 0) {
                dp_msg_free(msg);
                continue;
            }
            // A sequence number ahead of the expected one is lost blocks; one
            // behind it is a restarted producer, not a loss.
            if (state->have_seq && hdr.seq > state->next_seq) state->gap_pending = true;
            state->have_seq = true;
            state->next_seq = hdr.seq + 1;
            state->block = msg;
            state->block_hdr = hdr;
            state->block_offset = 0;
            sample_rate_hz_.store(hdr.sample_rate, std::memory_order_relaxed);
            center_freq_hz_.store(hdr.center_freq, std::memory_order_relaxed);
            return 0;
        }
    }

    static uint64_t sample_time_ns(const dp_frame_header &hdr, size_t offset) {
        if (hdr.sample_rate <= 0) return hdr.timestamp_ns;
        return hdr.timestamp_ns + static_cast<uint64_t>(std::llround(static_cast<double>(offset) * 1e9 / hdr.sample_rate));
    }


    // One request to the producer's control name; the reply when it says
    // ok, else a refusal with its reason.
    std::string control_request(const std::string &request) {
        if (control_.empty()) {
            throw std::runtime_error("vantrel: " + stream_ +
                                     " has no control name: a shm:// stream needs control=nats://HOST:PORT/NAME.ctl");
        }
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (requester_ == nullptr) {
            requester_ = dp_req_create(control_.c_str());
            if (requester_ == nullptr) {
                throw std::runtime_error("vantrel: cannot reach the control name " + strip_options(control_) + ": " +
                                         dp_last_create_error());
            }
            dp_req_set_timeout(requester_, kControlTimeoutMs);
        }
        if (dp_req_send(requester_, request.data(), request.size()) != DP_OK) {
            throw std::runtime_error("vantrel: the request to " + strip_options(control_) + " failed");
        }
        dp_msg *msg = nullptr;
        size_t len = 0;
        const dp_status got = dp_req_recv(requester_, &msg, &len);
        if (got != DP_OK) {
            throw std::runtime_error("vantrel: the producer of " + stream_name(stream_) +
                                     " does not answer on its control name " + stream_name(control_) +
                                     " (a producer that cannot retune has none)");
        }
        std::string reply(static_cast<const char *>(dp_msg_data(msg)), dp_msg_size(msg));
        dp_msg_free(msg);
        if (!json_ok(reply)) {
            const std::string why = json_string(reply, "error");
            throw std::runtime_error("vantrel: the producer refused: " + (why.empty() ? reply : why));
        }
        return reply;
    }

    const std::string stream_;
    const std::string control_;
    int setup_timeout_ms_ = 5000;
    // Set in the constructor, read-only after.
    dp_sample_type wire_type_ = DP_SAMPLE_CI16;
    size_t mtu_elements_ = 0;
    // Written by the reading thread (every block's header) and by the
    // control calls; read by any thread; relaxed: each is a value on its own.
    std::atomic<double> sample_rate_hz_{0.0};
    std::atomic<double> center_freq_hz_{0.0};
    std::atomic<double> gain_db_{0.0};
    // The requester is used by whichever thread tunes, one at a time.
    std::mutex control_mutex_;
    dp_ctx *requester_ = nullptr;
};

SoapySDR::Kwargs device_for(const SoapySDR::Kwargs &args, const std::string &stream) {
    SoapySDR::Kwargs device = args;
    device["driver"] = "vantrel";
    device["stream"] = stream;
    device["label"] = "vantrel " + strip_options(stream);
    return device;
}

// Streams are named, not discovered: with a stream argument the arguments
// describe the device as given; without one, the streams listed in
// VANTREL_SOAPY_STREAMS (separated by spaces), for applications that only
// offer what enumeration finds. Nothing is opened here: enumeration stays fast.
SoapySDR::KwargsList find_vantrel(const SoapySDR::Kwargs &args) {
    SoapySDR::KwargsList found;
    const auto driver = args.find("driver");
    if (driver != args.end() && driver->second != "vantrel") return found;
    const auto stream = args.find("stream");
    if (stream != args.end()) {
        if (!stream->second.empty()) found.push_back(device_for(args, stream->second));
        return found;
    }
    const char *listed = getenv("VANTREL_SOAPY_STREAMS");
    std::string rest = listed != nullptr ? listed : "";
    for (size_t at = 0; at < rest.size();) {
        const size_t start = rest.find_first_not_of(" \t", at);
        if (start == std::string::npos) break;
        const size_t end = rest.find_first_of(" \t", start);
        found.push_back(device_for(args, rest.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        at = end == std::string::npos ? rest.size() : end;
    }
    return found;
}

SoapySDR::Device *make_vantrel(const SoapySDR::Kwargs &args) { return new VantrelDevice(args); }

const SoapySDR::Registry register_vantrel("vantrel", &find_vantrel, &make_vantrel, SOAPY_SDR_ABI_VERSION);

}  // namespace
