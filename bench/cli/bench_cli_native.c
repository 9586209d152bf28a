/* Native peers for the vantrel command's benchmark (bench_cli.py):
 *
 *   bench_cli_native recv ENDPOINT READY_FILE
 *       receive until end-of-stream (or 5 s without data) and do nothing
 *       else with the blocks; prints {"blocks","bytes","lost","seconds"},
 *       seconds from the first block to the end-of-stream.
 *   bench_cli_native send ENDPOINT FILE BLOCK_SAMPLES
 *       send FILE's ci16 samples in blocks as fast as possible, then
 *       end-of-stream and a drain; prints {"blocks","bytes","seconds"},
 *       seconds from the first send to the end of the drain.
 */
#include "dataplane.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int receive_blocks(const char *endpoint, const char *ready_file) {
    dp_ctx *sub = dp_sub_create(endpoint);
    if (!sub) {
        fprintf(stderr, "bench_cli_native: cannot subscribe: %s\n", dp_last_create_error());
        return 1;
    }
    dp_sub_set_timeout(sub, 5000);
    FILE *ready = fopen(ready_file, "w");
    if (ready) fclose(ready);
    unsigned long long blocks = 0, bytes = 0, lost = 0;
    double first = 0.0, last = 0.0;
    for (;;) {
        dp_msg *msg = NULL;
        dp_frame_header hdr;
        const dp_status rc = dp_sub_recv(sub, &msg, &hdr);
        if (rc == DP_OK) {
            if (blocks == 0) first = now_s();
            blocks++;
            bytes += dp_msg_size(msg);
            dp_msg_free(msg);
            continue;
        }
        last = now_s();
        if (rc == DP_EOS) lost = hdr.seq > blocks ? hdr.seq - blocks : 0;
        else fprintf(stderr, "bench_cli_native: receive ended: %s\n", dp_strerror(rc));
        break;
    }
    dp_sub_destroy(sub);
    printf("{\"blocks\": %llu, \"bytes\": %llu, \"lost\": %llu, \"seconds\": %.6f}\n", blocks, bytes, lost,
           blocks ? last - first : 0.0);
    return 0;
}

static int send_blocks(const char *endpoint, const char *path, size_t block_samples) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    int16_t *data = malloc((size_t)size + 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "bench_cli_native: cannot read %s\n", path);
        fclose(f);
        free(data);
        return 1;
    }
    fclose(f);
    dp_ctx *pub = dp_pub_create(endpoint, DP_SAMPLE_CI16);
    if (!pub) {
        fprintf(stderr, "bench_cli_native: cannot publish: %s\n", dp_last_create_error());
        free(data);
        return 1;
    }
    const size_t total = (size_t)size / 4;
    unsigned long long blocks = 0;
    const double started = now_s();
    const uint64_t t0_ns = dp_get_timestamp_ns();
    int failed = 0;
    for (size_t at = 0; at < total && !failed; at += block_samples) {
        const size_t n = total - at < block_samples ? total - at : block_samples;
        /* Stamped as a receiver would stamp them: start plus index / rate. */
        dp_ctx_set_timestamp_ns(pub, t0_ns + (uint64_t)at * 1000u);
        failed = dp_pub_send_ci16(pub, data + 2 * at, n, 1e6, 0.0) != DP_OK;
        blocks++;
    }
    failed = failed || dp_pub_send_eos(pub) != DP_OK || dp_stream_drain(pub, 30000) != DP_OK;
    const double seconds = now_s() - started;
    dp_pub_destroy(pub);
    free(data);
    if (failed) {
        fprintf(stderr, "bench_cli_native: a send failed\n");
        return 1;
    }
    printf("{\"blocks\": %llu, \"bytes\": %llu, \"seconds\": %.6f}\n", blocks, (unsigned long long)total * 4,
           seconds);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "recv") == 0) return receive_blocks(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "send") == 0) return send_blocks(argv[2], argv[3], (size_t)atol(argv[4]));
    fprintf(stderr, "usage: bench_cli_native recv ENDPOINT READY_FILE | send ENDPOINT FILE BLOCK_SAMPLES\n");
    return 2;
}
