// Heap below the threshold, a mapping of its own at or above it.
#include "core/block_bytes.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool is_mapped(uint64_t len) { return len >= DP_BLOCK_BYTES_MAPPED_MIN; }

// Mappings are whole pages; the length a caller knows is rounded the same
// way at every call.
uint64_t mapping_bytes(uint64_t len) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (len + page - 1) / page * page;
}

unsigned char *new_mapping(uint64_t len) {
    if (len > SIZE_MAX) return nullptr;
    void *mapped = mmap(nullptr, mapping_bytes(len), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<unsigned char *>(mapped);
}

}  // namespace

extern "C" {

unsigned char *dp_block_bytes_grow(unsigned char *bytes, uint64_t old_len, uint64_t new_len) {
    if (new_len < old_len || new_len == 0 || new_len > SIZE_MAX) return nullptr;
    if (!is_mapped(new_len)) {
        return static_cast<unsigned char *>(realloc(bytes, static_cast<size_t>(new_len)));
    }
    if (is_mapped(old_len)) {
        const uint64_t old_mapped = mapping_bytes(old_len);
        const uint64_t new_mapped = mapping_bytes(new_len);
        if (new_mapped == old_mapped) return bytes;
        void *moved = mremap(bytes, old_mapped, new_mapped, MREMAP_MAYMOVE);
        return moved == MAP_FAILED ? nullptr : static_cast<unsigned char *>(moved);
    }
    // From the heap into a mapping: one copy of what is there so far.
    unsigned char *mapped = new_mapping(new_len);
    if (mapped == nullptr) return nullptr;
    if (old_len > 0) memcpy(mapped, bytes, static_cast<size_t>(old_len));
    free(bytes);
    return mapped;
}

void dp_block_bytes_free(unsigned char *bytes, uint64_t len) {
    if (bytes == nullptr) return;
    if (is_mapped(len)) {
        munmap(bytes, mapping_bytes(len));
    } else {
        free(bytes);
    }
}

}  // extern "C"
