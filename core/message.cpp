// The received-message object: its making and the dp_msg_ accessors. Bytes
// a transport owns are reached through the table the transport set
// (transport_bytes); without one the record owns a joined block's buffer
// (core/block_bytes.h).
#include "core/message.h"

#include "core/block_bytes.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The name lives right behind the record, so a message costs one allocation
// whatever its name.
char *name_storage(dp_msg *msg) { return reinterpret_cast<char *>(msg + 1); }

void store_name(dp_msg *msg, const char *name, size_t name_len) {
    char *storage = name_storage(msg);
    if (name_len > 0) memcpy(storage, name, name_len);
    storage[name_len] = '\0';
    msg->stream_name = storage;
}

}  // namespace

extern "C" {

dp_msg *dp_msg_new(const char *name, size_t name_len) {
    if (name_len > SIZE_MAX - sizeof(dp_msg) - 1) return nullptr;
    dp_msg *msg = static_cast<dp_msg *>(calloc(1, sizeof(dp_msg) + name_len + 1));
    if (msg == nullptr) return nullptr;
    store_name(msg, name, name_len);
    return msg;
}

const void *dp_msg_data(const dp_msg *msg) {
    if (msg == nullptr) return nullptr;
    if (msg->transport_bytes != nullptr) return msg->transport_bytes->data(msg);
    return static_cast<const unsigned char *>(msg->ref) + msg->data_offset;
}

size_t dp_msg_size(const dp_msg *msg) {
    if (msg == nullptr) return 0;
    if (msg->transport_bytes != nullptr) return msg->transport_bytes->size(msg);
    if (msg->buf_len < msg->data_offset) return 0;
    return static_cast<size_t>(msg->buf_len - msg->data_offset);
}

uint32_t dp_msg_fragment_count(const dp_msg *msg) { return msg != nullptr ? msg->fragments : 0; }

uint64_t dp_msg_num_samples(const dp_msg *msg) { return msg != nullptr ? msg->num_samples : 0; }

dp_sample_type dp_msg_sample_type(const dp_msg *msg) {
    return msg != nullptr ? static_cast<dp_sample_type>(msg->sample_type) : DP_SAMPLE_CF64;
}

int dp_msg_kind(const dp_msg *msg) { return msg != nullptr ? msg->kind : 0; }

const char *dp_msg_stream_name(const dp_msg *msg) {
    return msg != nullptr && msg->stream_name != nullptr ? msg->stream_name : "";
}

dp_status dp_msg_ack(dp_msg *msg) {
    if (msg == nullptr) return DP_ERR_INVALID;
    if (msg->transport_bytes != nullptr) return msg->transport_bytes->ack(msg);
    return DP_OK;  // a joined block is no work item of its own
}

dp_status dp_msg_in_progress(dp_msg *msg) {
    if (msg == nullptr) return DP_ERR_INVALID;
    // A joined block or a ring copy is nobody's work item: nothing to extend.
    if (msg->transport_bytes == nullptr || msg->transport_bytes->in_progress == nullptr) {
        return DP_ERR_SEND;
    }
    return msg->transport_bytes->in_progress(msg);
}

void dp_msg_free(dp_msg *msg) {
    if (msg == nullptr) return;
    if (msg->transport_bytes != nullptr) {
        msg->transport_bytes->free(msg);
    } else {
        // A joined block: buf_len is the length its buffer was sized to.
        dp_block_bytes_free(static_cast<unsigned char *>(msg->ref), msg->buf_len);
    }
    free(msg);
}

double dp_msg_mean_power(const dp_msg *msg) {
    if (msg == nullptr || dp_msg_kind(msg) != DP_KIND_SAMPLES) return 0.0;
    return dp_mean_power(dp_msg_sample_type(msg), dp_msg_data(msg),
                         static_cast<size_t>(dp_msg_num_samples(msg)));
}

}  // extern "C"
