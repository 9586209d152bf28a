// The reader's view of a shared-memory ring built from fuzz bytes in a real
// memfd object: attach and receive until the ring runs dry. Whatever the
// bytes, the reader must not crash, must stay inside the data region, and
// every block it hands out must be exactly the bytes its descriptor names.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_checks.h"
#include "transport/shm/shm_ring.h"

namespace dp_fuzz {

namespace {

using dp_shm::ShmBlockDesc;
using dp_shm::ShmRingHeader;

void valid_geometry(ShmRingHeader *h) {
    memcpy(h->magic, dp_shm::kRingMagic, sizeof h->magic);
    h->layout_version = dp_shm::kLayoutVersion;
    h->kind = DP_KIND_SAMPLES;
    h->object_bytes = kShmFuzzObjectBytes;
    h->desc_offset = kShmFuzzDescOffset;
    h->desc_count = kShmFuzzDescCount;
    h->data_offset = kShmFuzzDataOffset;
    h->data_bytes = kShmFuzzObjectBytes - kShmFuzzDataOffset;
}

}  // namespace

std::string check_shm_ring(const uint8_t *data, size_t size) {
    if (size < 1) return "";
    const uint8_t mode = data[0];
    const int fd = memfd_create("fuzz_shm_ring", MFD_CLOEXEC);
    if (fd < 0) return "";
    // Every page allocated, as a writer's: readers refuse a sparse object.
    if (posix_fallocate(fd, 0, kShmFuzzObjectBytes) != 0) {
        close(fd);
        return "";
    }
    void *view = mmap(nullptr, kShmFuzzObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return "";
    }
    unsigned char *object = static_cast<unsigned char *>(view);
    // Input after the mode byte: header bytes, then descriptor bytes, then
    // data-region bytes, each cut to its region.
    size_t at = 1;
    auto overlay = [&](size_t offset, size_t room) {
        const size_t n = size - at < room ? size - at : room;
        memcpy(object + offset, data + at, n);
        at += n;
    };
    overlay(0, kShmFuzzHeaderBytes);
    overlay(kShmFuzzDescOffset, kShmFuzzDescCount * sizeof(ShmBlockDesc));
    overlay(kShmFuzzDataOffset, kShmFuzzObjectBytes - kShmFuzzDataOffset);
    ShmRingHeader *header = reinterpret_cast<ShmRingHeader *>(object);
    if (mode & kShmFuzzKeepGeometry) valid_geometry(header);

    std::string failure;
    dp_shm::Reader reader;
    const dp_shm::Attach attached =
        dp_shm::reader_attach_fd(&reader, fd, DP_KIND_SAMPLES, (mode & kShmFuzzFromHead) != 0);
    if (attached == dp_shm::Attach::kAttached) {
        const dp_shm::Geometry g = reader.geometry;
        const unsigned char *region = object + g.data_offset;
        const ShmBlockDesc *desc = reinterpret_cast<const ShmBlockDesc *>(object + g.desc_offset);
        uint64_t lost = 0;
        bool have_previous = false;
        uint64_t previous = 0;
        for (int polls = 0; polls < 512 && failure.empty(); ++polls) {
            unsigned char *frame = nullptr;
            size_t len = 0;
            const dp_shm::Poll polled = dp_shm::reader_poll(&reader, &frame, &len, &lost);
            if (polled != dp_shm::Poll::kFrame) break;
            const uint64_t k = reader.next - 1;
            const ShmBlockDesc &d = desc[k & (g.desc_count - 1)];
            const uint64_t pos = d.pos.load(std::memory_order_relaxed);
            if (have_previous && k <= previous) failure = "block index did not grow";
            else if (d.tag.load(std::memory_order_relaxed) != k) failure = "block handed out under another tag";
            else if (len != d.len.load(std::memory_order_relaxed)) failure = "length differs from the descriptor";
            else if (len < DP_FRAME_HEADER_SIZE || len > dp_shm::max_frame_bytes(g)) failure = "length out of bounds";
            else if (pos % g.data_bytes + len > g.data_bytes) failure = "block outside the data region";
            else if (memcmp(frame, region + pos % g.data_bytes, len) != 0) failure = "copy differs from the ring";
            else if (pos < header->tail.load(std::memory_order_relaxed)) failure = "overwritten block handed out";
            if (failure.empty()) {
                // The transport parses every block; any answer is fine here.
                dp_frame_header hdr;
                dp_frag_info frag;
                int has_frag = 0;
                const void *payload = nullptr;
                size_t payload_len = 0;
                dp_frame_parse(frame, len, &hdr, &frag, &has_frag, &payload, &payload_len);
            }
            dp_shm::frame_buffer_give(frame);
            have_previous = true;
            previous = k;
        }
        dp_shm::reader_detach(&reader);
    }
    munmap(view, kShmFuzzObjectBytes);
    return failure;
}

}  // namespace dp_fuzz
