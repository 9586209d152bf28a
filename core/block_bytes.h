// Buffers of joined blocks. Below DP_BLOCK_BYTES_MAPPED_MIN bytes they come
// from the heap; at or above it each is a private anonymous mapping of its
// own, grown with mremap and unmapped when freed. glibc's malloc would serve
// large blocks from the heap after the first one is freed (its mmap
// threshold rises to the largest mapped chunk freed, up to 32 MiB), and a
// heap grown by blocks that come and go, beside the client's own messages,
// is rarely given back to the system. A mapping goes back the moment its
// message is freed, and growing it moves pages rather than copying bytes.
//
// Which kind a buffer is follows from its length alone, so whoever frees it
// passes the length it was last sized to. Not installed.
#ifndef VANTREL_CORE_BLOCK_BYTES_H
#define VANTREL_CORE_BLOCK_BYTES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Buffers this long or longer are mappings of their own.
#define DP_BLOCK_BYTES_MAPPED_MIN ((uint64_t)256 * 1024)

// The buffer at bytes (NULL with old_len 0), old_len bytes long, made
// new_len bytes long (new_len >= old_len, new_len > 0): the first old_len
// bytes kept, the rest undefined. Returns the buffer, perhaps moved; NULL
// when out of memory, with the old buffer untouched and still the caller's.
unsigned char *dp_block_bytes_grow(unsigned char *bytes, uint64_t old_len, uint64_t new_len);

// Release a buffer of dp_block_bytes_grow last sized to len bytes; NULL is
// ignored.
void dp_block_bytes_free(unsigned char *bytes, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif  // VANTREL_CORE_BLOCK_BYTES_H
