// The transport registry: which table serves an endpoint. It names the
// tables and nothing else of a transport.
#include <string.h>

#include "transport/transport.h"

namespace {

// Tables chosen by their scheme. NATS is not among them: it takes whatever
// no other table claims, so that its create reports a wrong endpoint.
const dp_transport_ops *const kSchemeTables[] = {&dp_shm_transport};

}  // namespace

extern "C" const dp_transport_ops *dp_transport_for_endpoint(const char *endpoint) {
    if (endpoint != nullptr) {
        for (const dp_transport_ops *table : kSchemeTables) {
            if (strncmp(endpoint, table->scheme, strlen(table->scheme)) == 0) return table;
        }
    }
    return &dp_nats_transport;
}
