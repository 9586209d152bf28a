/* telemetry: probes on a producer thread, a pump on another, and a receiver
 * that splits the records per probe.
 *
 *   telemetry nats://127.0.0.1:4222/radio1
 *
 * The producer emits two probes ("agc_gain" every call, "buffer_fill" one
 * call in 4) into a lock-free ring; the pump thread publishes the ring as
 * telemetry frames on iq.radio1.TLM16; the receiver counts and prints the
 * records of each probe.
 */
#include "dataplane.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#define CALLS 2000

static atomic_int producer_done;

typedef struct {
    dp_tlm *tlm;
    int gain_id, fill_id;
} producer_args;

static void *produce(void *arg) {
    producer_args *p = arg;
    for (int i = 0; i < CALLS; i++) {
        dp_tlm_set_stamp(p->tlm, (uint64_t)i); /* every record carries the stamp */
        dp_tlm_emit_checked(p->tlm, (uint32_t)p->gain_id, 20.0 + (i % 10) * 0.5);
        dp_tlm_emit_checked(p->tlm, (uint32_t)p->fill_id, i / (double)CALLS);
    }
    atomic_store(&producer_done, 1);
    return NULL;
}

typedef struct {
    dp_tlm_sink *sink;
    dp_tlm *tlm;
} pump_args;

static void *pump(void *arg) {
    pump_args *p = arg;
    const struct timespec pause = {0, 1000000};
    /* The pump is the ring's single consumer: it drains whatever is there. */
    while (!atomic_load(&producer_done)) {
        dp_tlm_sink_pump(p->sink, p->tlm);
        nanosleep(&pause, NULL);
    }
    dp_tlm_sink_pump(p->sink, p->tlm); /* what the producer wrote last */
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s nats://HOST:PORT/NAME\n", argv[0]);
        return 2;
    }
    dp_ctx *receiver = dp_sub_create(argv[1]);
    dp_tlm_sink *sink = dp_tlm_sink_open(argv[1]);
    dp_tlm *tlm = dp_tlm_create(8192);
    if (!receiver || !sink || !tlm) {
        fprintf(stderr, "telemetry: cannot set up at %s\n", argv[1]);
        return 1;
    }
    producer_args prod = {tlm, dp_tlm_probe(tlm, "agc_gain", 1), dp_tlm_probe(tlm, "buffer_fill", 4)};
    pump_args pu = {sink, tlm};
    pthread_t producer, pumper;
    pthread_create(&producer, NULL, produce, &prod);
    pthread_create(&pumper, NULL, pump, &pu);
    pthread_join(producer, NULL);
    pthread_join(pumper, NULL);

    const uint64_t expected = dp_tlm_sink_sent(sink);
    uint64_t per_probe[2] = {0, 0}, received = 0;
    float last_value[2] = {0, 0};
    dp_sub_set_timeout(receiver, 2000);
    while (received < expected) {
        dp_msg *msg = NULL;
        if (dp_sub_recv(receiver, &msg, NULL) != DP_OK) break;
        const dp_tlm_record *records = dp_msg_data(msg);
        size_t n = (size_t)dp_msg_num_samples(msg);
        uint64_t counts[2];
        dp_tlm_demux_counts(records, n, counts, 2);
        float gain[512], fill[512];
        float *values[2] = {gain, fill};
        size_t caps[2] = {512, 512};
        dp_tlm_demux(records, n, values, NULL, caps, 2);
        for (int p = 0; p < 2; p++) {
            if (counts[p]) last_value[p] = values[p][counts[p] - 1];
            per_probe[p] += counts[p];
        }
        received += n;
        dp_msg_free(msg);
    }
    printf("telemetry: %llu records sent, %llu received, %llu dropped by the ring\n",
           (unsigned long long)expected, (unsigned long long)received,
           (unsigned long long)dp_tlm_dropped(tlm));
    for (int p = 0; p < 2; p++)
        printf("  %-12s %6llu records, last value %.3f\n", dp_tlm_probe_name(tlm, p),
               (unsigned long long)per_probe[p], last_value[p]);

    dp_tlm_destroy(tlm);
    dp_tlm_sink_close(sink);
    dp_sub_destroy(receiver);
    return received == expected && expected > 0 ? 0 : 1;
}
