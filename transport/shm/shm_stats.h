// Counters of an shm:// handle that the public API does not carry, for the
// benchmarks and tests that look inside. Internal: not installed.
#ifndef VANTREL_SHM_STATS_H
#define VANTREL_SHM_STATS_H

#include <stdint.h>

#include "core/handle.h"

// A subscriber's copies thrown away because the writer reused the block
// while it was copied (0 for any other handle).
uint64_t dp_shm_wasted_copies(const dp_ctx *ctx);
// How often a publisher stopped waiting for a lossless reader (0 for any
// other handle).
uint64_t dp_shm_writer_cuts(const dp_ctx *ctx);

#endif  // VANTREL_SHM_STATS_H
