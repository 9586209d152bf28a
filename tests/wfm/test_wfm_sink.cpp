// The waveform sink over a recording publisher: what it opens, what it hands
// to the publisher (and whether it copies), its meters, its conversion buffer
// and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "recording_publisher.h"
#include "wfm/wfm_sink_internal.h"

// AddressSanitizer aborts on a failed allocation unless told otherwise, so
// under it only the sizes that cannot even be computed are tried.
#if defined(__SANITIZE_ADDRESS__)
#define WFM_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WFM_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef WFM_TEST_UNDER_ASAN
#define WFM_TEST_UNDER_ASAN 0
#endif

extern "C" wfm_stream_sink *open_sink_with_int_type(const char *endpoint, int type);

namespace {

using recording::payload_as;
using recording::publisher;

class Sink : public ::testing::Test {
protected:
    void SetUp() override { recording::reset(); }
    void TearDown() override { wfm_stream_sink_close(sink_); }

    wfm_stream_sink *open(wfm_stype type) {
        sink_ = wfm_stream_sink_open("nats://127.0.0.1:4222/radio1", type);
        return sink_;
    }
    const recording::Send &last_send() const { return publisher().sends.back(); }

    wfm_stream_sink *sink_ = nullptr;
};

// ---- open -----------------------------------------------------------------

struct OpenCase {
    wfm_stype type;
    dp_sample_type wire;
};

class SinkOpen : public Sink, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SinkOpen, CreatesAPublisherOfTheWireType) {
    ASSERT_NE(open(GetParam().type), nullptr);
    EXPECT_EQ(publisher().creates, 1);
    EXPECT_EQ(publisher().endpoint, "nats://127.0.0.1:4222/radio1");
    EXPECT_EQ(publisher().created_type, GetParam().wire);
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 0.0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink_), 0.0);
    EXPECT_EQ(sink_->scratch, nullptr);
    EXPECT_EQ(sink_->scratch_cap, 0u);
    EXPECT_EQ(sink_->gain, 1.0f);
    EXPECT_EQ(sink_->clip_tracking, 0);
}

INSTANTIATE_TEST_SUITE_P(FiveTypes, SinkOpen,
                         ::testing::Values(OpenCase{WFM_STYPE_CF32, DP_SAMPLE_CF32},
                                           OpenCase{WFM_STYPE_CF64, DP_SAMPLE_CF64},
                                           OpenCase{WFM_STYPE_CI32, DP_SAMPLE_CI32},
                                           OpenCase{WFM_STYPE_CI16, DP_SAMPLE_CI16},
                                           OpenCase{WFM_STYPE_CI8, DP_SAMPLE_CI8}));

TEST_F(Sink, OpenRefusesRealValuedAndUnknownTypesWithoutConnecting) {
    for (int type : {5, 6, 7, 8, 9, 10, 1000, -1}) {
        sink_ = open_sink_with_int_type("nats://127.0.0.1:4222/radio1", type);
        EXPECT_EQ(sink_, nullptr) << type;
    }
    EXPECT_EQ(publisher().creates, 0);
}

TEST_F(Sink, OpenFailsWhenThePublisherCannotBeCreated) {
    publisher().refuse_create = true;
    EXPECT_EQ(open(WFM_STYPE_CI16), nullptr);
    EXPECT_EQ(publisher().creates, 1);
}

TEST_F(Sink, CloseDestroysThePublisherOnce) {
    ASSERT_NE(open(WFM_STYPE_CI16), nullptr);
    const float iq[2] = {0.5f, 0.5f};
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 1, 1.0, 2.0), 0);
    wfm_stream_sink_close(sink_);
    sink_ = nullptr;
    EXPECT_EQ(publisher().destroys, 1);
}

