// The endpoint-option grammar against a key table of the test's own (no
// transport knows a key yet): where options start, what they parse into,
// each malformed form refused with its reason, and reasons that never quote
// a value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/endpoint_options.h"

namespace {

// Feeds endpoint texts to dp_endpoint_options_split and compares the name length, the parsed
// options and the refusal reason with a list of cases. The key table from test_table() is built
// once and shared by the tests that need keys; its stripes rule calls check_stripes, whose message
// ends up inside the parser's reason. For an accepted text, render() turns the options back into
// text, so one string comparison covers keys, values and order. The remaining tests cover what
// reasons may show, a table without keys, missing or short reason buffers, and lookup with
// dp_endpoint_options_find.
bool check_stripes(const char *value, char *reason, size_t reason_size) {
    int n = 0;
    for (const char *c = value; *c != '\0'; ++c) {
        // The n > 64 test runs before another digit is added, so n is at most 64 * 10 + 9 = 649
        // and cannot overflow however long the digits run. For "650", n is 65 when the '0'
        // arrives, and the value is refused there.
        if (*c < '0' || *c > '9' || n > 64) {
            snprintf(reason, reason_size, "not a whole number from 1 to 64");
            return false;
        }
        n = n * 10 + (*c - '0');
    }
    // Needed after the loop too: an empty value or "0" leaves n at 0, and "65" reaches 65 on its
    // last digit, when no further pass tests it. Leading zeros pass, so "04" counts as 4.
    if (n < 1 || n > 64) {
        snprintf(reason, reason_size, "not a whole number from 1 to 64");
        return false;
    }
    return true;
}

constexpr char kLongestKey[] = "thirty_two_byte_key_for_the_test";
// sizeof counts the terminating zero, hence the - 1. If the limit changes, the build stops here
// instead of the limit cases testing the wrong length.
static_assert(sizeof kLongestKey - 1 == DP_ENDPOINT_OPTION_KEY_MAX, "the key is the longest");

// lossless (no value), stripes (1..64), label (any value), the longest key,
// and flags k0..k15 to fill the options up to their count.
const dp_endpoint_option_table &test_table() {
    // Static because the rules hold c_str() pointers into these strings, and the table handed out
    // is used after this function returns.
    static std::vector<std::string> flag_keys;
    static std::vector<dp_endpoint_option_rule> rules;
    if (rules.empty()) {
        rules.push_back({"lossless", false, nullptr});
        rules.push_back({"stripes", true, check_stripes});
        rules.push_back({"label", true, nullptr});
        rules.push_back({kLongestKey, false, nullptr});
        // All the flag keys are stored before the next loop takes their c_str(). Growing the
        // vector may move short strings, whose characters usually live inside the string object,
        // and pointers taken earlier would dangle.
        for (int i = 0; i < DP_ENDPOINT_OPTIONS_MAX; ++i) flag_keys.push_back("k" + std::to_string(i));
        for (const std::string &key : flag_keys) rules.push_back({key.c_str(), false, nullptr});
    }
    static const dp_endpoint_option_table table = {rules.data(), rules.size()};
    return table;
}

// "k0&k1&...": count flags.
std::string flags(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i > 0 ? "&k" : "k") + std::to_string(i);
    return text;
}

// The parsed options written back: key, "=value" when one was given, '&'
// between.
std::string render(const dp_endpoint_options &options) {
    std::string text;
    for (size_t i = 0; i < options.count; ++i) {
        const dp_endpoint_option &o = options.items[i];
        if (i > 0) text += "&";
        text += o.key;
        if (o.has_value) text += std::string("=") + o.value;
    }
    return text;
}

struct GrammarCase {
    const char *label;
    std::string stream_part;
    std::string name;     // the name before the '?'
    std::string options;  // as render() writes them; "" for none
    const char *refusal;  // a piece of the reason; nullptr: accepted
};

void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.label; }

