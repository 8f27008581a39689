// Test-side host: loads a built module with dlopen and calls its entry points
// by name, as an iconv framework would, through guarded calls.
#ifndef ICVHZ_TESTS_MODULE_LOADER_H
#define ICVHZ_TESTS_MODULE_LOADER_H

#include <dlfcn.h>
#include <errno.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "guarded_call.h"
#include "icvhz/iconv_module.h"
#include "module_api.h"

namespace icvtest {

using bytes = std::vector<unsigned char>;

// Where the build put the modules (build/iconv).
inline std::string module_path(const std::string &name) {
    return std::string(ICV_TEST_MODULE_DIR) + "/" + name + ".so";
}

// Unloaded with the object; a module that cannot be loaded throws.
struct loaded_module : module_entries {
    explicit loaded_module(const std::string &path) {
        std::string why;
        if (!load_module_entries(path, *this, why)) throw std::runtime_error(why);
    }
    ~loaded_module() {
        if (lib) dlclose(lib);
    }
    loaded_module(const loaded_module &) = delete;
    loaded_module &operator=(const loaded_module &) = delete;

    // Any further symbol the module exports.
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

// One conversion call with an output buffer of out_size bytes, guarded
// around the offered room (see guarded_call.h).
inline call_result convert_once(const module_entries &m, generic_iconv_state *cd, const bytes &in,
                                size_t out_size) {
    guarded_args s;
    s.in = in.data();
    s.in_len = in.size();
    s.room = out_size;
    const guarded_outcome g = guarded_iconv(m.iconv, cd, s);
    if (g.fault) throw std::runtime_error(g.fault);
    call_result r;
    r.ret = g.ret;
    r.err = g.ret == FAILED ? g.err : 0;
    r.out = g.out;
    r.in_left = g.in_left;
    return r;
}

// A flush call (null input) with out_size bytes of room, guarded likewise.
inline call_result flush_once(const module_entries &m, generic_iconv_state *cd, size_t out_size) {
    guarded_args s;
    s.input = in_form::null_inbuf;
    s.null_inleft = true;
    s.room = out_size;
    const guarded_outcome g = guarded_iconv(m.iconv, cd, s);
    if (g.fault) throw std::runtime_error(g.fault);
    call_result r;
    r.ret = g.ret;
    r.err = g.ret == FAILED ? g.err : 0;
    r.out = g.out;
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
