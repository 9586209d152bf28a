// Making received messages, and what a transport gives a message whose bytes
// it owns. The dp_msg_ accessors (core/message.cpp) read every message
// through these, so they name no transport. Internal: not installed.
#ifndef VANTREL_CORE_MESSAGE_H
#define VANTREL_CORE_MESSAGE_H

#include <stddef.h>

#include "core/handle.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bytes of a message that a transport owns (msg->ref holds its object).
// One static table per kind of bytes; every member is set but in_progress.
struct dp_msg_backing {
    const void *(*data)(const dp_msg *msg);  // the payload, as dp_msg_data
    size_t (*size)(const dp_msg *msg);       // payload bytes, as dp_msg_size
    dp_status (*ack)(dp_msg *msg);           // as dp_msg_ack for a non-NULL message
    void (*free)(dp_msg *msg);               // release msg->ref; the record is not touched
    // Addition: ask for more time before redelivery, as dp_msg_in_progress;
    // NULL where the bytes are nobody's work item (the call then refuses).
    dp_status (*in_progress)(dp_msg *msg);
};

// A zero-filled record with a copy of the stream name (name_len bytes, need
// not be terminated; name may be NULL when name_len is 0) stored behind it,
// in the same allocation. NULL when out of memory. The caller fills the
// fields; dp_msg_free releases record and name.
dp_msg *dp_msg_new(const char *name, size_t name_len);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CORE_MESSAGE_H
