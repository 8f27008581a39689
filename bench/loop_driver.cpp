// One conversion of a fixed 1 MiB UCS-4BE input (or of its HZ form) through
// the build tree's module, for instruction counts:
//
//   loop_driver forward|reverse [MODULE_DIR]
//
// Only run_forward / run_reverse are meant to be counted
// (callgrind --toggle-collect=run_forward); making the input, loading the
// module and opening the handle stay outside them.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "host_loop.h"

namespace {

using namespace icvbench;

constexpr size_t INPUT_BYTES = 1 << 20;

// Runs of GB2312 hanzi between ASCII words and line breaks, about half
// hanzi, from a fixed seed: the same bytes on every machine whose C library
// maps GB2312 the same way.
bytes fixed_input() {
    const auto hanzi = gb2312_hanzi();
    std::vector<uint32_t> t;
    rng r(0x63616C6CULL);
    while (t.size() < INPUT_BYTES / 4) {
        for (size_t n = 1 + r.below(8); n; --n) t.push_back(hanzi[r.below(hanzi.size())]);
        t.push_back(r.below(6) ? ' ' : '\n');
        for (size_t n = 1 + r.below(7); n; --n) t.push_back('a' + static_cast<uint32_t>(r.below(26)));
        t.push_back(r.below(10) ? ' ' : '~');
    }
    t.resize(INPUT_BYTES / 4);
    return to_ucs4be(t);
}

void keep(void *ctx, const unsigned char *data, size_t len) {
    static_cast<bytes *>(ctx)->insert(static_cast<bytes *>(ctx)->end(), data, data + len);
}

}  // namespace

extern "C" __attribute__((noinline)) size_t run_forward(const module_api *m, generic_iconv_state *cd,
                                                        const bytes *in, unsigned char *out) {
    return stream(*m, cd, in->data(), in->size(), out);
}

extern "C" __attribute__((noinline)) size_t run_reverse(const module_api *m, generic_iconv_state *cd,
                                                        const bytes *in, unsigned char *out) {
    return stream(*m, cd, in->data(), in->size(), out);
}

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "forward" && mode != "reverse") {
        std::fprintf(stderr, "usage: loop_driver forward|reverse [MODULE_DIR]\n");
        return 2;
    }
    const std::string dir = argc > 2 ? argv[2] : ICV_BENCH_MODULE_DIR;
    const module_api fwd = load_module(dir + "/UCS-4BE%HZ-GB2312.so");
    const bytes input = fixed_input();
    std::vector<unsigned char> buf(OUT_CHUNK);

    bytes hz;
    generic_iconv_state *cd = fwd.open();
    if (cd == ICV_INVALID_HANDLE) return 2;
    size_t n;
    if (mode == "forward") {
        n = run_forward(&fwd, cd, &input, buf.data());
    } else {
        n = stream(fwd, cd, input.data(), input.size(), buf.data(), keep, &hz);
    }
    fwd.close(cd);
    if (n == static_cast<size_t>(-1)) {
        std::fprintf(stderr, "loop_driver: forward conversion failed\n");
        return 1;
    }
    size_t in_bytes = input.size();
    if (mode == "reverse") {
        const module_api rev = load_module(dir + "/HZ-GB2312%UCS-4BE.so");
        cd = rev.open();
        if (cd == ICV_INVALID_HANDLE) return 2;
        n = run_reverse(&rev, cd, &hz, buf.data());
        rev.close(cd);
        in_bytes = hz.size();
        if (n != input.size()) {
            std::fprintf(stderr, "loop_driver: reverse conversion gave %zu bytes for %zu\n", n, input.size());
            return 1;
        }
    }
    std::printf("%s: %zu characters, %zu input bytes, %zu output bytes\n", mode.c_str(), input.size() / 4, in_bytes,
                n);
    return 0;
}
