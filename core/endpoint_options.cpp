// Endpoint options (see endpoint_options.h). Two passes: the text's form
// first, which needs no table, so that a malformed text is reported as such
// whatever its keys; then each key against the transport's table.
#include "core/endpoint_options.h"

#include <stdio.h>
#include <string.h>

#include "core/text_rules.h"

namespace {

using dp_text::is_space_or_control;
using dp_text::refuse;

// The form of the options text (what follows the '?') into out, keys not yet
// looked up.
bool parse_form(const char *text, dp_endpoint_options *out, char *reason, size_t reason_size) {
    const size_t length = strlen(text);
    if (length == 0) {
        return refuse(reason, reason_size, "endpoint has a '?' but no options after it");
    }
    // The whole text is scanned before anything is split, so a control byte in the last option is
    // reported ahead of an empty first one. The reason gives the byte's value and its offset
    // counted from 0, not the text around it.
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_space_or_control(c)) {
            return refuse(reason, reason_size,
                          "endpoint options have a space or control character (0x%02x) at "
                          "byte %zu after the '?'",
                          static_cast<unsigned>(c), i);
        }
        if (c == '?') {
            return refuse(reason, reason_size,
                          "endpoint options hold a second '?' (write ?key=value&key=value)");
        }
    }
    const char *end = text + length;
    size_t number = 0;
    // Each pass handles one item and leaves only by a return. For "a=1&b" the first pass takes
    // "a=1" as item 0; the second finds no '&', takes "b" up to end and finishes with count 2.
    for (const char *item = text;; ++number) {
        const char *amp = static_cast<const char *>(memchr(item, '&', end - item));
        const char *item_end = amp != nullptr ? amp : end;
        // After a trailing '&' item equals end, so memchr searches zero bytes and the item comes
        // out empty here, just as it does between two '&'.
        if (item == item_end) {
            return refuse(reason, reason_size,
                          "endpoint option %zu is empty ('&' at either end or twice in a row)",
                          number + 1);
        }
        // Must come before items[number] is touched: indexes 0 to 15 fit, and a 17th option
        // arrives with number 16.
        if (number == DP_ENDPOINT_OPTIONS_MAX) {
            return refuse(reason, reason_size, "endpoint has more than %d options",
                          DP_ENDPOINT_OPTIONS_MAX);
        }
        // The first '=' splits the item, so "k=a=b" has key "k" and value "a=b".
        const char *equals = static_cast<const char *>(memchr(item, '=', item_end - item));
        const char *key_end = equals != nullptr ? equals : item_end;
        const size_t key_length = static_cast<size_t>(key_end - item);
        if (key_length == 0) {
            return refuse(reason, reason_size, "endpoint option %zu has no key before its '='",
                          number + 1);
        }
        // This bound leaves room in option.key for the terminator written after the copy.
        if (key_length > DP_ENDPOINT_OPTION_KEY_MAX) {
            return refuse(reason, reason_size, "endpoint option %zu has a key longer than %d bytes",
                          number + 1, DP_ENDPOINT_OPTION_KEY_MAX);
        }
        // Until this loop has passed, reasons name an option only by its position, counted from 1;
        // after it the key may be quoted.
        for (const char *c = item; c < key_end; ++c) {
            if (!dp_text::is_option_key_byte(*c)) {
                return refuse(reason, reason_size,
                              "endpoint option %zu has a key byte other than a letter, digit, "
                              "'_' or '-'",
                              number + 1);
            }
        }
        dp_endpoint_option &option = out->items[number];
        memcpy(option.key, item, key_length);
        option.key[key_length] = '\0';
        option.rule = nullptr;
        // Keeps "key=" apart from "key", which both end up with an empty value.
        option.has_value = equals != nullptr;
        const size_t value_length =
            equals != nullptr ? static_cast<size_t>(item_end - equals - 1) : 0;
        if (value_length > DP_ENDPOINT_OPTION_VALUE_MAX) {
            return refuse(reason, reason_size,
                          "endpoint option '%s' has a value longer than %d bytes", option.key,
                          DP_ENDPOINT_OPTION_VALUE_MAX);
        }
        if (value_length > 0) memcpy(option.value, equals + 1, value_length);
        option.value[value_length] = '\0';
        // Only keys are compared, so "a&a=1" counts as a duplicate although the two items differ.
        // At most 15 earlier entries are looked at.
        for (size_t earlier = 0; earlier < number; ++earlier) {
            if (strcmp(out->items[earlier].key, option.key) == 0) {
                return refuse(reason, reason_size, "endpoint option '%s' is given twice",
                              option.key);
            }
        }
        // Raised only once the entry is completely filled in and accepted.
        out->count = number + 1;
        if (amp == nullptr) return true;
        item = amp + 1;
    }
}

