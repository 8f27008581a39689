#include "host_loop.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace icvbench {

namespace {

template <typename F>
void resolve(void *lib, F &fn, const char *name, const std::string &path) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!fn) {
        std::fprintf(stderr, "bench: %s lacks %s\n", path.c_str(), name);
        std::exit(2);
    }
}

}  // namespace

module_api load_module(const std::string &path) {
    module_api m;
    m.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.lib) {
        std::fprintf(stderr, "bench: %s\n", dlerror());
        std::exit(2);
    }
    resolve(m.lib, m.open, "_icv_open", path);
    resolve(m.lib, m.close, "_icv_close", path);
    resolve(m.lib, m.iconv, "_icv_iconv", path);
    resolve(m.lib, m.iconvstr, "_icv_iconvstr", path);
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
        const size_t n = OUT_CHUNK - oleft;
        if (drain) drain(ctx, out, n);
        total += n;
        op = reinterpret_cast<char *>(out);
        oleft = OUT_CHUNK;
    };
    while (m.iconv(cd, &ip, &ileft, &op, &oleft) == FAILED) {
        if (errno != E2BIG) return FAILED;
        flush_buffer();
    }
    while (m.iconv(cd, nullptr, nullptr, &op, &oleft) == FAILED) {
        if (errno != E2BIG) return FAILED;
        flush_buffer();
    }
    flush_buffer();
    return total;
}

}  // namespace icvbench
