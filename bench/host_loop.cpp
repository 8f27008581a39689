/*
 * Loads a converter module, or ends the process with status 2, and pushes a whole input through a
 * handle that the caller opens and closes.
 */
#include "host_loop.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace icvbench {

module_api load_module(const std::string &path) {
    module_api m;
    std::string why;
    if (!icvtest::load_module_entries(path, m, why)) {
        std::fprintf(stderr, "bench: %s: %s\n", path.c_str(), why.c_str());
        std::exit(2);
    }
    return m;
}

size_t stream(const module_api &m, generic_iconv_state *cd, const unsigned char *in, size_t len,
              unsigned char *out, drain_fn drain, void *ctx) {
    constexpr size_t FAILED = static_cast<size_t>(-1);
    char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
    size_t ileft = len;
    size_t total = 0;
    char *op = reinterpret_cast<char *>(out);
    size_t oleft = OUT_CHUNK;
    auto flush_buffer = [&] {
        // Counts what was written, not the buffer size: a stop with one byte still free gives
        // 65536 - 1 = 65535.
        const size_t n = OUT_CHUNK - oleft;
        if (drain) drain(ctx, out, n);
        total += n;
        op = reinterpret_cast<char *>(out);
        oleft = OUT_CHUNK;
    };
    // ip and ileft keep their place across E2BIG, so each retry resumes where the last call
    // stopped.
    while (m.iconv(cd, &ip, &ileft, &op, &oleft) == FAILED) {
        if (errno != E2BIG) return FAILED;
        flush_buffer();
    }
    // Ending the stream can write bytes too, such as HZ's closing shift, so it needs the same
    // retry.
    while (m.iconv(cd, nullptr, nullptr, &op, &oleft) == FAILED) {
        if (errno != E2BIG) return FAILED;
        flush_buffer();
    }
    // Hands over the remainder; drain sees length 0 if nothing is left.
    flush_buffer();
    return total;
}

}  // namespace icvbench
