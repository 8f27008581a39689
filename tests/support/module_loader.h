// Test-side host: loads a built module with dlopen and calls its entry points
// by name, as an iconv framework would.
#ifndef ICVHZ_TESTS_MODULE_LOADER_H
#define ICVHZ_TESTS_MODULE_LOADER_H

#include <dlfcn.h>
#include <errno.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "icvhz/iconv_module.h"

namespace icvtest {

using bytes = std::vector<unsigned char>;

// Where the build put the modules (build/iconv).
inline std::string module_path(const std::string &name) {
    return std::string(ICV_TEST_MODULE_DIR) + "/" + name + ".so";
}

struct loaded_module {
    void *lib = nullptr;
    generic_iconv_state *(*open)(void) = nullptr;
    generic_iconv_state *(*open_attr)(int, void *) = nullptr;
    void (*close)(generic_iconv_state *) = nullptr;
    size_t (*iconv)(generic_iconv_state *, char **, size_t *, char **, size_t *) = nullptr;
    size_t (*iconvstr)(char *, size_t *, char *, size_t *, int) = nullptr;
    int (*iconvctl)(generic_iconv_state *, int, void *) = nullptr;

    explicit loaded_module(const std::string &path) {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        resolve(open, "_icv_open");
        resolve(open_attr, "_icv_open_attr");
        resolve(close, "_icv_close");
        resolve(iconv, "_icv_iconv");
        resolve(iconvstr, "_icv_iconvstr");
        resolve(iconvctl, "_icv_iconvctl");
    }
    ~loaded_module() {
        if (lib) dlclose(lib);
    }
    loaded_module(const loaded_module &) = delete;
    loaded_module &operator=(const loaded_module &) = delete;

    template <typename F>
    void resolve(F &fn, const char *name) {
        fn = reinterpret_cast<F>(dlsym(lib, name));
        if (!fn) throw std::runtime_error(std::string("missing symbol ") + name);
    }
};

// The outcome of one _icv_iconv call (or of a sequence of them).
struct call_result {
    size_t ret = 0;
    int err = 0;          // errno after the call when ret is -1, else 0
    bytes out;            // bytes written
    size_t in_left = 0;   // input bytes not consumed
};

constexpr size_t FAILED = static_cast<size_t>(-1);

// One conversion call with an output buffer of out_size bytes.  Bytes past
// the offered room are guarded against writes.
inline call_result convert_once(const loaded_module &m, generic_iconv_state *cd, const bytes &in,
                                size_t out_size) {
    constexpr size_t guard = 64;
    bytes buf(out_size + guard, 0xA5);
    char *ip = in.empty() ? const_cast<char *>("") : reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(buf.data());
    size_t ol = out_size;
    errno = 0;
    call_result r;
    r.ret = m.iconv(cd, &ip, &il, &op, &ol);
    r.err = r.ret == FAILED ? errno : 0;
    for (size_t i = out_size; i < buf.size(); ++i)
        if (buf[i] != 0xA5) throw std::runtime_error("module wrote past the offered output room");
    if (static_cast<size_t>(op - reinterpret_cast<char *>(buf.data())) != out_size - ol)
        throw std::runtime_error("output pointer and count disagree");
    if (static_cast<size_t>(ip - reinterpret_cast<const char *>(in.data())) != in.size() - il && !in.empty())
        throw std::runtime_error("input pointer and count disagree");
    r.out.assign(buf.begin(), buf.begin() + static_cast<long>(out_size - ol));
    r.in_left = il;
    return r;
}

// A flush call (null input) with out_size bytes of room.
inline call_result flush_once(const loaded_module &m, generic_iconv_state *cd, size_t out_size) {
    bytes buf(out_size + 1, 0xA5);
    char *op = reinterpret_cast<char *>(buf.data());
    size_t ol = out_size;
    errno = 0;
    call_result r;
    r.ret = m.iconv(cd, nullptr, nullptr, &op, &ol);
    r.err = r.ret == FAILED ? errno : 0;
    r.out.assign(buf.begin(), buf.begin() + static_cast<long>(out_size - ol));
    return r;
}

// UCS-4BE bytes of a sequence of code points.
inline bytes ucs4be(std::initializer_list<uint32_t> cps) {
    bytes b;
    for (uint32_t c : cps)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(c >> s));
    return b;
}
inline bytes ucs4be(const std::u32string &s) {
    bytes b;
    for (char32_t c : s)
        for (int s2 = 24; s2 >= 0; s2 -= 8) b.push_back(static_cast<unsigned char>(static_cast<uint32_t>(c) >> s2));
    return b;
}

inline bytes as_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }
inline std::string as_text(const bytes &b) { return std::string(b.begin(), b.end()); }

// A hex replacement string: the prefix ("IL--" or "NI--") and two upper-case
// digits for each byte.
inline std::string hex_string(const char *prefix, const bytes &spelled) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : spelled) {
        out += prefix;
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
inline std::string il_hex(const bytes &spelled) { return hex_string("IL--", spelled); }

}  // namespace icvtest

#endif
