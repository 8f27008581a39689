// Pipes more than 1 GiB of UTF-8 through icvconv -f UTF-8 -t HZ-GB2312,
// checks every output byte, and fails if the converter's peak resident set
// reaches 32 MiB: its memory must not grow with the input.
//
//   big_stream ICVCONV [MIB]

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One line; its HZ form is what Python's "hz" codec gives for it.  A line
// ends in ASCII, so the output of many lines is many copies of it.
const char LINE[] =
    "\xe6\xb1\x89\xe5\xad\x97\xe7\xbc\x96\xe7\xa0\x81\xe8\xbd\xac\xe6\x8d\xa2\xe6\xb5\x8b\xe8\xaf\x95\xef\xbc\x9a"
    "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac\xe4\xb8\x8e\xe8\x8b\xb1\xe6\x96\x87\xe5\xad\x97\xe6\xaf\x8d"
    "\xe6\xb7\xb7\xe5\x90\x88\xef\xbc\x8c\xe6\xaf\x8f\xe8\xa1\x8c\xe4\xbb\xa5\xe6\x8d\xa2\xe8\xa1\x8c\xe7\xbb\x93"
    "\xe6\x9d\x9f\xe3\x80\x82 ASCII ~ tilde 123\n";
const char LINE_HZ[] = "~{::WV1`BkW*;;2bJT#:VPNDND1>SkS\"NDWVD8;l:O#,C?PPRT;;PP=aJx!#~} ASCII ~~ tilde 123\n";
constexpr long LIMIT_KIB = 32 * 1024;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: big_stream ICVCONV [MIB]\n");
        return 2;
    }
#ifdef ICV_SANITIZED
    // Shadow memory makes the resident set meaningless, and the run too slow.
    std::printf("big_stream: skipped in a sanitizer build\n");
    return 77;
#endif
    const unsigned long long mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const size_t line_len = sizeof LINE - 1;
    const size_t hz_len = sizeof LINE_HZ - 1;
    const unsigned long long lines = (mib * 1024 * 1024 + line_len - 1) / line_len;

    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        std::perror("pipe");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        execl(argv[1], argv[1], "-f", "UTF-8", "-t", "HZ-GB2312", static_cast<char *>(nullptr));
        std::perror("exec");
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);

    // Many lines per write, in pieces that do not divide the line, so that
    // every read boundary of the converter falls somewhere else in a line.
    std::thread writer([&] {
        std::string chunk;
        for (int i = 0; i < 997; ++i) chunk += LINE;
        unsigned long long left = lines;
        while (left > 0) {
            const unsigned long long n = left < 997 ? left : 997;
            if (!write_all(to_child[1], chunk.data(), n * line_len)) break;
            left -= n;
        }
        close(to_child[1]);
    });

    unsigned long long out_bytes = 0;
    bool same = true;
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = read(from_child[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && same; ++i)
            if (buf[i] != LINE_HZ[(out_bytes + static_cast<unsigned long long>(i)) % hz_len]) {
                std::fprintf(stderr, "big_stream: output differs at byte %llu\n",
                             out_bytes + static_cast<unsigned long long>(i));
                same = false;
            }
        out_bytes += static_cast<unsigned long long>(n);
    }
    close(from_child[0]);
    writer.join();

    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) {
        std::perror("wait4");
        return 2;
    }
    const double secs = now() - start;
    std::printf("big_stream: %llu bytes of UTF-8 in, %llu bytes of HZ out, %.1f s, peak RSS %ld KiB (limit %ld KiB)\n",
                lines * line_len, out_bytes, secs, ru.ru_maxrss, LIMIT_KIB);

    bool ok = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "big_stream: icvconv ended with status %d\n", status);
        ok = false;
    }
    if (!same || out_bytes != lines * hz_len) {
        std::fprintf(stderr, "big_stream: expected %llu bytes of output\n", lines * hz_len);
        ok = false;
    }
    if (ru.ru_maxrss >= LIMIT_KIB) {
        std::fprintf(stderr, "big_stream: peak RSS over the limit\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
