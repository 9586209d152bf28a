// shm:// endpoint names, object paths, the settings from the environment,
// and who may open an object.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/create_error.h"
#include "core/endpoint_options.h"
#include "core/stream_names.h"
#include "transport/shm/shm_ring.h"

namespace dp_shm {

namespace {

// Resolves an endpoint string and the VANTREL_SHM_* variables into what the ring code needs to
// find, open and lay out an object. parse_endpoint yields the name, object_path turns it into a
// path, open_object opens that, and object_acceptable then judges the opened object's stat against
// the Access that access_setting filled. Nothing is cached here: the environment is read again on
// each call. Bad names and settings are reported through dp_create_error_set, while the object
// checks write into the caller's reason buffer.
constexpr char kDefaultName[] = "default";

// The endpoint options shm:// endpoints take: "lossless" (subscribers; the
// transport refuses it on a publisher).
constexpr dp_endpoint_option_rule kOptionRules[] = {{kLosslessOption, false, nullptr}};
constexpr dp_endpoint_option_table kOptionTable = {kOptionRules, 1};

}  // namespace

// Writes name only when every check has passed; on false it is left as it was and the create error
// says why.
bool parse_endpoint(const char *endpoint, char *name, size_t name_size,
                    dp_endpoint_options *options) {
    if (strncmp(endpoint, kScheme, kSchemeLength) != 0) {
        dp_create_error_set("endpoint is not of the form shm://NAME");
        return false;
    }
    // The stream part is all that follows the scheme: shm:// has no server.
    const char *stream_part = endpoint + kSchemeLength;
    size_t length = 0;
    char reason[DP_CREATE_ERROR_SIZE];
    if (!dp_endpoint_options_split(stream_part, &kOptionTable, kScheme, &length, options, reason,
                                   sizeof reason)) {
        // Passed through "%s" because the reason may quote the endpoint, and a '%' in it must not
        // be read as a format.
        dp_create_error_set("%s", reason);
        return false;
    }
    const std::string given = length > 0 ? std::string(stream_part, length) : kDefaultName;
    if (given.find('/') != std::string::npos) {
        dp_create_error_set("shm stream name must not contain '/'");
        return false;
    }
    // The stream-name rules of every transport, so that a name can be
    // bridged to NATS as it is; '/' too, as the name is one path component.
    if (!dp_stream_name_check(given.c_str(), false, reason, sizeof reason)) {
        dp_create_error_set("shm stream name refused: %s", reason);
        return false;
    }
    // name_size counts the terminator: a 64-byte buffer takes at most 63 characters, and the copy
    // below moves size() + 1 bytes.
    if (given.size() >= name_size) {
        dp_create_error_set("shm stream name is longer than %zu characters", name_size - 1);
        return false;
    }
    memcpy(name, given.c_str(), given.size() + 1);
    return true;
}

// Both kinds of one stream name get their own object. Any kind other than DP_KIND_TLM maps to
// "samples".
void object_path(const char *name, int kind, char *path, size_t path_size) {
    snprintf(path, path_size, "%s/vantrel.%s.%s", kDirectory, name,
             kind == DP_KIND_TLM ? "tlm" : "samples");
}

namespace {

// A setting of decimal digits only, from low to high; unset or empty gives
// fallback. false when it is anything else.
bool decimal_setting(const char *variable, uint64_t low, uint64_t high, uint64_t fallback,
                     uint64_t *value) {
    const char *text = getenv(variable);
    if (text == nullptr || text[0] == '\0') {
        *value = fallback;
        return true;
    }
    uint64_t parsed = 0;
    // Signs, blanks and unit suffixes are refused along with other non-digits. The range test
    // looks at the value before the new digit is added: with high 100, "10000" stops at its fifth
    // character, when parsed is already 1000.
    for (const char *c = text; *c != '\0'; ++c) {
        // Past the maximum it stops, before the value could wrap.
        if (*c < '0' || *c > '9' || parsed > high) return false;
        parsed = parsed * 10 + static_cast<uint64_t>(*c - '0');
    }
    // Needed after the loop as well, since the last digit's result has not been tested yet: with
    // high 100, "1000" leaves the loop with parsed 1000 and is refused here.
    if (parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

}  // namespace

bool object_bytes_setting(uint64_t *bytes) {
    if (!decimal_setting("VANTREL_SHM_BYTES", kMinObjectBytes, kMaxObjectBytes,
                         kDefaultObjectBytes, bytes)) {
        dp_create_error_set("VANTREL_SHM_BYTES must be a decimal byte count from %llu to %llu",
                            static_cast<unsigned long long>(kMinObjectBytes),
                            static_cast<unsigned long long>(kMaxObjectBytes));
        return false;
    }
    return true;
}

bool stall_setting(int64_t *stall_ms) {
    uint64_t value = 0;
    if (!decimal_setting("VANTREL_SHM_STALL_MS", 1, kMaxStallMs, kDefaultStallMs, &value)) {
        dp_create_error_set("VANTREL_SHM_STALL_MS must be a decimal count of milliseconds from 1 "
                            "to %lld",
                            static_cast<long long>(kMaxStallMs));
        return false;
    }
    *stall_ms = static_cast<int64_t>(value);
    return true;
}

// The variable is in microseconds and the result in nanoseconds, so 50 becomes 50000. A malformed
// value fails even on a machine where the result would be 0 anyway; a failed core count (-1) also
// gives 0.
bool spin_setting(int64_t *spin_ns) {
    uint64_t value = 0;
    if (!decimal_setting("VANTREL_SHM_SPIN_US", 0, kMaxSpinUs, kDefaultSpinUs, &value)) {
        dp_create_error_set("VANTREL_SHM_SPIN_US must be a decimal count of microseconds from 0 "
                            "to %lld",
                            static_cast<long long>(kMaxSpinUs));
        return false;
    }
    // With two cores or fewer the writer needs the core a spinning reader
    // would take from it.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    *spin_ns = cores > 2 ? static_cast<int64_t>(value) * 1000 : 0;
    return true;
}

// Built on the ring's own path, so slots of different rings cannot collide: index 2 of a ring
// ending in ".samples" ends in ".samples.lossless.2".
void slot_path(const char *ring_path, int index, char *path, size_t path_size) {
    snprintf(path, path_size, "%s.lossless.%d", ring_path, index);
}

// True with *has_group 0 means that no group is set; false means that the value could not be
// resolved. A value of digits is tried as a gid first and is not looked up, so "1000" works
// without a group entry of that number.
bool group_setting(int *has_group, gid_t *gid) {
    *has_group = 0;
    const char *text = getenv("VANTREL_SHM_GROUP");
    if (text == nullptr || text[0] == '\0') return true;
    bool numeric = true;
    unsigned long long number = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || number > 0xFFFFFFFFull) {
            numeric = false;
            break;
        }
        number = number * 10 + static_cast<unsigned long long>(*c - '0');
    }
    // 0xFFFFFFFF is left out because it is (gid_t)-1, which chown takes as "leave the group
    // alone". That number, or a larger one, is tried as a group name instead.
    if (numeric && number < 0xFFFFFFFFull) {
        *gid = static_cast<gid_t>(number);
        *has_group = 1;
        return true;
    }
    long size_hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16 KiB is then the first try, and the loop
    // below doubles it on ERANGE until it has reached 1 MiB.
    std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
    struct group entry;
    struct group *found = nullptr;
    int rc = 0;
    while ((rc = getgrnam_r(text, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // getgrnam_r returns 0 with a null result when no entry matches, so rc alone does not tell
    // success.
    if (rc != 0 || found == nullptr) {
        dp_create_error_set("VANTREL_SHM_GROUP '%.64s' names no group", text);
        return false;
    }
    *gid = found->gr_gid;
    *has_group = 1;
    return true;
}

bool access_setting(Access *access) {
    access->uid = geteuid();
    return group_setting(&access->has_group, &access->gid);
}

// O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer, so that the type check
// can come after the open. O_NOFOLLOW makes a link as the last component fail with ELOOP, which
// open_failure_reason words. Without O_CREAT a missing object stays missing, and reader_attach
// reports ENOENT as kAbsent.
int open_object(const char *path, bool writable) {
    return open(path, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

namespace {

const char *file_type_name(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// The mode must match exactly, special bits included: 0640, 0664 and 02660 all fail. The owner is
// not looked at, which is what lets another user's ring through.
bool shared_with_group(const struct stat &info, const Access &access) {
    return access.has_group && info.st_gid == access.gid && (info.st_mode & 07777) == 0660;
}

void foreign_owner_reason(const char *path, const struct stat &info, const Access &access,
                          char *reason, size_t reason_size) {
    if (access.has_group) {
        snprintf(reason, reason_size,
                 "%s is owned by uid %u (group %u, mode %04o), neither this user (uid %u) nor "
                 "shared with group %u at mode 0660: refused",
                 path, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid),
                 static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(access.uid),
                 static_cast<unsigned>(access.gid));
    } else {
        snprintf(reason, reason_size, "%s is owned by uid %u, not by this user (uid %u): refused",
                 path, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(access.uid));
    }
}

}  // namespace

// info should come from fstat on the descriptor that will be used, as in reader_attach, so that
// the object judged is the object read. The group share is tested before ownership, otherwise a
// foreign 0660 object would be refused. For an object of our own, 0644 and 0664 pass and 0666 does
// not.
bool object_acceptable(const struct stat &info, const char *path, const Access &access,
                       char *reason, size_t reason_size) {
    if (!S_ISREG(info.st_mode)) {
        snprintf(reason, reason_size, "%s is %s, not a ring: refused", path,
                 file_type_name(info.st_mode));
        return false;
    }
    if (shared_with_group(info, access)) return true;
    if (info.st_uid != access.uid) {
        foreign_owner_reason(path, info, access, reason, reason_size);
        return false;
    }
    // Our own object, but one every user may write is no more ours than a
    // foreign one: anybody could feed its readers. Group write is the share
    // our own writers make with VANTREL_SHM_GROUP, trusted by its owner.
    if ((info.st_mode & S_IWOTH) != 0) {
        snprintf(reason, reason_size, "%s has mode %04o: others may write it, refused", path,
                 static_cast<unsigned>(info.st_mode & 07777));
        return false;
    }
    return true;
}

void open_failure_reason(const char *path, int err, const Access &access, char *reason,
                         size_t reason_size) {
    if (err == ELOOP) {
        snprintf(reason, reason_size, "%s is a symbolic link: refused", path);
        return;
    }
    // There is no descriptor after a failed open, so the path is looked at again, only to name the
    // owner in the message. If lstat fails too, the plain text below is used; err is a copy, so
    // lstat changing errno does no harm.
    struct stat info;
    if ((err == EACCES || err == EPERM) && lstat(path, &info) == 0 && info.st_uid != access.uid &&
        !shared_with_group(info, access)) {
        snprintf(reason, reason_size, "cannot open %s: %s; it is owned by uid %u, not by this user (uid %u)",
                 path, strerror(err), static_cast<unsigned>(info.st_uid),
                 static_cast<unsigned>(access.uid));
        return;
    }
    snprintf(reason, reason_size, "cannot open %s: %s", path, strerror(err));
}

// object_bytes must leave room for the header page and the descriptor table, as data_bytes comes
// from an unsigned subtraction.
Geometry plan_geometry(uint64_t object_bytes) {
    Geometry g;
    g.object_bytes = object_bytes / kPageBytes * kPageBytes;
    // One descriptor per KiB of ring, 256 to 65,536: small frames are limited
    // by descriptors, large ones by bytes.
    uint64_t count = 256;
    while (count < 65536 && count * 2 * 1024 <= g.object_bytes) count *= 2;
    // Doubling from 256 keeps the count a power of two, which geometry_of demands and the reader's
    // index mask k & (desc_count - 1) relies on. For 1 MiB it goes 256, 512, 1024 and stops, as
    // 2048 KiB would not fit; the cap is reached at 64 MiB.
    g.desc_count = count;
    g.desc_offset = kPageBytes;
    const uint64_t table_bytes = count * sizeof(ShmBlockDesc);
    // The table's end is rounded up to a page so that data never overlaps it, while the data size
    // below is rounded down, as geometry_of refuses a size that is no multiple of kFrameAlign.
    g.data_offset = (g.desc_offset + table_bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    g.data_bytes = (g.object_bytes - g.data_offset) / kFrameAlign * kFrameAlign;
    return g;
}

}  // namespace dp_shm
