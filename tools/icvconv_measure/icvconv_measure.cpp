// Times icvconv -f UCS-4BE -t HZ-GB2312 on a large file against a plain loop
// over the module's _icv_iconv on the same data with 64 KiB output buffers,
// alternating the two, and prints wall and CPU (user + system) times with
// their ratios; CPU time is the steadier figure on a busy machine.  A
// measurement, not a test.
//
//   icvconv_measure [MB [ROUNDS]]     (default 200 MB, 5 rounds)

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icv_host.h"

#if !defined(ICV_MEASURE_TOOL) || !defined(ICV_MEASURE_MODULE_DIR)
#error "the build must name the tool and the module directory"
#endif

namespace {

// A getrusage figure is cumulative, so module_loop subtracts two of these sums, while run_tool
// uses the sum of a finished child as it is.
double cpu_seconds(const rusage &ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct timing {
    double wall;
    double cpu;
};

// The monotonic clock is not stepped when the system time is set. Its zero point is arbitrary, so
// only differences between two calls mean anything.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Text as it comes: mostly Chinese with ASCII, punctuation and a tilde.
std::vector<unsigned char> make_data(size_t bytes) {
    const char32_t line[] = U"汉字编码转换测试：中文文本与英文字母混合，每行以换行结束。 ASCII ~ tilde 123\n";
    std::vector<unsigned char> d;
    d.reserve(bytes + sizeof line * 4);
    // The size is checked only between lines, so the result ends on a whole line and may exceed
    // the requested size by less than one line. Each character goes out high byte first: U+6C49
    // becomes 00 00 6C 49.
    while (d.size() < bytes)
        for (const char32_t *p = line; *p; ++p)
            for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<unsigned char>(static_cast<uint32_t>(*p) >> s));
    return d;
}

struct loop_result {
    timing t;
    size_t out_bytes;
};

// Opens a fresh conversion state on each call, so no shift state carries over between rounds;
// open, flush and close all count in the times.
loop_result module_loop(const icvhost::module &m, std::vector<unsigned char> &data) {
    static char out[64 * 1024];
    rusage r0;
    getrusage(RUSAGE_SELF, &r0);
    const double t0 = now();
    generic_iconv_state *cd = m.open();
    if (cd == ICV_INVALID_HANDLE) {
        std::perror("_icv_open");
        std::exit(2);
    }
    char *ip = reinterpret_cast<char *>(data.data());
    size_t il = data.size();
    size_t total = 0;
    // A full output buffer is the normal way for a pass to end: the call fails with E2BIG, ip and
    // il stay where it stopped, and the next pass resumes there with the buffer emptied. Other
    // errors end the program.
    while (il > 0) {
        char *op = out;
        size_t ol = sizeof out;
        size_t r = m.iconv(cd, &ip, &il, &op, &ol);
        total += sizeof out - ol;
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            std::perror("_icv_iconv");
            std::exit(2);
        }
    }
    char *op = out;
    size_t ol = sizeof out;
    // The call with null input returns the state to its initial shift state and writes any closing
    // sequence, which belongs in the byte total too.
    m.iconv(cd, nullptr, nullptr, &op, &ol);
    total += sizeof out - ol;
    m.close(cd);
    const double wall = now() - t0;
    rusage r1;
    getrusage(RUSAGE_SELF, &r1);
    return {{wall, cpu_seconds(r1) - cpu_seconds(r0)}, total};
}

// Wall time here includes starting and reaping the process, which the module loop has no
// counterpart for.
timing run_tool(const std::string &file) {
    const double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(ICV_MEASURE_TOOL, "icvconv", "-f", "UCS-4BE", "-t", "HZ-GB2312", file.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the stdio buffers copied from the parent, and
        // the nonzero status makes the parent stop.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, so earlier rounds do not add to it.
    wait4(pid, &status, 0, &ru);
    const timing t{now() - t0, cpu_seconds(ru)};
    // Status 1: characters replaced, which this text has none of.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // This prints the raw wait status, not the exit code: on Linux an exit code of 127 shows
        // as 32512.
        std::fprintf(stderr, "icvconv failed with status %d\n", status);
        std::exit(2);
    }
    return t;
}

// Sorts its own copy, leaving the caller's round order alone. The vector must not be empty; with
// an even count the upper middle value is taken, the third smallest of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<unsigned char> data = make_data(mb * 1000 * 1000);

    const char *tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/icvconv_measure_XXXXXX";
    // mkstemp replaces the six X characters in place, so from here on the string holds the real
    // file name.
    int fd = mkstemp(file.data());
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::perror("writing the data file");
        return 2;
    }
    close(fd);

    std::string error;
    auto m = icvhost::module::load(std::string(ICV_MEASURE_MODULE_DIR) + "/UCS-4BE%HZ-GB2312.so", error);
    if (!m) {
        std::fprintf(stderr, "%s\n", error.c_str());
        unlink(file.c_str());
        return 2;
    }

    std::vector<double> loop_wall, loop_cpu, tool_wall, tool_cpu;
    size_t out_bytes = 0;
    run_tool(file);  // page cache and first-run effects
    // Running both sides in each round spreads a slow drift in machine load over both.
    for (int i = 0; i < rounds; ++i) {
        loop_result r = module_loop(*m, data);
        loop_wall.push_back(r.t.wall);
        loop_cpu.push_back(r.t.cpu);
        out_bytes = r.out_bytes;
        timing t = run_tool(file);
        tool_wall.push_back(t.wall);
        tool_cpu.push_back(t.cpu);
    }
    unlink(file.c_str());

    const double in_mb = static_cast<double>(data.size()) / 1e6;
    auto best = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    // Throughput is counted in input megabytes of a million bytes: 200 MB in 0.5 s gives 400 MB/s.
    auto line = [&](const char *what, const std::vector<double> &wall, const std::vector<double> &cpu) {
        std::printf("%-52s wall best %5.2f s (%5.1f MB/s) median %5.2f s; CPU best %5.2f s median %5.2f s\n", what,
                    best(wall), in_mb / best(wall), median(wall), best(cpu), median(cpu));
    };
    std::printf("data: %.1f MB of UCS-4BE, %.1f MB of HZ-GB2312 out, %d rounds\n", in_mb,
                static_cast<double>(out_bytes) / 1e6, rounds);
    line("module loop, _icv_iconv, 64 KiB output buffers:", loop_wall, loop_cpu);
    line("icvconv -f UCS-4BE -t HZ-GB2312 FILE > /dev/null:", tool_wall, tool_cpu);
    // Above 1 the tool is slower: 0.60 s against 0.50 s gives 1.200. The median figure divides two
    // medians and is not the median of per-round ratios.
    std::printf("ratio icvconv / module loop: wall %.3f (best) %.3f (median); CPU %.3f (best) %.3f (median)\n",
                best(tool_wall) / best(loop_wall), median(tool_wall) / median(loop_wall),
                best(tool_cpu) / best(loop_cpu), median(tool_cpu) / median(loop_cpu));
    return 0;
}
