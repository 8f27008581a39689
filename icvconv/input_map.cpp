#include "input_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "output.h"

namespace icvconv {

namespace {

// The mapping in use and what to say if it faults; one at a time.
const unsigned char *volatile g_map = nullptr;
volatile size_t g_map_size = 0;
char g_fault_note[4200];
size_t g_fault_note_len = 0;
struct sigaction g_previous;

void on_bus_error(int sig, siginfo_t *info, void *) {
    const unsigned char *at = static_cast<const unsigned char *>(info->si_addr);
    if (g_map && at >= g_map && at < g_map + g_map_size) {
        if (write(STDERR_FILENO, g_fault_note, g_fault_note_len) < 0) {
            // Nothing more can be done about it in a dying process.
        }
        remove_temp_file_for_signal();
        _exit(2);
    }
    // Not the mapping's: whoever watched before handles it when the
    // instruction faults again.
    sigaction(sig, &g_previous, nullptr);
}

}  // namespace

input_map::input_map(int fd, const std::string &name) {
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0) return;
    const size_t size = static_cast<size_t>(sb.st_size);
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    madvise(p, size, MADV_SEQUENTIAL);
    const std::string note = "icvconv: read error on " + name + ": the file shrank while it was read\n";
    g_fault_note_len = std::min(note.size(), sizeof g_fault_note);
    std::memcpy(g_fault_note, note.data(), g_fault_note_len);
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &g_previous) != 0) {
        munmap(p, size);
        return;
    }
    data_ = static_cast<const unsigned char *>(p);
    size_ = size;
    g_map_size = size;
    g_map = data_;
}

void input_map::done_below(size_t offset) {
    constexpr size_t STEP = size_t{1} << 18;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t end = std::min(offset, size_) / page * page;
    if (!data_ || end < dropped_ + STEP) return;
    // A private read-only mapping loses nothing: a page read again comes
    // back from the file.
    madvise(const_cast<unsigned char *>(data_) + dropped_, end - dropped_, MADV_DONTNEED);
    dropped_ = end;
}

input_map::~input_map() {
    if (!data_) return;
    g_map = nullptr;
    sigaction(SIGBUS, &g_previous, nullptr);
    munmap(const_cast<unsigned char *>(data_), size_);
}

}  // namespace icvconv
