/* request_reply: a replier thread serves a requester, raw and framed.
 *
 *   request_reply nats://127.0.0.1:4222/power-meter
 *
 * Raw: the requester sends the bytes "ping", the replier answers "pong".
 * Framed: the requester sends a block of samples as a frame; the replier
 * measures its mean power and answers with the figure as text.
 */
#include "dataplane.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define SAMPLES 2048

static void *serve(void *arg) {
    dp_ctx *rep = arg;
    dp_msg *msg = NULL;
    size_t len = 0;

    /* 1. raw request */
    if (dp_rep_recv(rep, &msg, &len) == DP_OK) {
        int is_ping = len == 4 && memcmp(dp_msg_data(msg), "ping", 4) == 0;
        dp_msg_free(msg);
        dp_rep_send(rep, is_ping ? "pong" : "what?", is_ping ? 4 : 5);
    }
    /* 2. framed request: the reply goes to whoever sent the frame */
    dp_frame_header hdr;
    if (dp_rep_recv_signal(rep, &msg, &hdr) == DP_OK) {
        char answer[64];
        int n = snprintf(answer, sizeof answer, "mean power %.4f over %llu samples",
                         dp_msg_mean_power(msg), (unsigned long long)dp_msg_num_samples(msg));
        dp_msg_free(msg);
        dp_rep_send(rep, answer, (size_t)n);
    }
    return NULL;
}

static int print_reply(dp_ctx *req, const char *what) {
    dp_msg *msg = NULL;
    size_t len = 0;
    dp_status rc = dp_req_recv(req, &msg, &len);
    if (rc != DP_OK) {
        fprintf(stderr, "request_reply: no reply to %s: %s\n", what, dp_strerror(rc));
        return 1;
    }
    printf("%s -> %.*s\n", what, (int)len, (const char *)dp_msg_data(msg));
    dp_msg_free(msg);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s nats://HOST:PORT/NAME\n", argv[0]);
        return 2;
    }
    dp_ctx *rep = dp_rep_create(argv[1]);
    dp_ctx *req = dp_req_create(argv[1]);
    if (!rep || !req) {
        fprintf(stderr, "request_reply: cannot connect to %s\n", argv[1]);
        return 1;
    }
    dp_rep_set_timeout(rep, 5000);
    dp_req_set_timeout(req, 5000);
    pthread_t server;
    pthread_create(&server, NULL, serve, rep);

    int failures = 0;
    if (dp_req_send(req, "ping", 4) != DP_OK) failures++;
    failures += print_reply(req, "raw \"ping\"");

    static int16_t block[2 * SAMPLES];
    for (int i = 0; i < SAMPLES; i++) block[2 * i] = 16384; /* I at half scale: power 0.25 */
    if (dp_req_send_ci16(req, block, SAMPLES, 1e6, 0.0) != DP_OK) failures++;
    failures += print_reply(req, "ci16 frame");

    pthread_join(server, NULL);
    dp_req_destroy(req);
    dp_rep_destroy(rep);
    return failures ? 1 : 0;
}
