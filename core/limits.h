// Sizes the wire format fixes for every transport. Not installed.
#ifndef VANTREL_CORE_LIMITS_H
#define VANTREL_CORE_LIMITS_H

#include <cstdint>

// The largest payload of one block: a whole frame's payload_len is 32 bits
// wide, and a fragmented block's total_len is held to the same bound so that
// the joined block fits the header handed out with it.
constexpr uint64_t kMaxPayloadBytes = 0xFFFFFFFFull;

#endif  // VANTREL_CORE_LIMITS_H
