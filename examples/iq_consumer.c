/* iq_consumer: receive an IQ stream and report on it.
 *
 *   iq_consumer nats://127.0.0.1:4222/radio1 [idle-timeout-s] [ready-file]
 *
 * Prints a progress line every second (blocks, sample rate, MB/s, mean power,
 * sequence gaps, large blocks joined from fragments) and a summary when the
 * producer's end-of-stream frame arrives. Exits 0 only if every block the
 * producer sent arrived intact; Ctrl-C stops it cleanly (exit 130). A launcher
 * that must not start the producer before the subscription exists (core NATS
 * keeps nothing for late subscribers) passes a ready-file, created once the
 * consumer is subscribed.
 */
#include "dataplane.h"

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* The server's default max_payload: a frame larger than this travelled as
 * fragments and was joined by the receive. */
#define DEFAULT_MAX_PAYLOAD 1048576.0

typedef struct {
    uint64_t blocks, samples, bytes, joined, gaps, invalid, repeats;
    uint64_t other; /* frames that are not sample blocks of the stream's type */
    double power_sum; /* sum of per-block mean power, for the average */
} counters;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Blocks are sample frames of the type the first one had; anything else on
 * the name (telemetry, a producer of another type) is passed over. */
static int is_expected_block(const dp_frame_header *hdr, uint32_t *expected_type) {
    if (hdr->kind != DP_KIND_SAMPLES) return 0;
    if (*expected_type == 0) *expected_type = hdr->sample_type;
    return hdr->sample_type == *expected_type;
}

static double dbfs(double power) { return power > 0.0 ? 10.0 * log10(power) : -INFINITY; }

static void print_progress(const counters *total, const counters *window, double window_s) {
    printf("blocks %8llu | %9.3f Msps | %8.2f MB/s | power %7.2f dBFS | gaps %llu | joined %llu\n",
           (unsigned long long)total->blocks, window->samples / window_s / 1e6,
           window->bytes / window_s / 1e6,
           window->blocks ? dbfs(window->power_sum / window->blocks) : -INFINITY,
           (unsigned long long)total->gaps, (unsigned long long)total->joined);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s nats://HOST:PORT/NAME [idle-timeout-s] [ready-file]\n", argv[0]);
        return 2;
    }
    const double idle_limit_s = argc > 2 ? atof(argv[2]) : 30.0;

    /* Ctrl-C and SIGTERM set the interrupt flag; the blocked receive then
     * returns DP_ERR_INTERRUPTED within one poll latency. */
    dp_stream_interrupt_on_signal(SIGINT);
    dp_stream_interrupt_on_signal(SIGTERM);

    dp_ctx *sub = dp_sub_create(argv[1]);
    if (!sub) {
        fprintf(stderr, "iq_consumer: cannot subscribe at %s\n", argv[1]);
        return 2;
    }
    dp_sub_set_timeout(sub, 200); /* wake up to print progress while idle */

    counters total = {0}, window = {0};
    uint64_t next_seq = 0;
    uint32_t expected_type = 0; /* sample type of the first block; 0 until then */
    int have_seq = 0, exit_code = 0;
    double started = now_s(), window_start = started, last_data = started;

    printf("iq_consumer: listening on %s\n", argv[1]);
    fflush(stdout);
    if (argc > 3) {
        FILE *ready = fopen(argv[3], "w");
        if (ready) fclose(ready);
    }
    for (;;) {
        dp_msg *msg = NULL;
        dp_frame_header hdr;
        dp_status rc = dp_sub_recv(sub, &msg, &hdr);
        double now = now_s();
        if (rc == DP_OK && !is_expected_block(&hdr, &expected_type)) {
            /* Telemetry, or another producer's type on the same name: not
             * one of the blocks the summary accounts for. */
            total.other++;
            dp_msg_free(msg);
        } else if (rc == DP_OK) {
            size_t size = dp_msg_size(msg);
            double power = dp_msg_mean_power(msg);
            if (have_seq && hdr.seq > next_seq) total.gaps += hdr.seq - next_seq;
            if (have_seq && hdr.seq < next_seq) total.repeats++;
            if (!have_seq || hdr.seq >= next_seq) next_seq = hdr.seq + 1;
            have_seq = 1;
            counters *each[2] = {&total, &window};
            for (int i = 0; i < 2; i++) {
                each[i]->blocks++;
                each[i]->samples += dp_msg_num_samples(msg);
                each[i]->bytes += size;
                each[i]->power_sum += power;
            }
            if (size + DP_FRAME_HEADER_SIZE > DEFAULT_MAX_PAYLOAD) total.joined++;
            dp_msg_free(msg);
            last_data = now;
        } else if (rc == DP_EOS) {
            /* The end-of-stream frame carries the next sequence number the
             * producer would have used: the number of blocks it sent. */
            uint64_t sent = hdr.seq;
            uint64_t lost = sent > total.blocks ? sent - total.blocks : 0;
            double elapsed = now - started;
            printf("\nsummary: %llu of %llu blocks received, %llu lost, %llu invalid, %llu repeated\n",
                   (unsigned long long)total.blocks, (unsigned long long)sent,
                   (unsigned long long)lost, (unsigned long long)total.invalid,
                   (unsigned long long)total.repeats);
            if (total.other) {
                printf("         %llu other frames passed over (telemetry or another sample type)\n",
                       (unsigned long long)total.other);
            }
            printf("         %llu samples, %.2f MB in %.2f s (%.2f MB/s), mean power %.2f dBFS, "
                   "%llu blocks joined from fragments\n",
                   (unsigned long long)total.samples, total.bytes / 1e6, elapsed,
                   total.bytes / 1e6 / (elapsed > 0 ? elapsed : 1),
                   total.blocks ? dbfs(total.power_sum / total.blocks) : -INFINITY,
                   (unsigned long long)total.joined);
            exit_code = (lost || total.invalid || total.gaps || total.repeats) ? 1 : 0;
            printf("result: %s\n", exit_code ? "FAILED: blocks were lost or corrupted" : "OK");
            break;
        } else if (rc == DP_ERR_INVALID) {
            total.invalid++; /* a malformed frame: counted, and we go on */
        } else if (rc == DP_ERR_INTERRUPTED) {
            printf("\niq_consumer: interrupted after %llu blocks\n", (unsigned long long)total.blocks);
            exit_code = 130;
            break;
        } else if (rc != DP_ERR_TIMEOUT) {
            fprintf(stderr, "iq_consumer: receive failed: %s\n", dp_strerror(rc));
            exit_code = 1;
            break;
        }
        if (now - window_start >= 1.0) {
            if (total.blocks) print_progress(&total, &window, now - window_start);
            counters empty = {0};
            window = empty;
            window_start = now;
        }
        if (now - last_data > idle_limit_s) {
            fprintf(stderr, "iq_consumer: no data for %.0f s, giving up\n", idle_limit_s);
            exit_code = 1;
            break;
        }
    }
    dp_sub_destroy(sub);
    dp_stream_restore_signal(SIGINT);
    dp_stream_restore_signal(SIGTERM);
    return exit_code;
}
