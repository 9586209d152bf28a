// dp_endpoint_redact: one rule per case, the exact text shown, and a result
// that is always terminated and never cut inside a UTF-8 sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "dataplane.h"

namespace {

// Calls dp_endpoint_redact on each endpoint and compares the output text and the returned length
// with what the case expects. RedactCase holds texts that fit the buffer; CutCase adds a buffer
// size, and its test also looks at the byte just past that size. The returned length belongs to
// the full redacted text, as with snprintf, so a first call with size 0 tells how much room is
// needed. The secret that the test searches for in the output is written S3c.
struct RedactCase {
    const char *label;
    const char *endpoint;
    const char *shown;
};

void PrintTo(const RedactCase &c, std::ostream *out) { *out << c.label; }

// In at_in_password the mask runs to the last '@', so "u:p@S3c@h:1" leaves only "@h:1" readable.
// In mistyped there is no '@' at all, and the text after the colon is hidden up to the name, while
// the number in "h:1" stays. The shm cases keep their '@' and come out unchanged.
const RedactCase kCases[] = {
    {"plain", "nats://127.0.0.1:4222/radio", "nats://127.0.0.1:4222/radio"},
    {"password", "nats://u:S3c@h:4222/radio", "nats://***@h:4222/radio"},
    {"token", "nats://T0k@h:4222/radio", "nats://***@h:4222/radio"},
    {"tls_password", "tls://u:S3c@h:4222/radio", "tls://***@h:4222/radio"},
    {"every_list_member", "nats://u:S3c@a:1,u:S3c@b:2,c:3/r", "nats://***@a:1,***@b:2,c:3/r"},
    {"only_second_member", "nats://a:1,u:S3c@b:2/r", "nats://a:1,***@b:2/r"},
    {"at_in_password", "nats://u:p@S3c@h:1/r", "nats://***@h:1/r"},
    {"percent_encoded", "nats://u%20x:p%2FS3c@h:1/r", "nats://***@h:1/r"},
    {"slash_in_password", "nats://u:p/S3c@h:1/r", "nats://***@h:1/r"},
    {"slash_in_token", "nats://T0k/S3c@h:1/r", "nats://***@h:1/r"},
    {"slash_in_list_password", "nats://u:p/S3c@a:1,u:p/S3c@b:2/r", "nats://***@b:2/r"},
    {"slash_and_question_mark", "nats://u:p/S3c?x@h:1/r", "nats://***@h:1/r"},
    {"slash_in_password_no_name", "nats://u:p/S3c@h:1", "nats://***@h:1"},
    {"comma_in_password", "nats://u:p,S3c@h:1/r", "nats://u:***/r"},
    {"mistyped", "nats://alice:S3c/r", "nats://alice:***/r"},
    {"mistyped_no_name", "nats://alice:S3c", "nats://alice:***"},
    {"mistyped_list_member", "nats://h:1,alice:S3c/r", "nats://h:1,alice:***/r"},
    {"mistyped_then_members", "nats://alice:S3c,Jmw8,h:1/r", "nats://alice:***/r"},
    {"mistyped_with_slash", "nats://alice:S3c/Jmw8/r", "nats://alice:***/r"},
    {"mistyped_with_slash_and_at", "nats://alice:S3c/@Jmw8/r", "nats://***@Jmw8/r"},
    {"slash_question_not_options", "nats://T0k/S3c?Jmw8/x@h:1/r", "nats://***@h:1/r"},
    {"options_kept", "nats://u:S3c@h:1/r?stripes=4&label=a@b", "nats://***@h:1/r?stripes=4&label=a@b"},
    {"options_with_at_plain", "nats://h:1/r?label=a@b", "nats://h:1/r?label=a@b"},
    {"question_mark_in_password", "nats://u:S3c?x@h:1/r?lossless", "nats://***@h:1/r?lossless"},
    {"shm_untouched", "shm://a@b:c?x=d@e", "shm://a@b:c?x=d@e"},
    {"shm_plain", "shm://radio", "shm://radio"},
    {"unknown_scheme", "nat://u:S3c@h:1/r", "nat://***@h:1/r"},
    {"no_scheme", "u:S3c@h:1/r", "***@h:1/r"},
    {"empty", "", ""},
    {"binary_bytes", "nats://u:\xff\xfeS3c\x01@h:1/r", "nats://***@h:1/r"},
};

class EndpointRedact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(EndpointRedact, ShowsTheRuleAndReturnsTheLength) {
    const RedactCase &c = GetParam();
    char out[256];
    // Filling with 'Z' makes a missing terminator show up as extra characters in the comparison.
    memset(out, 'Z', sizeof out);
    const size_t length = dp_endpoint_redact(c.endpoint, out, sizeof out);
    EXPECT_STREQ(out, c.shown);
    EXPECT_EQ(length, strlen(c.shown));
    // Holds apart from the expected text, so a case whose shown column let the secret through
    // would still fail.
    EXPECT_EQ(std::string(out).find("S3c"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointRedact, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(EndpointRedactEdges, NullIsShownAsNull) {
    char out[16];
    EXPECT_EQ(dp_endpoint_redact(nullptr, out, sizeof out), 6u);
    EXPECT_STREQ(out, "(null)");
}

TEST(EndpointRedactEdges, ZeroSizeWritesNothingAndTellsTheLength) {
    // With size 0 the buffer may be null, and the result is still the 16 bytes of the masked text
    // without its terminator.
    EXPECT_EQ(dp_endpoint_redact("nats://u:S3c@h:1/r", nullptr, 0), strlen("nats://***@h:1/r"));
}

struct CutCase {
    const char *label;
    const char *endpoint;
    size_t out_size;
    const char *shown;
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << c.label; }

const CutCase kCuts[] = {
    {"one_byte", "nats://u:S3c@h:1/r", 1, ""},
    {"inside_mask", "nats://u:S3c@h:1/r", 10, "nats://**"},
    {"before_name", "nats://u:S3c@h:1/r", 16, "nats://***@h:1/"},
    // "é" is two bytes: a cut between them drops both.
    {"inside_utf8_pair", "shm://ab\xc3\xa9", 10, "shm://ab"},
    {"after_utf8_pair", "shm://ab\xc3\xa9", 11, "shm://ab\xc3\xa9"},
    // "€" is three bytes.
    {"inside_utf8_triple_1", "shm://\xe2\x82\xac", 8, "shm://"},
    {"inside_utf8_triple_2", "shm://\xe2\x82\xac", 9, "shm://"},
};

class EndpointRedactCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(EndpointRedactCut, CutsSafelyAndTerminates) {
    const CutCase &c = GetParam();
    char out[64];
    memset(out, 'Z', sizeof out);
    const size_t length = dp_endpoint_redact(c.endpoint, out, c.out_size);
    EXPECT_STREQ(out, c.shown);
    // Rejects the length of the shortened text: inside_utf8_pair shows 8 bytes but must return at
    // least 9. For after_utf8_pair, where everything fits, 10 is exactly the bound.
    EXPECT_GE(length, c.out_size - 1);
    EXPECT_EQ(out[c.out_size], 'Z');  // nothing written past out_size
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointRedactCut, ::testing::ValuesIn(kCuts),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
