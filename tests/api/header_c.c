/* A plain C program against the public header and the shared object: proves
 * the header is valid C and that a program that never links libpython can
 * link and run the library (its interpreter references are weak). */
#include "dataplane.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    int failures = 0;
    if (strcmp(dp_strerror(DP_OK), "Success") != 0) failures++;
    if (dp_sample_size(DP_SAMPLE_CI16) != 4) failures++;
    if (strcmp(dp_host_rep(), "EEEI") != 0) failures++;
    if (wfm_stream_sink_available() != 1) failures++;
    if (dp_interrupted() != 0) failures++;
    if (failures) fprintf(stderr, "header_c: %d checks failed\n", failures);
    return failures ? 1 : 0;
}
