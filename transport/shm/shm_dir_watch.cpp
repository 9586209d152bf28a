// Whether the objects' directory changed since a reader last found a ring
// missing. A subscriber looks for the ring it has no writer for on every
// receive; a failed open of a missing name in tmpfs costs microseconds (the
// kernel makes and drops a dentry each time), more than the rest of a
// receive. One inotify watch per process says when a look can be skipped.
#include <errno.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "transport/shm/shm_ring.h"

namespace dp_shm {

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// All under g_lock. g_fd: the watch, -1 before the first call and after a
// fork; g_failed: no watch could be made (no inotify instance left), so
// every look goes to the directory; g_changes: grows with each read that
// found events.
int g_fd = -1;
bool g_failed = false;
uint64_t g_changes = 1;

// The child shares the parent's inotify file: events one of them reads the
// other would never see. The child makes a watch of its own.
void lock_for_fork() { pthread_mutex_lock(&g_lock); }
void unlock_in_parent() { pthread_mutex_unlock(&g_lock); }
void reset_in_child() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_failed = false;
    ++g_changes;  // what the parent's handles saw says nothing of the child's look
    pthread_mutex_unlock(&g_lock);
}
const int g_fork_handlers = pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);

bool watch_locked() {
    if (g_fd >= 0) return true;
    if (g_failed) return false;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        g_failed = true;
        return false;
    }
    // Writers link or rename a finished object to its name, and remove it
    // when they end: every way a name can come, go or change its object.
    constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    if (inotify_add_watch(fd, kDirectory, kEvents) < 0) {
        close(fd);
        g_failed = true;
        return false;
    }
    g_fd = fd;
    ++g_changes;  // looks made before the watch existed are not covered by it
    return true;
}

}  // namespace

uint64_t directory_changes() {
    pthread_mutex_lock(&g_lock);
    uint64_t changes = kDirectoryUnwatched;
    if (watch_locked()) {
        // Events are only counted, never told apart: a full queue
        // (IN_Q_OVERFLOW) is one more change like any other.
        alignas(struct inotify_event) char events[4096];
        bool any = false;
        for (;;) {
            const ssize_t got = read(g_fd, events, sizeof events);
            if (got > 0) {
                any = true;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            break;
        }
        if (any) ++g_changes;
        changes = g_changes;
    }
    pthread_mutex_unlock(&g_lock);
    return changes;
}

}  // namespace dp_shm
