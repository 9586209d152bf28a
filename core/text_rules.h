// Byte rules and the refusal writer shared by the checks of what a create is
// given: stream names, endpoint options, and the redaction's reading of
// options. Internal: not installed.
#ifndef VANTREL_CORE_TEXT_RULES_H
#define VANTREL_CORE_TEXT_RULES_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

namespace dp_text {

// Write the reason (printf format, cut to reason_size; reason may be NULL)
// and return false, so that a check ends with `return refuse(...)`.
__attribute__((format(printf, 3, 4))) inline bool refuse(char *reason, size_t reason_size,
                                                         const char *format, ...) {
    if (reason != nullptr && reason_size > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(reason, reason_size, format, args);
        va_end(args);
    }
    return false;
}

// A byte that ends a subject or a protocol line: a space, a control, DEL.
inline bool is_space_or_control(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// A byte of an endpoint option's key: a letter, a digit, '_' or '-'.
inline bool is_option_key_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

}  // namespace dp_text

#endif  // VANTREL_CORE_TEXT_RULES_H
