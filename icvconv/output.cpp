#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace icvconv {

namespace {

// The temporary file and the note for the signal handler, which may only
// call unlink and write.
char g_temp_path[PATH_MAX + 64];
char g_note[2 * PATH_MAX + 128];
size_t g_note_len = 0;
volatile sig_atomic_t g_have_temp = 0;

void remove_temp_and_die(int sig) {
    remove_temp_file_for_signal();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every signal whose default action ends the process (SIGKILL and SIGSTOP
// cannot be caught).
std::vector<int> ending_signals() {
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                             SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGSYS, SIGIO};
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
    return sigs;
}

void watch_signals() {
    for (int sig : ending_signals()) {
        struct sigaction sa {};
        sa.sa_handler = remove_temp_and_die;
        sigemptyset(&sa.sa_mask);
        struct sigaction old {};
        // An ignored signal stays ignored, as the caller wanted.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Holds back the ending signals while the temporary file's name and the
// handler's flag change together: a signal in between would find a file
// the flag does not name, or a flag for a file that is gone.
class signals_held {
public:
    signals_held() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : ending_signals()) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t old_;
};

mode_t current_umask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

// Syncs the directory holding `path`, so that a rename in it survives a crash.
bool sync_directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
    const int e = errno;
    close(fd);
    errno = e;
    return ok;
}

}  // namespace

void remove_temp_file_for_signal() {
    if (g_have_temp) {
        g_have_temp = 0;
        unlink(g_temp_path);
        if (write(STDERR_FILENO, g_note, g_note_len) < 0) {
            // Nothing more can be done about it in a dying process.
        }
    }
}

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
    const std::string note = "icvconv: " + name + ": not written, as the conversion did not complete\n";
    g_note_len = std::min(note.size(), sizeof g_note);
    std::memcpy(g_note, note.data(), g_note_len);
    watch_signals();
    {
        const signals_held held;
        fd_ = mkostemp(g_temp_path, O_CLOEXEC);
        if (fd_ < 0) return false;
        g_have_temp = 1;
    }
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
    // On disk before the rename, so that a crash leaves the old file or the
    // new one, never an empty one.
    if ((!temp_.empty() && fsync(fd) != 0) || close(fd) != 0) {
        const int e = errno;
        if (!temp_.empty()) {
            const signals_held held;
            unlink(temp_.c_str());
            g_have_temp = 0;
        }
        temp_.clear();
        errno = e;
        return false;
    }
    if (temp_.empty()) return true;
    bool ok;
    int e = 0;
    {
        const signals_held held;
        ok = rename(temp_.c_str(), target_.c_str()) == 0;
        if (!ok) {
            e = errno;
            unlink(temp_.c_str());
        }
        g_have_temp = 0;
    }
    if (ok && !sync_directory_of(target_)) {
        ok = false;
        e = errno;
    }
    temp_.clear();
    if (!ok) errno = e;
    return ok;
}

void output_file::discard() {
    if (!own_fd_) return;
    own_fd_ = false;
    close(fd_);
    fd_ = 1;
    if (!temp_.empty()) {
        const signals_held held;
        unlink(temp_.c_str());
        g_have_temp = 0;
    }
    temp_.clear();
}

}  // namespace icvconv
