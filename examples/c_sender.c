/* c_sender: the smallest complete producer, in plain C (no Python involved).
 *
 *   c_sender nats://127.0.0.1:4222/radio1
 *
 * Sends one block of complex float samples, then ends the stream the proper
 * way: end-of-stream frame, drain (so the block really reaches the server),
 * destroy.
 */
#include "dataplane.h"

#include <math.h>
#include <stdio.h>

#define SAMPLES 4096

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s nats://HOST:PORT/NAME\n", argv[0]);
        return 2;
    }
    dp_ctx *pub = dp_pub_create(argv[1], DP_SAMPLE_CF32);
    if (!pub) {
        fprintf(stderr, "c_sender: cannot connect to %s\n", argv[1]);
        return 1;
    }

    /* A quarter-rate complex tone at half of full scale: I, Q interleaved. */
    static float iq[2 * SAMPLES];
    for (int i = 0; i < SAMPLES; i++) {
        iq[2 * i] = 0.5f * cosf((float)M_PI / 2 * (float)i);
        iq[2 * i + 1] = 0.5f * sinf((float)M_PI / 2 * (float)i);
    }

    dp_status rc = dp_pub_send_cf32(pub, iq, SAMPLES, 1e6, 100e6);
    if (rc == DP_OK) rc = dp_pub_send_eos(pub);
    if (rc == DP_OK) rc = dp_stream_drain(pub, 0);
    if (rc != DP_OK)
        fprintf(stderr, "c_sender: %s %s\n", dp_strerror(rc), dp_ctx_last_error(pub));
    else
        printf("c_sender: sent %d samples, mean power %.3f\n", SAMPLES,
               dp_mean_power(DP_SAMPLE_CF32, iq, SAMPLES));
    dp_pub_destroy(pub);
    return rc == DP_OK ? 0 : 1;
}
