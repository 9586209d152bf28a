/* A plain C program (no libpython) that streams through the waveform sink of
 * the shared object: one ci16 block with a gain, then end of stream, drain
 * and close. Usage: wfm_c_sender ENDPOINT. Exit status 0 when every call
 * succeeded and the meters read as expected. */
#include "dataplane.h"

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ENDPOINT\n", argv[0]);
        return 2;
    }
    wfm_stream_sink *sink = wfm_stream_sink_open(argv[1], WFM_STYPE_CI16);
    if (sink == NULL) {
        fprintf(stderr, "wfm_c_sender: open failed\n");
        return 1;
    }
    wfm_stream_sink_track_clipping(sink, 1);
    wfm_stream_sink_set_gain(sink, 0.5);
    /* After the gain: 0.5, -0.25, 1.5 (clipped), -1.0 */
    const float iq[8] = {1.0f, -0.5f, 3.0f, -2.0f, 0.0f, 0.0f, 0.25f, 0.125f};
    int failures = 0;
    if (wfm_stream_sink_send(sink, iq, 4, 250000.0, 433.92e6) != 0) failures++;
    if (wfm_stream_sink_peak(sink) != 1.5) failures++;
    if (wfm_stream_sink_clip_fraction(sink) != 1.0 / 8.0) failures++;
    if (wfm_stream_sink_send_eos(sink) != 0) failures++;
    if (wfm_stream_sink_drain(sink, 5000) != 0) failures++;
    wfm_stream_sink_close(sink);
    if (failures) fprintf(stderr, "wfm_c_sender: %d checks failed\n", failures);
    return failures ? 1 : 0;
}
