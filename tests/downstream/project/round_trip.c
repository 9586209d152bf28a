/* A subscriber and a publisher on one stream: one block out and back, the
 * samples compared. Includes the header the pkg-config way (<dataplane.h>)
 * or the CMake way (<vantrel/dataplane.h>); both must work. */
#include <stdio.h>
#include <string.h>

#ifdef DOWNSTREAM_PLAIN_INCLUDE
#include <dataplane.h>
#else
#include <vantrel/dataplane.h>
#endif

/* Creates both ends on the address given as argument, sends one block, receives it and compares
   type, count, size and bytes, then checks that library and header report the same version. Exits
   with 0 on success, 1 on a failure and 2 on wrong usage. */
#define SAMPLES 4096

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s nats://HOST:PORT/NAME\n", argv[0]);
        return 2;
    }
    static float sent[2 * SAMPLES];
    /* Multiples of 0.25 up to 2047.75 are exact in float32. */
    for (int i = 0; i < 2 * SAMPLES; ++i) sent[i] = (float)i * 0.25f;

    /* Subscribes before anything is published, since plain NATS keeps no messages for later
       subscribers. */
    dp_ctx *sub = dp_sub_create(argv[1]);
    dp_ctx *pub = dp_pub_create(argv[1], DP_SAMPLE_CF32);
    if (sub == NULL || pub == NULL) {
        fprintf(stderr, "downstream: create failed: %s\n", dp_last_create_error());
        return 1;
    }
    dp_sub_set_timeout(sub, 5000);
    int rc = dp_pub_send_cf32(pub, sent, SAMPLES, 1e6, 100e6);
    dp_msg *msg = NULL;
    dp_frame_header hdr;
    if (rc == DP_OK) rc = dp_sub_recv(sub, &msg, &hdr);
    /* The status comes first: after a failed send or receive, the short circuit leaves msg
       uninspected. */
    int ok = rc == DP_OK && dp_msg_sample_type(msg) == DP_SAMPLE_CF32 &&
             dp_msg_num_samples(msg) == SAMPLES && dp_msg_size(msg) == sizeof sent &&
             memcmp(dp_msg_data(msg), sent, sizeof sent) == 0;
    dp_msg_free(msg);
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
    if (!ok) {
        fprintf(stderr, "downstream: round trip failed: %s\n", dp_strerror(rc));
        return 1;
    }
    if (strcmp(dp_version(), VANTREL_VERSION_STRING) != 0) {
        fprintf(stderr, "downstream: library %s, header %s\n", dp_version(), VANTREL_VERSION_STRING);
        return 1;
    }
    printf("downstream: %d cf32 samples out and back, vantrel %s\n", SAMPLES, dp_version());
    return 0;
}
