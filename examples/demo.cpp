// Loads the UCS-4BE -> HZ-GB2312 module the way a host does and converts a
// UTF-8 text file through it: icv_demo [FILE] [MODULE]

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "icvhz/iconv_module.h"

namespace {

// Just enough UTF-8 to feed the demonstration; invalid bytes become U+FFFD.
std::vector<unsigned char> utf8_to_ucs4be(const std::string &s) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        // The high bits of the lead byte give the length: 0xE4 >> 4 is 14, so 3 bytes. A
        // continuation byte matches no case and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // An unusable lead or a sequence cut by the end of the text consumes one byte, so the loop
        // advances and never reads past s.
        if (n == 0 || i + n > s.size()) {
            ++i;
        } else {
            // 0x7F >> n keeps the lead's payload bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D.
            // ASCII skips the mask, which would drop bit 6.
            cp = n == 1 ? c : c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += n;
        }
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(cp >> shift));
    }
    return out;
}

}  // namespace

// Returns 2 when setup fails, 1 when the conversion stops early, 0 otherwise.
int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : ICV_DEMO_SAMPLE;
    const char *module = argc > 2 ? argv[2] : ICV_DEMO_MODULE;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "icv_demo: cannot read %s\n", path);
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    // RTLD_NOW makes an unresolved function fail here rather than at its first call.
    void *lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "icv_demo: %s\n", dlerror());
        return 2;
    }
    auto open = reinterpret_cast<generic_iconv_state *(*)()>(dlsym(lib, "_icv_open"));
    auto conv = reinterpret_cast<size_t (*)(generic_iconv_state *, char **, size_t *, char **, size_t *)>(
        dlsym(lib, "_icv_iconv"));
    auto close = reinterpret_cast<void (*)(generic_iconv_state *)>(dlsym(lib, "_icv_close"));
    if (!open || !conv || !close) {
        std::fprintf(stderr, "icv_demo: %s lacks the module entry points\n", module);
        return 2;
    }

    std::vector<unsigned char> in = utf8_to_ucs4be(text);
    generic_iconv_state *cd = open();
    if (cd == ICV_INVALID_HANDLE) {
        std::perror("icv_demo: _icv_open");
        return 2;
    }
    // A lone GB2312 character takes 4 bytes in but 6 out with its shifts, hence the spare room.
    std::vector<char> out(in.size() + 16);
    char *ip = reinterpret_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    // The call moves op past what it wrote, so op - out.data() is the output length.
    size_t r = conv(cd, &ip, &il, &op, &ol);
    if (r == static_cast<size_t>(-1)) {
        std::fprintf(stderr, "icv_demo: conversion stopped: %s\n", std::strerror(errno));
        close(cd);
        return 1;
    }
    // Must precede the fwrite, since the closing shift is appended at op.
    conv(cd, nullptr, nullptr, &op, &ol);  // close an open GB2312 run
    close(cd);
    std::fwrite(out.data(), 1, static_cast<size_t>(op - out.data()), stdout);
    // r counts input bytes, 4 for each character replaced. Reports go to stderr, leaving only HZ
    // on stdout.
    std::fprintf(stderr, "icv_demo: %zu UCS-4BE bytes in, %zu HZ bytes out, %zu bytes replaced by \"?\"\n",
                 in.size(), static_cast<size_t>(op - out.data()), r);
    return 0;
}
