/* work_queue: a JetStream work queue with a durable pull consumer.
 *
 *   work_queue nats://127.0.0.1:4222/jobs
 *
 * A push producer queues three blocks. A first worker takes one and "crashes"
 * without acknowledging it; a second worker on the same durable consumer
 * processes the rest, and the unacknowledged item comes back to it once the
 * consumer's 5 s ack wait has passed. Acknowledged items never come back.
 * (Producer and workers would normally be separate processes; one process
 * keeps the example short.)
 */
#include "dataplane.h"

#include <stdio.h>

#define ITEMS 3
#define SAMPLES 1024

static int take(dp_ctx *worker, const char *who, int acknowledge) {
    dp_msg *msg = NULL;
    dp_frame_header hdr;
    dp_status rc = dp_pull_recv(worker, &msg, &hdr);
    if (rc != DP_OK) {
        fprintf(stderr, "%s: receive failed: %s\n", who, dp_strerror(rc));
        return -1;
    }
    printf("%s: got item seq %llu (%llu samples)%s\n", who, (unsigned long long)hdr.seq,
           (unsigned long long)dp_msg_num_samples(msg), acknowledge ? ", acknowledged" : ", NOT acknowledged");
    if (acknowledge && dp_msg_ack(msg) != DP_OK) {
        fprintf(stderr, "%s: ack failed\n", who);
        dp_msg_free(msg);
        return -1;
    }
    int seq = (int)hdr.seq;
    dp_msg_free(msg);
    return seq;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s nats://HOST:PORT/NAME\n", argv[0]);
        return 2;
    }
    dp_ctx *producer = dp_push_create(argv[1], DP_SAMPLE_CI16);
    dp_ctx *first = dp_pull_create(argv[1]);
    if (!producer || !first) {
        fprintf(stderr, "work_queue: cannot connect to %s\n", argv[1]);
        return 1;
    }
    static int16_t block[2 * SAMPLES];
    for (int i = 0; i < ITEMS; i++) {
        /* A push returns once the stream has stored the item. */
        if (dp_push_send_ci16(producer, block, SAMPLES, 1e6, 0.0) != DP_OK) {
            fprintf(stderr, "work_queue: push failed: %s\n", dp_ctx_last_error(producer));
            return 1;
        }
    }
    printf("producer: queued %d items\n", ITEMS);

    dp_pull_set_timeout(first, 2000);
    int abandoned = take(first, "worker 1", 0);
    dp_pull_destroy(first); /* gone without acknowledging: the item stays pending */

    dp_ctx *second = dp_pull_create(argv[1]);
    if (!second || abandoned < 0) return 1;
    dp_pull_set_timeout(second, 10000); /* longer than the 5 s ack wait */
    int done = 0, redelivered = 0;
    while (done < ITEMS) {
        int seq = take(second, "worker 2", 1);
        if (seq < 0) break;
        if (seq == abandoned) redelivered = 1;
        done++;
    }
    printf("work_queue: %d of %d items processed, abandoned item %s\n", done, ITEMS,
           redelivered ? "redelivered" : "NOT redelivered");

    dp_ctx_delete_stream(producer); /* the example cleans up its stream */
    dp_pull_destroy(second);
    dp_push_destroy(producer);
    return done == ITEMS && redelivered ? 0 : 1;
}