// Several cases pin the order of the checks. "nosuch&&" is refused for its empty second option,
// not for the unknown key, and too_many asks for k0 to k16, where k16 has no rule, yet the count
// is what gets reported.
std::vector<GrammarCase> grammar_cases() {
    const std::string value_128(DP_ENDPOINT_OPTION_VALUE_MAX, 'v');
    // Reasons number options from 1 but bytes from 0 after the '?': in "label=a b" the space
    // follows the seven bytes "label=a", so it is byte 7.
    return {
        // Accepted.
        {"name_only", "radio1", "radio1", "", nullptr},
        {"empty", "", "", "", nullptr},
        {"equals_and_ampersand_stay_in_a_name", "a=b&c", "a=b&c", "", nullptr},
        {"flag", "radio1?lossless", "radio1", "lossless", nullptr},
        {"value", "radio1?stripes=4", "radio1", "stripes=4", nullptr},
        {"several_in_order", "r?stripes=4&lossless&label=x", "r", "stripes=4&lossless&label=x",
         nullptr},
        {"value_holding_equals", "r?label=a=b", "r", "label=a=b", nullptr},
        {"value_taken_as_written", "r?label=%41/b:c@d", "r", "label=%41/b:c@d", nullptr},
        {"options_without_name", "?lossless", "", "lossless", nullptr},
        {"longest_key", std::string("r?") + kLongestKey, "r", kLongestKey, nullptr},
        {"longest_value", "r?label=" + value_128, "r", "label=" + value_128, nullptr},
        {"most_options", "r?" + flags(DP_ENDPOINT_OPTIONS_MAX), "r",
         flags(DP_ENDPOINT_OPTIONS_MAX), nullptr},
        // Malformed text, whatever the keys.
        {"question_mark_alone", "r?", "r", "", "endpoint has a '?' but no options after it"},
        {"double_ampersand", "r?lossless&&label=x", "r", "",
         "endpoint option 2 is empty ('&' at either end or twice in a row)"},
        {"leading_ampersand", "r?&lossless", "r", "", "endpoint option 1 is empty"},
        {"trailing_ampersand", "r?lossless&", "r", "", "endpoint option 2 is empty"},
        {"malformed_before_unknown_key", "r?nosuch&&", "r", "", "endpoint option 2 is empty"},
        {"empty_key", "r?=4", "r", "", "endpoint option 1 has no key before its '='"},
        {"second_question_mark", "r?lossless?stripes=4", "r", "",
         "endpoint options hold a second '?'"},
        {"question_mark_in_value", "r?label=a?b", "r", "", "endpoint options hold a second '?'"},
        {"space", "r?label=a b", "r", "",
         "space or control character (0x20) at byte 7 after the '?'"},
        {"tab", "r?\tlossless", "r", "", "(0x09) at byte 0 after the '?'"},
        {"delete", "r?label=\x7f", "r", "", "(0x7f) at byte 6 after the '?'"},
        {"key_punctuation", "r?lossless.x", "r", "",
         "endpoint option 1 has a key byte other than a letter, digit, '_' or '-'"},
        {"key_utf8", "r?caf\xc3\xa9", "r", "", "key byte other than"},
        {"key_too_long", std::string("r?") + kLongestKey + "x", "r", "",
         "endpoint option 1 has a key longer than 32 bytes"},
        {"value_too_long", "r?label=" + value_128 + "v", "r", "",
         "endpoint option 'label' has a value longer than 128 bytes"},
        {"too_many", "r?" + flags(DP_ENDPOINT_OPTIONS_MAX + 1), "r", "",
         "endpoint has more than 16 options"},
        {"flag_twice", "r?lossless&lossless", "r", "", "endpoint option 'lossless' is given twice"},
        {"value_twice", "r?stripes=1&label=x&stripes=2", "r", "",
         "endpoint option 'stripes' is given twice"},
        // Against the table.
        {"unknown_key", "r?nosuch", "r", "",
         "unknown endpoint option 'nosuch' for test:// endpoints (known: lossless, stripes, "
         "label, "},
        {"keys_match_case", "r?Lossless", "r", "", "unknown endpoint option 'Lossless'"},
        {"missing_value", "r?stripes", "r", "",
         "endpoint option 'stripes' needs a value (stripes=VALUE)"},
        {"empty_value", "r?stripes=", "r", "", "endpoint option 'stripes' needs a value"},
        {"value_for_a_flag", "r?lossless=1", "r", "", "endpoint option 'lossless' takes no value"},
        {"empty_value_for_a_flag", "r?lossless=", "r", "",
         "endpoint option 'lossless' takes no value"},
        {"value_check", "r?stripes=65", "r", "",
         "endpoint option 'stripes' has a bad value: not a whole number from 1 to 64"},
    };
}

class EndpointGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(EndpointGrammar, SplitsParsesOrRefusesWithTheReason) {
    const GrammarCase &c = GetParam();
    dp_endpoint_options options;
    // 999 is longer than the name in any case. substr clamps it to the whole text, so a name
    // length left unset would bring the '?' and the options into the comparison below.
    size_t name_length = 999;
    char reason[256] = "untouched";
    const bool accepted = dp_endpoint_options_split(c.stream_part.c_str(), &test_table(),
                                                    "test://", &name_length, &options, reason,
                                                    sizeof reason);
    // Checked for refused texts as well: the name length is reported even when the options are
    // bad.
    EXPECT_EQ(c.stream_part.substr(0, name_length), c.name);
    if (c.refusal == nullptr) {
        ASSERT_TRUE(accepted) << reason;
        EXPECT_STREQ(reason, "untouched");
        EXPECT_EQ(render(options), c.options);
        for (size_t i = 0; i < options.count; ++i) {
            ASSERT_NE(options.items[i].rule, nullptr);
            EXPECT_STREQ(options.items[i].rule->key, options.items[i].key);
        }
    } else {
        EXPECT_FALSE(accepted);
        EXPECT_NE(std::string(reason).find(c.refusal), std::string::npos) << reason;
        EXPECT_EQ(options.count, 0u) << "a refused text leaves no options";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointGrammar, ::testing::ValuesIn(grammar_cases()),
                         [](const ::testing::TestParamInfo<GrammarCase> &info) {
                             // GoogleTest builds the test name from this label, so labels must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(info.param.label);
                         });

// A value may be a secret typed in the wrong place: no reason quotes one.
TEST(EndpointGrammarReasons, NeverQuoteAValue) {
    // Each text is refused on a different path with the value in reach: the value check, an
    // unknown key, a value for a flag, a repeated key, a second '?' and an empty option.
    for (const char *text : {"r?stripes=S3cret", "r?nosuch=S3cret", "r?lossless=S3cret",
                             "r?label=S3cret&label=S3cret", "r?label=S3cret?x",
                             "r?label=S3cret&&"}) {
        dp_endpoint_options options;
        size_t name_length = 0;
        char reason[256] = "";
        EXPECT_FALSE(dp_endpoint_options_split(text, &test_table(), "test://", &name_length,
                                               &options, reason, sizeof reason))
            << text;
        EXPECT_EQ(std::string(reason).find("S3cret"), std::string::npos) << reason;
    }
}

// What every transport gets today: a table without keys.
TEST(EndpointGrammarReasons, EmptyTableRefusesEveryKeyNamingTheScheme) {
    const dp_endpoint_option_table none = {nullptr, 0};
    dp_endpoint_options options;
    size_t name_length = 0;
    char reason[256] = "";
    EXPECT_TRUE(dp_endpoint_options_split("radio", &none, "shm://", &name_length, &options, reason,
                                          sizeof reason));
    EXPECT_EQ(options.count, 0u);
    EXPECT_FALSE(dp_endpoint_options_split("radio?lossless&stripes=4", &none, "shm://",
                                           &name_length, &options, reason, sizeof reason));
    // Only the first unknown key is named, and with no keys in the table the reason has no
    // "(known: ...)" list, unlike the unknown_key case.
    EXPECT_STREQ(reason, "unknown endpoint option 'lossless' for shm:// endpoints");
    EXPECT_EQ(name_length, 5u);
}

TEST(EndpointGrammarReasons, NullReasonAndShortReasonAreSafe) {
    dp_endpoint_options options;
    size_t name_length = 0;
    EXPECT_FALSE(dp_endpoint_options_split("r?&", &test_table(), "test://", &name_length, &options,
                                           nullptr, 0));
    // Room for 8 characters and the terminator, so a reason starting with "endpoint option" is cut
    // right after its first word.
    char tiny[9];
    EXPECT_FALSE(dp_endpoint_options_split("r?&", &test_table(), "test://", &name_length, &options,
                                           tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "endpoint");
}

TEST(EndpointOptionsFind, GivesTheOptionOfAKeyOrNull) {
    dp_endpoint_options options;
    size_t name_length = 0;
    ASSERT_TRUE(dp_endpoint_options_split("r?label=x&stripes=8&lossless", &test_table(), "test://",
                                          &name_length, &options, nullptr, 0));
    const dp_endpoint_option *stripes = dp_endpoint_options_find(&options, "stripes");
    ASSERT_NE(stripes, nullptr);
    EXPECT_STREQ(stripes->value, "8");
    EXPECT_TRUE(stripes->has_value);
    const dp_endpoint_option *lossless = dp_endpoint_options_find(&options, "lossless");
    ASSERT_NE(lossless, nullptr);
    EXPECT_FALSE(lossless->has_value);
    // A flag's value is an empty string and not null, so has_value is what tells whether a value
    // was given.
    EXPECT_STREQ(lossless->value, "");
    // k0 has a rule in the table but was not given in the text: the lookup searches the parsed
    // options, not the table.
    EXPECT_EQ(dp_endpoint_options_find(&options, "k0"), nullptr);
    // Keys are compared whole; a prefix of a given key finds nothing.
    EXPECT_EQ(dp_endpoint_options_find(&options, "strip"), nullptr);
}

}  // namespace
