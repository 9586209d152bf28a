/* bench_roles_native: the native loops the Python roles are measured against.
 *
 *   bench_roles_native recv ENDPOINT COUNT
 *       subscribe, print "ready", wait for a line on stdin (the go-ahead),
 *       receive COUNT frames with dp_sub_recv (touching each payload pointer
 *       as a consumer would), and print the nanoseconds from the first frame
 *       to the last (COUNT - 1 frames timed).
 *   bench_roles_native send ENDPOINT TYPE SAMPLES COUNT
 *       publish COUNT blocks of SAMPLES samples with the typed send of TYPE
 *       (ci16 or cf32), flush, print the elapsed nanoseconds.
 *
 * Progress and errors on stderr; exit 0 on success, 1 on failure, 2 on usage.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dataplane.h"

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int run_recv(const char *endpoint, long count) {
    dp_ctx *sub = dp_sub_create(endpoint);
    if (sub == NULL) {
        fprintf(stderr, "bench_roles_native: %s\n", dp_last_create_error());
        return 1;
    }
    dp_pub_flush(sub, 5000); /* the subscription is in place */
    dp_sub_set_timeout(sub, 10000);
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;
    uintptr_t touched = 0;
    long long started = 0;
    for (long i = 0; i < count; ++i) {
        if (i == 1) started = now_ns();
        dp_msg *msg = NULL;
        dp_frame_header hdr;
        const dp_status status = dp_sub_recv(sub, &msg, &hdr);
        if (status != DP_OK) {
            fprintf(stderr, "bench_roles_native: receive %ld: %s\n", i, dp_strerror(status));
            dp_sub_destroy(sub);
            return 1;
        }
        touched += (uintptr_t)dp_msg_data(msg) + dp_msg_num_samples(msg);
        dp_msg_free(msg);
    }
    const long long elapsed = now_ns() - started;
    printf("%lld %lu\n", elapsed, (unsigned long)(touched & 1u));
    dp_sub_destroy(sub);
    return 0;
}

static int run_send(const char *endpoint, const char *type, size_t samples, long count) {
    const int ci16 = strcmp(type, "ci16") == 0;
    if (!ci16 && strcmp(type, "cf32") != 0) return 2;
    dp_ctx *pub = dp_pub_create(endpoint, ci16 ? DP_SAMPLE_CI16 : DP_SAMPLE_CF32);
    if (pub == NULL) {
        fprintf(stderr, "bench_roles_native: %s\n", dp_last_create_error());
        return 1;
    }
    const size_t bytes = samples * (ci16 ? 4 : 8);
    void *block = calloc(bytes, 1);
    if (block == NULL) return 1;
    const long long started = now_ns();
    for (long i = 0; i < count; ++i) {
        const dp_status status = ci16 ? dp_pub_send_ci16(pub, block, samples, 1e6, 1e8)
                                      : dp_pub_send_cf32(pub, block, samples, 1e6, 1e8);
        if (status != DP_OK) {
            fprintf(stderr, "bench_roles_native: send %ld: %s\n", i, dp_strerror(status));
            return 1;
        }
    }
    dp_pub_flush(pub, 10000);
    printf("%lld\n", now_ns() - started);
    free(block);
    dp_pub_destroy(pub);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "recv") == 0) return run_recv(argv[2], atol(argv[3]));
    if (argc == 6 && strcmp(argv[1], "send") == 0) {
        return run_send(argv[2], argv[3], (size_t)atol(argv[4]), atol(argv[5]));
    }
    fprintf(stderr, "usage: %s recv ENDPOINT COUNT | send ENDPOINT ci16|cf32 SAMPLES COUNT\n",
            argv[0]);
    return 2;
}
