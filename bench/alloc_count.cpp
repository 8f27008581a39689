// Counts the allocations the six build-tree modules make while they convert
// every benchmark corpus, as a host drives them (one handle, 64 KiB output
// buffer, end-of-stream call).  Opening and closing are outside the count:
// an open allocates its handle by design.
//
//   alloc_count CORPUS_DIR [JSON_FILE]
//
// The corpora are the ones icv_bench wrote (NAME-SIZE.ucs4be and .hz).  The
// C library's allocator and mmap are interposed by this executable, which
// the modules' calls reach first; exit status 1 if any was counted.

#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "host_loop.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {
bool armed = false;
size_t counted = 0;
}  // namespace

extern "C" {
void *malloc(size_t n) {
    counted += armed;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t s) {
    counted += armed;
    return __libc_calloc(n, s);
}
void *realloc(void *p, size_t n) {
    counted += armed;
    return __libc_realloc(p, n);
}
void free(void *p) {
    counted += armed && p;
    __libc_free(p);
}
void *memalign(size_t a, size_t n) {
    counted += armed;
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    counted += armed;
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
    counted += armed;
    void *p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    counted += armed;
    return reinterpret_cast<void *>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}
}

namespace {

using namespace icvbench;

// Keeping the output allocates in the host, not in the module.
void keep(void *ctx, const unsigned char *data, size_t len) {
    const bool was = armed;
    armed = false;
    static_cast<bytes *>(ctx)->insert(static_cast<bytes *>(ctx)->end(), data, data + len);
    armed = was;
}

struct tally {
    std::string pair;
    size_t conversions = 0, in_bytes = 0, allocations = 0;
};

// Converts `in` through the module, counting; the output goes to *out when
// given.
void convert(const module_api &m, tally &t, const bytes &in, bytes *out) {
    std::vector<unsigned char> buf(OUT_CHUNK);
    generic_iconv_state *cd = m.open();
    if (cd == ICV_INVALID_HANDLE) {
        std::fprintf(stderr, "alloc_count: %s: _icv_open failed\n", t.pair.c_str());
        std::exit(2);
    }
    const size_t before = counted;
    armed = true;
    const size_t n = stream(m, cd, in.data(), in.size(), buf.data(), out ? keep : nullptr, out);
    armed = false;
    t.allocations += counted - before;
    m.close(cd);
    if (n == static_cast<size_t>(-1)) {
        std::fprintf(stderr, "alloc_count: %s: conversion failed: %s\n", t.pair.c_str(), std::strerror(errno));
        std::exit(2);
    }
    ++t.conversions;
    t.in_bytes += in.size();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: alloc_count CORPUS_DIR [JSON_FILE]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const char *pairs[] = {"UCS-4BE%HZ-GB2312", "HZ-GB2312%UCS-4BE", "UCS-4BE%UTF-8",
                           "UTF-8%HZ-GB2312",   "HZ-GB2312%UTF-8",   "UTF-8%UCS-4BE"};
    std::vector<module_api> m;
    std::vector<tally> t;
    for (const char *p : pairs) {
        m.push_back(load_module(std::string(ICV_BENCH_MODULE_DIR) + "/" + p + ".so"));
        t.push_back({p});
    }
    // The count must see the modules' own calls: an open allocates its
    // handle, so an armed open that counts nothing means the interposition
    // does not work and every zero below would be meaningless.
    for (size_t i = 0; i < m.size(); ++i) {
        const size_t before = counted;
        armed = true;
        generic_iconv_state *cd = m[i].open();
        armed = false;
        if (cd == ICV_INVALID_HANDLE || counted == before) {
            std::fprintf(stderr, "alloc_count: %s: an open counts no allocation; the count sees nothing\n",
                         t[i].pair.c_str());
            return 2;
        }
        m[i].close(cd);
    }
    size_t corpora = 0;
    for (const char *name : CORPUS_NAMES)
        for (const char *size : SIZE_NAMES) {
            const std::string stem = dir + "/" + name + "-" + size;
            bytes ucs4, hz, utf8;
            if (!read_file(stem + ".ucs4be", ucs4) || !read_file(stem + ".hz", hz)) {
                std::fprintf(stderr, "alloc_count: no %s.ucs4be or .hz (run icv_bench first)\n", stem.c_str());
                return 2;
            }
            ++corpora;
            convert(m[0], t[0], ucs4, nullptr);
            convert(m[1], t[1], hz, nullptr);
            convert(m[2], t[2], ucs4, &utf8);
            convert(m[3], t[3], utf8, nullptr);
            convert(m[4], t[4], hz, nullptr);
            convert(m[5], t[5], utf8, nullptr);
        }
    size_t total = 0;
    for (const auto &x : t) {
        std::printf("%-20s %3zu conversions, %12zu input bytes, %zu allocations\n", x.pair.c_str(), x.conversions,
                    x.in_bytes, x.allocations);
        total += x.allocations;
    }
    if (argc > 2) {
        FILE *f = std::fopen(argv[2], "w");
        if (!f) {
            std::perror(argv[2]);
            return 2;
        }
        std::fprintf(f, "{\"corpora\": %zu, \"total\": %zu, \"modules\": [", corpora, total);
        for (size_t i = 0; i < t.size(); ++i)
            std::fprintf(f, "%s{\"pair\": \"%s\", \"conversions\": %zu, \"in_bytes\": %zu, \"allocations\": %zu}",
                         i ? ", " : "", t[i].pair.c_str(), t[i].conversions, t[i].in_bytes, t[i].allocations);
        std::fprintf(f, "]}\n");
        std::fclose(f);
    }
    return total ? 1 : 0;
}
