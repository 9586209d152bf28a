// dataplane.hpp -- a C++17 face over the C interface of dataplane.h,
// header-only.
//
// Each handle type owns one C handle and releases it in its destructor;
// handles move and never copy. Failures throw vantrel::Error, which carries
// the status and the library's text for it; every send and receive also has
// a form taking std::nothrow that returns the status instead, for loops where
// a timeout or an end of stream is an expected result and not an exception.
//
//   vantrel::Subscriber sub("nats://127.0.0.1:4222/radio1");
//   vantrel::Message block = sub.recv();
//   for (vantrel::ci16 s : block.samples<vantrel::ci16>()) { ... }
#ifndef VANTREL_DATAPLANE_HPP
#define VANTREL_DATAPLANE_HPP

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "dataplane.h"

namespace vantrel {

// ---------------------------------------------------------------------------
// Element types. std::complex of an integer type is unspecified, so the
// integer wire types have structs of their own, laid out as on the wire.

struct ci8 {
    std::int8_t i, q;
};
struct ci16 {
    std::int16_t i, q;
};
struct ci32 {
    std::int32_t i, q;
};

static_assert(sizeof(ci8) == 2 && alignof(ci8) == 1, "ci8 is two int8 with no padding");
static_assert(sizeof(ci16) == 4 && alignof(ci16) == 2, "ci16 is two int16 with no padding");
static_assert(sizeof(ci32) == 8 && alignof(ci32) == 4, "ci32 is two int32 with no padding");
static_assert(sizeof(std::complex<float>) == 8, "complex<float> is two floats");
static_assert(sizeof(std::complex<double>) == 16, "complex<double> is two doubles");
static_assert(std::is_standard_layout<ci16>::value && std::is_trivially_copyable<ci16>::value,
              "element structs are plain data");

// The wire code of each element type and the C sends that take it. Only the
// five complex types have one; any other T does not compile where a sample
// type is needed.
template <class T>
struct sample_traits;

#define VANTREL_SAMPLE_TRAITS(TYPE, SCALAR, CODE, SUFFIX)                      \
    template <>                                                                \
    struct sample_traits<TYPE> {                                               \
        using scalar = SCALAR;                                                 \
        static constexpr dp_sample_type code = CODE;                           \
        static constexpr auto pub = &dp_pub_send_##SUFFIX;                     \
        static constexpr auto push = &dp_push_send_##SUFFIX;                   \
        static constexpr auto req = &dp_req_send_##SUFFIX;                     \
        static constexpr auto rep = &dp_rep_send_##SUFFIX;                     \
        static const scalar *scalars(const TYPE *p) noexcept {                 \
            return reinterpret_cast<const scalar *>(p);                        \
        }                                                                      \
    };
VANTREL_SAMPLE_TRAITS(ci8, std::int8_t, DP_SAMPLE_CI8, ci8)
VANTREL_SAMPLE_TRAITS(ci16, std::int16_t, DP_SAMPLE_CI16, ci16)
VANTREL_SAMPLE_TRAITS(ci32, std::int32_t, DP_SAMPLE_CI32, ci32)
VANTREL_SAMPLE_TRAITS(std::complex<float>, float, DP_SAMPLE_CF32, cf32)
VANTREL_SAMPLE_TRAITS(std::complex<double>, double, DP_SAMPLE_CF64, cf64)
#undef VANTREL_SAMPLE_TRAITS

namespace detail {

template <class T, class = void>
struct has_sample_traits : std::false_type {};
template <class T>
struct has_sample_traits<T, std::void_t<decltype(sample_traits<T>::code)>> : std::true_type {};

// Anything with data() and size() whose elements are one of the sample types.
template <class C, class = void>
struct is_sample_range : std::false_type {};
template <class C>
struct is_sample_range<C, std::void_t<decltype(std::declval<const C &>().data()),
                                      decltype(std::declval<const C &>().size())>>
    : has_sample_traits<std::remove_cv_t<
          std::remove_pointer_t<decltype(std::declval<const C &>().data())>>> {};

template <class C>
using range_element_t =
    std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const C &>().data())>>;

}  // namespace detail

