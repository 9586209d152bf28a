// Checks shared by the libFuzzer targets and by the native test that replays
// their seeds and saved crash inputs. Each check runs one input and returns
// an empty string when every invariant held, else a description of the first
// one that broke. The fuzz targets abort on a non-empty answer; the test
// reports it and carries on.
#ifndef VANTREL_FUZZ_CHECKS_H
#define VANTREL_FUZZ_CHECKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace dp_fuzz {

// dp_frame_parse on an exact-size copy of the input.
std::string check_frame_parse(const uint8_t *data, size_t size);

// Input layout of the reassembly check:
//   byte 0      bits 0-1 role (0 sub, 1 pull, 2 rep, 3 req), bit 2 header
//               wanted, bits 3-4 what the source answers once it runs dry
//               (timeout, interrupted, receive error, no memory), bit 5
//               slice receives, bit 6 a server maximum payload of 152
//               bytes (which must not bound blocks), bit 7 a partial-block
//               limit of 256 bytes
//   then        records: u16 little-endian word, bit 15 "has a reply
//               subject", bits 0-14 length; then that many message bytes
//               (fewer when the input ends first)
// Every record becomes one client message; receives run until the source
// is empty, and each result is compared with a model of the receive rules.
std::string check_reassembly(const uint8_t *data, size_t size);

// Builds a reassembly input from whole messages (the inverse of the layout).
std::vector<uint8_t> reassembly_input(uint8_t options,
                                      const std::vector<std::vector<uint8_t>> &messages);

// The shared-memory ring check runs a reader on a 64 KiB memfd object:
//   byte 0      bit 0 keep the header's geometry valid (written over the
//               input), bit 1 join at the writer's next block
//   then        up to kShmFuzzHeaderBytes over the header, then up to 64
//               descriptors, then bytes of the data region
// Every block received must be exactly the bytes its descriptor names,
// inside the data region, above the tail, in growing block order.
constexpr size_t kShmFuzzObjectBytes = 65536;
constexpr size_t kShmFuzzHeaderBytes = 272;
constexpr size_t kShmFuzzDescOffset = 4096;
constexpr size_t kShmFuzzDescCount = 64;
constexpr size_t kShmFuzzDataOffset = 8192;
constexpr uint8_t kShmFuzzKeepGeometry = 1;
constexpr uint8_t kShmFuzzFromHead = 2;
std::string check_shm_ring(const uint8_t *data, size_t size);

// Small valid and nearly valid inputs that reach the interesting branches.
std::vector<std::vector<uint8_t>> frame_parse_seeds();
std::vector<std::vector<uint8_t>> reassembly_seeds();
std::vector<std::vector<uint8_t>> shm_ring_seeds();

}  // namespace dp_fuzz

#endif  // VANTREL_FUZZ_CHECKS_H