// The result points into the table's own rules, and option.rule keeps that pointer, so the table
// has to outlive the parsed options.
const dp_endpoint_option_rule *find_rule(const dp_endpoint_option_table *table, const char *key) {
    if (table == nullptr) return nullptr;
    for (size_t i = 0; i < table->count; ++i) {
        if (strcmp(table->rules[i].key, key) == 0) return &table->rules[i];
    }
    return nullptr;
}

bool refuse_unknown(const dp_endpoint_option_table *table, const char *scheme, const char *key,
                    char *reason, size_t reason_size) {
    if (table == nullptr || table->count == 0) {
        return refuse(reason, reason_size, "unknown endpoint option '%s' for %s endpoints", key,
                      scheme);
    }
    char known[160] = "";
    size_t used = 0;
    // snprintf returns the length it wanted to write, so used can pass the end of known. With used
    // at 155, a further 9 bytes make it 164: the list is cut at 159 characters, and the loop
    // condition ends the loop before sizeof known - used could wrap around.
    for (size_t i = 0; i < table->count && used < sizeof known; ++i) {
        const int n = snprintf(known + used, sizeof known - used, "%s%s", i > 0 ? ", " : "",
                               table->rules[i].key);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
    return refuse(reason, reason_size, "unknown endpoint option '%s' for %s endpoints (known: %s)",
                  key, scheme, known);
}

// Goes through the options in the order written and stops at the first one refused. It fills in
// the rule that parse_form left null.
bool check_against_table(dp_endpoint_options *out, const dp_endpoint_option_table *table,
                         const char *scheme, char *reason, size_t reason_size) {
    for (size_t i = 0; i < out->count; ++i) {
        dp_endpoint_option &option = out->items[i];
        option.rule = find_rule(table, option.key);
        if (option.rule == nullptr) {
            return refuse_unknown(table, scheme, option.key, reason, reason_size);
        }
        // Looks at the text rather than has_value, so "key" and "key=" are both refused.
        if (option.rule->takes_value && option.value[0] == '\0') {
            return refuse(reason, reason_size, "endpoint option '%s' needs a value (%s=VALUE)",
                          option.key, option.key);
        }
        // Looks at has_value rather than the text, so even "key=" is refused for a key without a
        // value.
        if (!option.rule->takes_value && option.has_value) {
            return refuse(reason, reason_size, "endpoint option '%s' takes no value", option.key);
        }
        char why[128] = "";
        // The check also runs for keys that take no value, and then receives "". Since why starts
        // empty, a check that refuses without writing a reason is reported as "refused".
        if (option.rule->check != nullptr && !option.rule->check(option.value, why, sizeof why)) {
            return refuse(reason, reason_size, "endpoint option '%s' has a bad value: %s",
                          option.key, why[0] != '\0' ? why : "refused");
        }
    }
    return true;
}

}  // namespace

extern "C" bool dp_endpoint_options_split(const char *stream_part,
                                          const dp_endpoint_option_table *table,
                                          const char *scheme, size_t *name_length,
                                          dp_endpoint_options *out, char *reason,
                                          size_t reason_size) {
    // Only the first count items hold anything meaningful; the array itself is not cleared.
    out->count = 0;
    // For "iq?depth=4" the name length is 2. It is set before the options are parsed, so the
    // caller has it even when they are refused.
    const char *question = strchr(stream_part, '?');
    *name_length = question != nullptr ? static_cast<size_t>(question - stream_part)
                                       : strlen(stream_part);
    if (question == nullptr) return true;
    // The table is consulted only after the entire form has been accepted. A null scheme makes the
    // reason read "for these endpoints".
    if (parse_form(question + 1, out, reason, reason_size) &&
        check_against_table(out, table, scheme != nullptr ? scheme : "these", reason,
                            reason_size)) {
        return true;
    }
    // A refused text leaves no half-parsed options behind.
    out->count = 0;
    return false;
}

// The result points into the caller's options record and is good only as long as that record is. A
// key given without a value is still found, with has_value false.
extern "C" const dp_endpoint_option *dp_endpoint_options_find(const dp_endpoint_options *options,
                                                              const char *key) {
    if (options == nullptr || key == nullptr) return nullptr;
    for (size_t i = 0; i < options->count; ++i) {
        if (strcmp(options->items[i].key, key) == 0) return &options->items[i];
    }
    return nullptr;
}
