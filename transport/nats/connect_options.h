// The client options of a handle: the endpoint's servers, TLS, credentials
// from the endpoint or the environment, and the reconnect policy. Internal.
#ifndef VANTREL_STREAM_CONNECT_OPTIONS_H
#define VANTREL_STREAM_CONNECT_OPTIONS_H

#include <nats/nats.h>

#include "transport/nats/endpoint.h"

namespace dp_nats {

// The client options for plan, or NULL after the create error was written
// (with endpoint shown through dp_endpoint_redact). Secrets are handed to the
// client, which keeps its own copies for reconnects, and this code's copies
// are wiped. The caller destroys the options.
natsOptions *build_connect_options(const EndpointPlan &plan, const char *endpoint);

// VANTREL_JS_REPLICAS: 1 when unset or empty; -1 (create error written) when
// it is no whole number from 1 to 5.
int read_work_stream_replicas();

}  // namespace dp_nats

#endif  // VANTREL_STREAM_CONNECT_OPTIONS_H
