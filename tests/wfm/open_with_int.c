/* C callers may pass any int where the sink takes a wfm_stype; C++ cannot
 * form such an enum value without undefined behaviour, so the tests make the
 * call from C, as a real C caller would. */
#include "dataplane.h"

wfm_stream_sink *open_sink_with_int_type(const char *endpoint, int type) {
    return wfm_stream_sink_open(endpoint, (wfm_stype)type);
}