TEST_F(Sink, NullSinkIsHarmless) {
    const float iq[2] = {0.5f, 0.5f};
    EXPECT_EQ(wfm_stream_sink_available(), 1);
    EXPECT_EQ(wfm_stream_sink_send(nullptr, iq, 1, 1.0, 2.0), -1);
    EXPECT_EQ(wfm_stream_sink_send_eos(nullptr), 0);
    EXPECT_EQ(wfm_stream_sink_drain(nullptr, 100), 0);
    wfm_stream_sink_track_clipping(nullptr, 1);
    wfm_stream_sink_set_gain(nullptr, 2.0);
    EXPECT_EQ(wfm_stream_sink_peak(nullptr), 0.0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(nullptr), 0.0);
    wfm_stream_sink_close(nullptr);
    EXPECT_TRUE(publisher().sends.empty());
    EXPECT_EQ(publisher().eos_calls + publisher().drain_calls + publisher().destroys, 0);
}

// ---- what reaches the publisher --------------------------------------------

TEST_F(Sink, Cf32AtUnityGainPassesTheCallersBuffer) {
    ASSERT_NE(open(WFM_STYPE_CF32), nullptr);
    const float iq[6] = {0.5f, -2.0f, 1e30f, NAN, 0.25f, 3.0f};
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 3, 48000.0, 1e8), 0);
    EXPECT_EQ(last_send().samples, iq);
    EXPECT_EQ(last_send().type, DP_SAMPLE_CF32);
    EXPECT_EQ(last_send().n, 3u);
    EXPECT_EQ(last_send().fs, 48000.0);
    EXPECT_EQ(last_send().fc, 1e8);
    EXPECT_EQ(sink_->scratch, nullptr) << "no conversion buffer for the zero-copy path";
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 0.0);
}

TEST_F(Sink, Cf32WithGainIsScaledIntoTheBufferAndUnityGainGoesBackToZeroCopy) {
    ASSERT_NE(open(WFM_STYPE_CF32), nullptr);
    const float iq[4] = {0.5f, -2.0f, 3.0f, 1e-3f};
    wfm_stream_sink_set_gain(sink_, 0.5);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 2, 1.0, 2.0), 0);
    EXPECT_EQ(last_send().samples, sink_->scratch);
    EXPECT_EQ(payload_as<float>(last_send()), (std::vector<float>{0.25f, -1.0f, 1.5f, 0.5e-3f}));
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 0.0);
    wfm_stream_sink_set_gain(sink_, 1.0);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 2, 1.0, 2.0), 0);
    EXPECT_EQ(last_send().samples, iq);
}

TEST_F(Sink, GainIsNarrowedToFloat32) {
    ASSERT_NE(open(WFM_STYPE_CF64), nullptr);
    const float iq[2] = {3.0f, -7.0f};
    wfm_stream_sink_set_gain(sink_, 0.1);  // 0.1 is not a float: the float nearest it is used
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 1, 1.0, 2.0), 0);
    EXPECT_EQ(last_send().type, DP_SAMPLE_CF64);
    EXPECT_EQ(payload_as<double>(last_send()),
              (std::vector<double>{static_cast<double>(0.1f * 3.0f),
                                   static_cast<double>(0.1f * -7.0f)}));
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 0.0);
}

TEST_F(Sink, EachIntegerTypeUsesItsTypedSend) {
    const float iq[4] = {0.5f, -1.0f, 1.0f, 0.25f};
    ASSERT_NE(open(WFM_STYPE_CI32), nullptr);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 2, 1.0, 2.0), 0);
    EXPECT_EQ(last_send().type, DP_SAMPLE_CI32);
    EXPECT_EQ(payload_as<int32_t>(last_send()),
              (std::vector<int32_t>{1073741824, INT32_MIN, INT32_MAX, 536870912}));
    wfm_stream_sink_close(sink_);

    ASSERT_NE(open(WFM_STYPE_CI16), nullptr);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 2, 1.0, 2.0), 0);
    EXPECT_EQ(last_send().type, DP_SAMPLE_CI16);
    EXPECT_EQ(payload_as<int16_t>(last_send()), (std::vector<int16_t>{16384, -32768, 32767, 8192}));
    wfm_stream_sink_close(sink_);

    ASSERT_NE(open(WFM_STYPE_CI8), nullptr);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq, 2, 1.0, 2.0), 0);
    EXPECT_EQ(last_send().type, DP_SAMPLE_CI8);
    EXPECT_EQ(payload_as<int8_t>(last_send()), (std::vector<int8_t>{64, -128, 127, 32}));
}

