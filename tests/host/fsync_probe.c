// Preloaded into icvconv by its tests: writes the file of every fsync to
// the file $ICV_FSYNC_LOG names, a line each, then syncs as asked.  What a
// sync leaves behind cannot be seen without a crash; which files were synced,
// and in which order, can.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((visibility("default"))) int fsync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char *log = getenv("ICV_FSYNC_LOG");
    if (log) {
        char link[64], path[4097];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        const int l = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (n > 0 && l >= 0) {
            path[n] = '\n';
            if (write(l, path, (size_t)n + 1) < 0) {
                // The test sees the line missing.
            }
        }
        if (l >= 0) close(l);
    }
    return real(fd);
}
