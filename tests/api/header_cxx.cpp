// The public header compiles as C++ and declares C linkage.
#include "dataplane.h"

#include <type_traits>

static_assert(sizeof(dp_frame_header) == DP_FRAME_HEADER_SIZE, "header is 64 bytes");
static_assert(sizeof(dp_frag_info) == DP_FRAG_INFO_SIZE, "fragment extension is 24 bytes");
static_assert(sizeof(dp_tlm_record) == DP_TLM_ELEMENT_SIZE, "telemetry record is 16 bytes");
static_assert(sizeof(dp_interrupt_state) == 8, "interrupt state is two words");
static_assert(std::is_same<decltype(&dp_strerror), const char *(*)(int)>::value,
              "C linkage function types are plain");

int main() { return dp_sample_type_is_valid(DP_SAMPLE_CF32) == 1 ? 0 : 1; }