TEST_F(Sink, PublisherStatusIsReturnedUnchangedAndMetersStayUpdated) {
    ASSERT_NE(open(WFM_STYPE_CI16), nullptr);
    wfm_stream_sink_track_clipping(sink_, 1);
    publisher().send_status = DP_ERR_SEND;
    const float iq[2] = {1.5f, 0.0f};
    EXPECT_EQ(wfm_stream_sink_send(sink_, iq, 1, 1.0, 2.0), DP_ERR_SEND);
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 1.5);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink_), 0.5);
}

TEST_F(Sink, EmptyBlockGoesToThePublisherWhichRefusesIt) {
    for (wfm_stype type : {WFM_STYPE_CF32, WFM_STYPE_CF64, WFM_STYPE_CI16}) {
        recording::reset();
        ASSERT_NE(open(type), nullptr);
        wfm_stream_sink_track_clipping(sink_, 1);
        const float iq[2] = {2.0f, 2.0f};
        EXPECT_EQ(wfm_stream_sink_send(sink_, iq, 0, 1.0, 2.0), DP_ERR_INVALID) << type;
        EXPECT_EQ(wfm_stream_sink_send(sink_, nullptr, 0, 1.0, 2.0), DP_ERR_INVALID) << type;
        EXPECT_EQ(sink_->component_count, 0u);
        EXPECT_EQ(wfm_stream_sink_peak(sink_), 0.0);
        wfm_stream_sink_close(sink_);
        sink_ = nullptr;
    }
}

TEST_F(Sink, NullSamplesWithACountAreRefusedBeforeThePublisher) {
    ASSERT_NE(open(WFM_STYPE_CF32), nullptr);
    EXPECT_EQ(wfm_stream_sink_send(sink_, nullptr, 4, 1.0, 2.0), -1);
    EXPECT_TRUE(publisher().sends.empty());
}

TEST_F(Sink, EosAndDrainForwardTheirStatusAndTimeout) {
    ASSERT_NE(open(WFM_STYPE_CI8), nullptr);
    EXPECT_EQ(wfm_stream_sink_send_eos(sink_), 0);
    publisher().eos_status = DP_ERR_CLOSED;
    EXPECT_EQ(wfm_stream_sink_send_eos(sink_), DP_ERR_CLOSED);
    EXPECT_EQ(publisher().eos_calls, 2);
    for (int timeout_ms : {0, -1, 1234}) {
        EXPECT_EQ(wfm_stream_sink_drain(sink_, timeout_ms), 0);
        EXPECT_EQ(publisher().drain_timeout_ms, timeout_ms);
    }
    publisher().drain_status = DP_ERR_TIMEOUT;
    EXPECT_EQ(wfm_stream_sink_drain(sink_, 10), DP_ERR_TIMEOUT);
}

// ---- meters ---------------------------------------------------------------

TEST_F(Sink, ClipCountAdvancesOnlyWhileTrackingButPeakAlways) {
    ASSERT_NE(open(WFM_STYPE_CI16), nullptr);
    const std::vector<float> loud(20, 2.0f);  // 10 samples, I and Q both 2.0
    ASSERT_EQ(wfm_stream_sink_send(sink_, loud.data(), 10, 1.0, 2.0), 0);
    EXPECT_EQ(sink_->component_count, 20u);
    EXPECT_EQ(sink_->clip_count, 0u);
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 2.0);
    wfm_stream_sink_track_clipping(sink_, 7);  // any non-zero means on
    EXPECT_EQ(sink_->clip_tracking, 1);
    ASSERT_EQ(wfm_stream_sink_send(sink_, loud.data(), 10, 1.0, 2.0), 0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink_), 0.5);
}