// ---------------------------------------------------------------------------
// Errors

// A failed call: the status (a DP_ERR_* code) and the library's text for it,
// with the handle's last client error or the thread's create error where
// there is one.
class Error : public std::runtime_error {
public:
    Error(dp_status status, const std::string &what) : std::runtime_error(what), status_(status) {}
    dp_status status() const noexcept { return status_; }

private:
    dp_status status_;
};

namespace detail {

inline std::string describe(const char *operation, dp_status status, const char *detail) {
    std::string text = std::string(operation) + ": " + dp_strerror(status);
    if (detail != nullptr && detail[0] != '\0') text += std::string(" -- ") + detail;
    return text;
}

// Throw for anything but DP_OK.
inline void check(dp_status status, const char *operation, const dp_ctx *ctx = nullptr) {
    if (status != DP_OK) {
        throw Error(status, describe(operation, status, ctx != nullptr ? dp_ctx_last_error(ctx) : ""));
    }
}

// A NUL inside the string would end the endpoint early for C (another
// stream, another path): the throwing creates refuse it, the non-throwing
// ones pass NULL, which every create refuses.
inline const char *endpoint_or_null(const std::string &endpoint) noexcept {
    return endpoint.find('\0') == std::string::npos ? endpoint.c_str() : nullptr;
}

inline const char *checked_endpoint(const std::string &endpoint, const char *operation) {
    const char *text = endpoint_or_null(endpoint);
    if (text == nullptr) {
        throw Error(DP_ERR_INVALID,
                    std::string(operation) + ": endpoint holds a NUL character (\\0): refused");
    }
    return text;
}

[[noreturn]] inline void throw_create_error(const char *operation) {
    throw Error(DP_ERR_INIT, std::string(operation) + ": " + dp_last_create_error());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Received messages

// A non-owning, read-only view of count elements of T, valid while the
// Message it came from lives. The bytes need not be aligned for T (a whole
// frame's payload sits wherever the client's receive buffer puts it, often at
// an odd address), so elements are read out by value, never through a T
// pointer; copy_to gives a contiguous, aligned copy.
template <class T>
class View {
    static_assert(std::is_trivially_copyable<T>::value, "View reads elements by copying bytes");

public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;
        explicit iterator(const unsigned char *at) noexcept : at_(at) {}
        T operator*() const noexcept { return load(at_); }
        iterator &operator++() noexcept {
            at_ += sizeof(T);
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            at_ += sizeof(T);
            return before;
        }
        bool operator==(const iterator &other) const noexcept { return at_ == other.at_; }
        bool operator!=(const iterator &other) const noexcept { return at_ != other.at_; }

    private:
        const unsigned char *at_;
    };

    View() noexcept = default;
    View(const void *data, std::size_t count) noexcept
        : data_(static_cast<const unsigned char *>(data)), count_(count) {}
    const void *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    T operator[](std::size_t index) const noexcept { return load(data_ + index * sizeof(T)); }
    iterator begin() const noexcept { return iterator(data_); }
    iterator end() const noexcept { return iterator(data_ + count_ * sizeof(T)); }
    // Copy every element to out (room for size() elements).
    void copy_to(T *out) const noexcept {
        if (count_ != 0) std::memcpy(out, data_, count_ * sizeof(T));
    }
    // The elements as a T pointer when the bytes are aligned for T, else nullptr.
    const T *aligned_data() const noexcept {
        return reinterpret_cast<std::uintptr_t>(data_) % alignof(T) == 0
                   ? reinterpret_cast<const T *>(data_)
                   : nullptr;
    }

private:
    static T load(const unsigned char *at) noexcept {
        T value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    const unsigned char *data_ = nullptr;
    std::size_t count_ = 0;
};

// One received block or raw message, released by the destructor. An empty
// Message (false in a boolean context) owns nothing; a receive that met the
// end of the stream gives one whose end_of_stream() is true.
class Message {
public:
    Message() noexcept = default;
    // Take ownership of a message from the C interface (NULL gives an empty one).
    explicit Message(dp_msg *msg, const dp_frame_header &header = dp_frame_header()) noexcept
        : msg_(msg), header_(header) {}
    ~Message() { dp_msg_free(msg_); }
    Message(Message &&other) noexcept
        : msg_(std::exchange(other.msg_, nullptr)), header_(other.header_),
          end_of_stream_(std::exchange(other.end_of_stream_, false)) {}
    Message &operator=(Message &&other) noexcept {
        if (this != &other) {
            dp_msg_free(msg_);
            msg_ = std::exchange(other.msg_, nullptr);
            header_ = other.header_;
            end_of_stream_ = std::exchange(other.end_of_stream_, false);
        }
        return *this;
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    explicit operator bool() const noexcept { return msg_ != nullptr; }
    bool end_of_stream() const noexcept { return end_of_stream_; }

    // The frame's header as received (for a joined block the whole block's);
    // zero for raw messages.
    const dp_frame_header &header() const noexcept { return header_; }
    int kind() const noexcept { return dp_msg_kind(msg_); }
    dp_sample_type sample_type() const noexcept { return dp_msg_sample_type(msg_); }
    std::uint64_t num_samples() const noexcept { return dp_msg_num_samples(msg_); }
    const void *data() const noexcept { return dp_msg_data(msg_); }
    std::size_t size() const noexcept { return dp_msg_size(msg_); }
    double mean_power() const noexcept { return dp_msg_mean_power(msg_); }
    // The stream the message came on (see dp_msg_stream_name); "" for an
    // empty Message. Valid while this Message owns the message.
    const char *stream_name() const noexcept { return dp_msg_stream_name(msg_); }

    // The payload as elements of T. Throws Error (DP_ERR_INVALID) when the
    // message is not a samples frame of T's wire type.
    template <class T>
    View<T> samples() const {
        static_assert(detail::has_sample_traits<T>::value,
                      "T must be ci8, ci16, ci32, std::complex<float> or std::complex<double>");
        if (msg_ == nullptr || kind() != DP_KIND_SAMPLES || sample_type() != sample_traits<T>::code) {
            throw Error(DP_ERR_INVALID,
                        std::string("Message::samples: the message holds ") +
                            (msg_ == nullptr ? "nothing"
                             : kind() != DP_KIND_SAMPLES ? "no samples"
                                                          : dp_sample_type_str(sample_type())) +
                            ", not " + dp_sample_type_str(sample_traits<T>::code));
        }
        return View<T>(data(), static_cast<std::size_t>(num_samples()));
    }
    // The same without throwing: an empty view on a mismatch.
    template <class T>
    View<T> samples(std::nothrow_t) const noexcept {
        if (msg_ == nullptr || kind() != DP_KIND_SAMPLES || sample_type() != sample_traits<T>::code) {
            return View<T>();
        }
        return View<T>(data(), static_cast<std::size_t>(num_samples()));
    }
    // Raw bytes (request/reply raw messages, or any payload).
    View<unsigned char> bytes() const noexcept {
        return View<unsigned char>(data(), size());
    }

    // Acknowledge a work item of a Pull handle.
    void ack() { detail::check(dp_msg_ack(msg_), "dp_msg_ack"); }
    dp_status ack(std::nothrow_t) noexcept { return dp_msg_ack(msg_); }
    // A job longer than the 5 s acknowledgement wait calls this every few
    // seconds, so that the item is not handed out again meanwhile.
    void in_progress() { detail::check(dp_msg_in_progress(msg_), "dp_msg_in_progress"); }
    dp_status in_progress(std::nothrow_t) noexcept { return dp_msg_in_progress(msg_); }

    dp_msg *get() const noexcept { return msg_; }
    // Give up ownership; the caller frees the message with dp_msg_free.
    dp_msg *release() noexcept { return std::exchange(msg_, nullptr); }

    // A message that stands for the end of the stream.
    static Message end() noexcept {
        Message message;
        message.end_of_stream_ = true;
        return message;
    }

private:
    dp_msg *msg_ = nullptr;
    dp_frame_header header_ = dp_frame_header();
    bool end_of_stream_ = false;
};

// ---------------------------------------------------------------------------
// Role handles

namespace detail {

// What every role handle has: ownership of one dp_ctx. The six destroys of
// the C interface are interchangeable.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(dp_ctx *ctx) noexcept : ctx_(ctx) {}
    ~Handle() { dp_pub_destroy(ctx_); }
    Handle(Handle &&other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) {
            dp_pub_destroy(ctx_);
            ctx_ = std::exchange(other.ctx_, nullptr);
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    explicit operator bool() const noexcept { return ctx_ != nullptr; }
    dp_ctx *get() const noexcept { return ctx_; }
    // Give up ownership; the caller destroys the handle.
    dp_ctx *release() noexcept { return std::exchange(ctx_, nullptr); }

    // The client's text of the last failed publish; "" for none.
    const char *last_error() const noexcept { return dp_ctx_last_error(ctx_); }
    // Deliver what is pending and close the connection (dp_stream_drain).
    void drain(int timeout_ms = 0) { check(dp_stream_drain(ctx_, timeout_ms), "dp_stream_drain", ctx_); }
    dp_status drain(int timeout_ms, std::nothrow_t) noexcept { return dp_stream_drain(ctx_, timeout_ms); }
    // The timestamp of the next frame built (ns since the epoch).
    void set_timestamp_ns(std::uint64_t timestamp_ns) noexcept { dp_ctx_set_timestamp_ns(ctx_, timestamp_ns); }
    // Stripes and reorder figures (dp_ctx_stripe_stats): DP_OK with out
    // filled, DP_ERR_INVALID on a transport without stripes (shm://).
    dp_status stripe_stats(dp_stripe_stats &out) const noexcept { return dp_ctx_stripe_stats(ctx_, &out); }

protected:
    dp_ctx *ctx_ = nullptr;
};

// Typed sends over one of the four families of C sends (SendFn picks it).
template <class Self, int Family>
class Sends {
public:
    template <class T>
    void send(const T *samples, std::size_t count, double fs, double fc) {
        check(send(samples, count, fs, fc, std::nothrow), operation(), self().get());
    }
    template <class T>
    dp_status send(const T *samples, std::size_t count, double fs, double fc, std::nothrow_t) noexcept {
        static_assert(has_sample_traits<T>::value,
                      "T must be ci8, ci16, ci32, std::complex<float> or std::complex<double>");
        return function<T>()(self().get(), sample_traits<T>::scalars(samples), count, fs, fc);
    }
    template <class C, std::enable_if_t<is_sample_range<C>::value, int> = 0>
    void send(const C &samples, double fs, double fc) {
        send(samples.data(), static_cast<std::size_t>(samples.size()), fs, fc);
    }
    template <class C, std::enable_if_t<is_sample_range<C>::value, int> = 0>
    dp_status send(const C &samples, double fs, double fc, std::nothrow_t) noexcept {
        return send(samples.data(), static_cast<std::size_t>(samples.size()), fs, fc, std::nothrow);
    }
    // The end-of-stream frame.
    void send_eos() { check(dp_pub_send_eos(self().get()), "dp_pub_send_eos", self().get()); }
    dp_status send_eos(std::nothrow_t) noexcept { return dp_pub_send_eos(self().get()); }

private:
    const Self &self() const noexcept { return static_cast<const Self &>(*this); }
    static const char *operation() noexcept {
        return Family == 0 ? "dp_pub_send" : Family == 1 ? "dp_push_send" : Family == 2 ? "dp_req_send" : "dp_rep_send";
    }
    template <class T>
    static auto function() noexcept {
        if constexpr (Family == 0) return sample_traits<T>::pub;
        else if constexpr (Family == 1) return sample_traits<T>::push;
        else if constexpr (Family == 2) return sample_traits<T>::req;
        else return sample_traits<T>::rep;
    }
};

// Frame receives (the four C receives are one operation).
template <class Self>
class FrameReceives {
public:
    // The next frame; an empty Message with end_of_stream() on DP_EOS.
    // Throws Error for anything else, timeouts and interrupts included.
    Message recv() {
        Message message;
        const dp_status status = recv(message, std::nothrow);
        if (status != DP_OK && status != DP_EOS) check(status, "dp_sub_recv", self().get());
        return message;
    }
    // DP_OK with the frame in out, DP_EOS with an end-of-stream Message, or
    // the failure's status with out emptied.
    dp_status recv(Message &out, std::nothrow_t) noexcept {
        dp_msg *msg = nullptr;
        dp_frame_header header = dp_frame_header();
        const dp_status status = dp_sub_recv(self().get(), &msg, &header);
        if (status == DP_OK) out = Message(msg, header);
        else if (status == DP_EOS) out = Message::end();
        else out = Message();
        return status;
    }
    // Receive timeout: negative waits without limit.
    void set_timeout(std::int32_t timeout_ms) noexcept { dp_sub_set_timeout(self().get(), timeout_ms); }
    // Frames and blocks the receives refused (dp_ctx_refused), and the
    // latest reason; "" when none.
    std::uint64_t refused() const noexcept { return dp_ctx_refused(self().get()); }
    const char *last_refusal() const noexcept { return dp_ctx_last_refusal(self().get()); }

private:
    const Self &self() const noexcept { return static_cast<const Self &>(*this); }
};

// Raw sends and receives of request and reply handles.
template <class Self>
class RawMessages {
public:
    void send_raw(const void *data, std::size_t size) {
        check(dp_req_send(self().get(), data, size), "dp_req_send", self().get());
    }
    dp_status send_raw(const void *data, std::size_t size, std::nothrow_t) noexcept {
        return dp_req_send(self().get(), data, size);
    }
    void send_raw(const std::string &text) { send_raw(text.data(), text.size()); }
    Message recv_raw() {
        Message message;
        check(recv_raw(message, std::nothrow), "dp_req_recv", self().get());
        return message;
    }
    dp_status recv_raw(Message &out, std::nothrow_t) noexcept {
        dp_msg *msg = nullptr;
        std::size_t size = 0;
        const dp_status status = dp_req_recv(self().get(), &msg, &size);
        out = status == DP_OK ? Message(msg) : Message();
        return status;
    }

private:
    const Self &self() const noexcept { return static_cast<const Self &>(*this); }
};

template <class Handle>
Handle adopt_or_throw(dp_ctx *ctx, const char *operation) {
    if (ctx == nullptr) throw_create_error(operation);
    return Handle(ctx);
}

}  // namespace detail

// Each role takes an endpoint "nats://HOST:PORT/NAME" (options after the
// name as in dataplane.h). The constructors throw
// Error (DP_ERR_INIT, with dp_last_create_error's reason); the static create
// functions taking std::nothrow give an empty handle instead, and leave the
// reason in dp_last_create_error().

// Publisher of sample frames of one type, or (Publisher::telemetry) of
// telemetry frames.
class Publisher : public detail::Handle, public detail::Sends<Publisher, 0> {
public:
    Publisher() noexcept = default;
    explicit Publisher(dp_ctx *ctx) noexcept : Handle(ctx) {}
    Publisher(const std::string &endpoint, dp_sample_type type)
        : Handle(detail::adopt_or_throw<Handle>(dp_pub_create(detail::checked_endpoint(endpoint, "dp_pub_create"), type), "dp_pub_create").release()) {}
    static Publisher create(const std::string &endpoint, dp_sample_type type, std::nothrow_t) noexcept {
        return Publisher(dp_pub_create(detail::endpoint_or_null(endpoint), type));
    }
    static Publisher telemetry(const std::string &endpoint) {
        return detail::adopt_or_throw<Publisher>(dp_pub_create_tlm(detail::checked_endpoint(endpoint, "dp_pub_create_tlm")), "dp_pub_create_tlm");
    }
    void send_telemetry(const dp_tlm_record *records, std::size_t count, double fs, double fc) {
        detail::check(dp_pub_send_tlm16(ctx_, records, count, fs, fc), "dp_pub_send_tlm16", ctx_);
    }
    // Wait until the server has everything published so far.
    void flush(int timeout_ms = 0) { detail::check(dp_pub_flush(ctx_, timeout_ms), "dp_pub_flush", ctx_); }
    // Sends that failed (a full reconnect buffer while the server is away).
    std::uint64_t failed() const noexcept { return dp_pub_failed(ctx_); }
};

// Subscriber to every frame published under the endpoint's name.
class Subscriber : public detail::Handle, public detail::FrameReceives<Subscriber> {
public:
    Subscriber() noexcept = default;
    explicit Subscriber(dp_ctx *ctx) noexcept : Handle(ctx) {}
    explicit Subscriber(const std::string &endpoint)
        : Handle(detail::adopt_or_throw<Handle>(dp_sub_create(detail::checked_endpoint(endpoint, "dp_sub_create")), "dp_sub_create").release()) {}
    static Subscriber create(const std::string &endpoint, std::nothrow_t) noexcept {
        return Subscriber(dp_sub_create(detail::endpoint_or_null(endpoint)));
    }
    // Bytes all partial blocks may hold together (dp_sub_set_partial_limit_bytes).
    void set_partial_limit_bytes(std::uint64_t bytes) {
        detail::check(dp_sub_set_partial_limit_bytes(ctx_, bytes), "dp_sub_set_partial_limit_bytes", ctx_);
    }
};

// Work-queue producer.
class Push : public detail::Handle, public detail::Sends<Push, 1> {
public:
    Push() noexcept = default;
    explicit Push(dp_ctx *ctx) noexcept : Handle(ctx) {}
    Push(const std::string &endpoint, dp_sample_type type)
        : Handle(detail::adopt_or_throw<Handle>(dp_push_create(detail::checked_endpoint(endpoint, "dp_push_create"), type), "dp_push_create").release()) {}
    static Push create(const std::string &endpoint, dp_sample_type type, std::nothrow_t) noexcept {
        return Push(dp_push_create(detail::endpoint_or_null(endpoint), type));
    }
    void delete_stream() { detail::check(dp_ctx_delete_stream(ctx_), "dp_ctx_delete_stream", ctx_); }
};

// Work-queue consumer; acknowledge each Message with ack().
class Pull : public detail::Handle, public detail::FrameReceives<Pull> {
public:
    Pull() noexcept = default;
    explicit Pull(dp_ctx *ctx) noexcept : Handle(ctx) {}
    explicit Pull(const std::string &endpoint)
        : Handle(detail::adopt_or_throw<Handle>(dp_pull_create(detail::checked_endpoint(endpoint, "dp_pull_create")), "dp_pull_create").release()) {}
    static Pull create(const std::string &endpoint, std::nothrow_t) noexcept {
        return Pull(dp_pull_create(detail::endpoint_or_null(endpoint)));
    }
    void delete_stream() { detail::check(dp_ctx_delete_stream(ctx_), "dp_ctx_delete_stream", ctx_); }
};

// Requester: sends to the endpoint's name, receives replies on its inbox.
class Requester : public detail::Handle,
                  public detail::Sends<Requester, 2>,
                  public detail::FrameReceives<Requester>,
                  public detail::RawMessages<Requester> {
public:
    Requester() noexcept = default;
    explicit Requester(dp_ctx *ctx) noexcept : Handle(ctx) {}
    explicit Requester(const std::string &endpoint)
        : Handle(detail::adopt_or_throw<Handle>(dp_req_create(detail::checked_endpoint(endpoint, "dp_req_create")), "dp_req_create").release()) {}
    static Requester create(const std::string &endpoint, std::nothrow_t) noexcept {
        return Requester(dp_req_create(detail::endpoint_or_null(endpoint)));
    }
};

// Replier: receives requests on the endpoint's name, answers the last one.
class Replier : public detail::Handle,
                public detail::Sends<Replier, 3>,
                public detail::FrameReceives<Replier>,
                public detail::RawMessages<Replier> {
public:
    Replier() noexcept = default;
    explicit Replier(dp_ctx *ctx) noexcept : Handle(ctx) {}
    explicit Replier(const std::string &endpoint)
        : Handle(detail::adopt_or_throw<Handle>(dp_rep_create(detail::checked_endpoint(endpoint, "dp_rep_create")), "dp_rep_create").release()) {}
    static Replier create(const std::string &endpoint, std::nothrow_t) noexcept {
        return Replier(dp_rep_create(detail::endpoint_or_null(endpoint)));
    }
};

// ---------------------------------------------------------------------------
// Telemetry: a lock-free ring of records with one producer and one consumer
// thread.

class Telemetry {
public:
    explicit Telemetry(std::size_t capacity) : tlm_(dp_tlm_create(capacity)) {
        if (tlm_ == nullptr) throw Error(DP_ERR_INVALID, "dp_tlm_create: cannot make a ring of that capacity");
    }
    ~Telemetry() { dp_tlm_destroy(tlm_); }
    Telemetry(Telemetry &&other) noexcept : tlm_(std::exchange(other.tlm_, nullptr)) {}
    Telemetry &operator=(Telemetry &&other) noexcept {
        if (this != &other) {
            dp_tlm_destroy(tlm_);
            tlm_ = std::exchange(other.tlm_, nullptr);
        }
        return *this;
    }
    Telemetry(const Telemetry &) = delete;
    Telemetry &operator=(const Telemetry &) = delete;

    dp_tlm *get() const noexcept { return tlm_; }
    // Register a probe (or change its decimation); the probe's id.
    int probe(const std::string &name, int decim = 1) {
        const int id = dp_tlm_probe(tlm_, name.c_str(), decim);
        if (id < 0) throw Error(id, "dp_tlm_probe: '" + name + "' refused");
        return id;
    }
    // Producer thread only; a full ring counts the value as dropped.
    dp_status emit(std::uint32_t probe_id, double value) noexcept {
        return dp_tlm_emit_checked(tlm_, probe_id, value);
    }
    void set_stamp(std::uint64_t stamp) noexcept { dp_tlm_set_stamp(tlm_, stamp); }
    // Consumer thread only: copy and consume up to capacity records.
    std::size_t read(dp_tlm_record *records, std::size_t capacity, std::size_t max = 0) noexcept {
        return dp_tlm_read(tlm_, max, records, capacity);
    }
    std::uint64_t available() const noexcept { return dp_tlm_avail(tlm_); }
    std::uint64_t dropped() const noexcept { return dp_tlm_dropped(tlm_); }
    dp_tlm_stats_t stats() const noexcept { return dp_tlm_stats(tlm_); }

private:
    dp_tlm *tlm_ = nullptr;
};

// ---------------------------------------------------------------------------
// Process-wide interrupt controls: an interrupt makes every blocking receive
// return DP_ERR_INTERRUPTED until resume().

inline void interrupt() noexcept { dp_interrupt(); }
inline void resume() noexcept { dp_resume(); }
inline bool interrupted() noexcept { return dp_interrupted() != 0; }
inline void set_interrupt_latency_ms(std::uint32_t latency_ms) noexcept { dp_set_interrupt_latency_ms(latency_ms); }
inline std::uint32_t interrupt_latency_ms() noexcept { return dp_interrupt_latency_ms(); }
// Forward a signal (SIGINT, say) into the interrupt flag.
inline void interrupt_on_signal(int signo) { detail::check(dp_interrupt_on_signal(signo), "dp_interrupt_on_signal"); }
inline void restore_signal(int signo) { detail::check(dp_restore_signal(signo), "dp_restore_signal"); }

// The library's version text (dp_version); VANTREL_VERSION_STRING is the header's.
inline const char *version() noexcept { return dp_version(); }

}  // namespace vantrel

#endif  // VANTREL_DATAPLANE_HPP
