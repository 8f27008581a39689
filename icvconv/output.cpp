#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace icvconv {

namespace {

// The temporary file for the signal handler, which may only call unlink.
char g_temp_path[PATH_MAX + 64];
volatile sig_atomic_t g_have_temp = 0;

void remove_temp_and_die(int sig) {
    if (g_have_temp) unlink(g_temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction sa {};
        sa.sa_handler = remove_temp_and_die;
        sigemptyset(&sa.sa_mask);
        struct sigaction old {};
        // An ignored signal stays ignored, as the caller wanted.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

mode_t current_umask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

bool output_file::open(const std::string &name) {
    if (name.empty()) return true;
    struct stat sb;
    const bool exists = stat(name.c_str(), &sb) == 0;
    if (exists && S_ISDIR(sb.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(sb.st_mode)) {
        // A device or a pipe cannot be replaced, only written.
        fd_ = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) return false;
        own_fd_ = true;
        return true;
    }
    // Through a symbolic link, the file it names is replaced, not the link.
    target_ = name;
    if (exists) {
        std::vector<char> buf(PATH_MAX);
        if (realpath(name.c_str(), buf.data())) target_ = buf.data();
    }
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string tmpl = dir + (dir.back() == '/' ? "." : "/.") + base + ".icvconv-XXXXXX";
    if (tmpl.size() >= sizeof g_temp_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(g_temp_path, tmpl.c_str(), tmpl.size() + 1);
    watch_signals();
    fd_ = mkostemp(g_temp_path, O_CLOEXEC);
    if (fd_ < 0) return false;
    g_have_temp = 1;
    temp_ = g_temp_path;
    own_fd_ = true;
    // The replacement keeps the old file's permissions (and owner and group
    // where that is allowed); a new file gets what open(2) would give it.
    if (exists) {
        if (fchown(fd_, sb.st_uid, sb.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), sb.st_gid) != 0) {
            // Another owner or group is for root to give; the runner keeps it.
        }
        fchmod(fd_, sb.st_mode & 07777);
    } else {
        fchmod(fd_, 0666 & ~current_umask());
    }
    return true;
}

bool output_file::commit() {
    if (!own_fd_) return true;
    own_fd_ = false;
    const int fd = fd_;
    fd_ = 1;
    if (close(fd) != 0) {
        const int e = errno;
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
        g_have_temp = 0;
        errno = e;
        return false;
    }
    if (temp_.empty()) return true;
    const bool ok = rename(temp_.c_str(), target_.c_str()) == 0;
    const int e = errno;
    if (!ok) unlink(temp_.c_str());
    temp_.clear();
    g_have_temp = 0;
    errno = e;
    return ok;
}

void output_file::discard() {
    if (!own_fd_) return;
    own_fd_ = false;
    close(fd_);
    fd_ = 1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
    g_have_temp = 0;
}

}  // namespace icvconv
