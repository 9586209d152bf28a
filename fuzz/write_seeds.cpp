// Writes the seed corpus of the fuzz targets: write_seeds DIR makes
// DIR/fuzz_frame_parse/, DIR/fuzz_reassembly/ and DIR/fuzz_shm_ring/ with
// one file per seed.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_checks.h"

namespace {

// Names files by position, so seeds[0] becomes dir/seed_0; a rerun overwrites those names but
// leaves higher-numbered files from a longer earlier list. The first failure ends the run and
// keeps the files already written.
bool write_all(const std::string &dir, const std::vector<std::vector<uint8_t>> &seeds) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = dir + "/seed_" + std::to_string(i);
        FILE *file = fopen(path.c_str(), "wb");
        if (file == nullptr) return false;
        const bool ok = fwrite(seeds[i].data(), 1, seeds[i].size(), file) == seeds[i].size();
        // fclose is tested first so that the file is closed even after a short write; its own
        // result counts because buffered bytes may fail only when flushed there.
        if (fclose(file) != 0 || !ok) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // mkdir creates one level only, so the root must exist before write_all adds its
    // subdirectories.
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return 1;
    if (!write_all(root + "/fuzz_frame_parse", dp_fuzz::frame_parse_seeds()) ||
        !write_all(root + "/fuzz_reassembly", dp_fuzz::reassembly_seeds()) ||
        !write_all(root + "/fuzz_shm_ring", dp_fuzz::shm_ring_seeds())) {
        fprintf(stderr, "write_seeds: cannot write under %s\n", root.c_str());
        return 1;
    }
    return 0;
}