TEST_F(Sink, GainIsAppliedBeforeMeteringAndClipping) {
    ASSERT_NE(open(WFM_STYPE_CI8), nullptr);
    wfm_stream_sink_track_clipping(sink_, 1);
    wfm_stream_sink_set_gain(sink_, 2.0);
    const float quiet[2] = {0.25f, -0.125f};
    ASSERT_EQ(wfm_stream_sink_send(sink_, quiet, 1, 1.0, 2.0), 0);
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 0.5);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink_), 0.0);
    const float half[2] = {0.5f, 0.0f};
    ASSERT_EQ(wfm_stream_sink_send(sink_, half, 1, 1.0, 2.0), 0);
    EXPECT_EQ(payload_as<int8_t>(last_send()), (std::vector<int8_t>{127, 0}));
    EXPECT_EQ(wfm_stream_sink_peak(sink_), 1.0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(sink_), 0.25);
}

// ---- conversion buffer ----------------------------------------------------

struct BufferCase {
    wfm_stype type;
    size_t bytes_per_sample;
};

class SinkBuffer : public Sink, public ::testing::WithParamInterface<BufferCase> {
protected:
    void SetUp() override {
        Sink::SetUp();
        ASSERT_NE(open(GetParam().type), nullptr);
        wfm_stream_sink_set_gain(sink_, 0.5);  // so that cf32 needs the buffer too
        wfm_stream_sink_track_clipping(sink_, 1);
    }
};

TEST_P(SinkBuffer, GrowsToExactlyTheNeedAndNeverShrinks) {
    const size_t bps = GetParam().bytes_per_sample;
    const std::vector<float> iq(2 * 1000, 0.75f);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq.data(), 100, 1.0, 2.0), 0);
    EXPECT_EQ(sink_->scratch_cap, 100 * bps);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq.data(), 100, 1.0, 2.0), 0);
    EXPECT_EQ(sink_->scratch_cap, 100 * bps);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq.data(), 1000, 1.0, 2.0), 0);
    EXPECT_EQ(sink_->scratch_cap, 1000 * bps);
    const void *grown = sink_->scratch;
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq.data(), 3, 1.0, 2.0), 0);
    EXPECT_EQ(sink_->scratch_cap, 1000 * bps);
    EXPECT_EQ(sink_->scratch, grown);
    EXPECT_EQ(last_send().samples, grown);
    EXPECT_EQ(last_send().bytes.size(), 3 * bps);
}

TEST_P(SinkBuffer, FailedGrowthChangesNothingAndPublishesNothing) {
    const std::vector<float> iq(2 * 64, 1.5f);
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq.data(), 64, 1.0, 2.0), 0);
    const wfm_stream_sink before = *sink_;
    const size_t sends = publisher().sends.size();
    // 2^48 bytes: beyond any address space, so the allocation must fail;
    // and counts whose byte size does not even fit in size_t.
    std::vector<size_t> counts = {SIZE_MAX / GetParam().bytes_per_sample + 1, SIZE_MAX};
    if (!WFM_TEST_UNDER_ASAN) counts.push_back((size_t{1} << 48) / GetParam().bytes_per_sample);
    for (size_t n : counts) {
        EXPECT_EQ(wfm_stream_sink_send(sink_, iq.data(), n, 1.0, 2.0), -1) << n;
    }
    EXPECT_EQ(sink_->scratch, before.scratch);
    EXPECT_EQ(sink_->scratch_cap, before.scratch_cap);
    EXPECT_EQ(sink_->peak, before.peak);
    EXPECT_EQ(sink_->clip_count, before.clip_count);
    EXPECT_EQ(sink_->component_count, before.component_count);
    EXPECT_EQ(publisher().sends.size(), sends);
    // The sink still works with its old buffer.
    ASSERT_EQ(wfm_stream_sink_send(sink_, iq.data(), 64, 1.0, 2.0), 0);
    EXPECT_EQ(sink_->scratch, before.scratch);
}

INSTANTIATE_TEST_SUITE_P(BuffersOfEachType, SinkBuffer,
                         ::testing::Values(BufferCase{WFM_STYPE_CF32, 8},
                                           BufferCase{WFM_STYPE_CF64, 16},
                                           BufferCase{WFM_STYPE_CI32, 8},
                                           BufferCase{WFM_STYPE_CI16, 4},
                                           BufferCase{WFM_STYPE_CI8, 2}));

}  // namespace
