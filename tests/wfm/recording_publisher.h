// A stand-in for the role API's publisher, linked into the sink tests instead
// of the transport: it records what the sink hands over (pointers included,
// so zero-copy is visible) and returns the statuses a test chooses.
#ifndef VANTREL_TEST_RECORDING_PUBLISHER_H
#define VANTREL_TEST_RECORDING_PUBLISHER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataplane.h"

namespace recording {

struct Send {
    dp_sample_type type;  // which typed send was called
    const void *samples;  // the pointer as passed
    size_t n;
    double fs, fc;
    std::vector<uint8_t> bytes;  // copy of the payload (the sink reuses its buffer)
};

struct Publisher {
    // What the sink asked for.
    std::string endpoint;
    dp_sample_type created_type = 0;
    int creates = 0;
    int destroys = 0;
    std::vector<Send> sends;
    int eos_calls = 0;
    int drain_calls = 0;
    int drain_timeout_ms = 0;
    // What the publisher answers.
    bool refuse_create = false;
    int send_status = DP_OK;
    int eos_status = DP_OK;
    int drain_status = DP_OK;
};

// The one recorder, reset by each test.
Publisher &publisher();
void reset();

template <typename T>
std::vector<T> payload_as(const Send &s) {
    std::vector<T> v(s.bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), s.bytes.data(), v.size() * sizeof(T));
    return v;
}

}  // namespace recording

#endif  // VANTREL_TEST_RECORDING_PUBLISHER_H
