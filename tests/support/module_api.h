// A built module loaded with dlopen and its entry points resolved by name, as
// an iconv framework finds them.  Tests, benchmarks and tools share it.
#ifndef ICVHZ_TESTS_MODULE_API_H
#define ICVHZ_TESTS_MODULE_API_H

#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "icvhz/iconv_module.h"

namespace icvtest {

using iconv_fn = size_t (*)(generic_iconv_state *, char **, size_t *, char **, size_t *);

// Plain pointers, so copies share the one mapping; nothing here unloads it.
struct module_entries {
    void *lib = nullptr;
    generic_iconv_state *(*open)(void) = nullptr;
    generic_iconv_state *(*open_attr)(int, void *) = nullptr;
    void (*close)(generic_iconv_state *) = nullptr;
    iconv_fn iconv = nullptr;
    size_t (*iconvstr)(char *, size_t *, char *, size_t *, int) = nullptr;
    int (*iconvctl)(generic_iconv_state *, int, void *) = nullptr;
};

// Maps the module at path and resolves every entry point.  On failure why
// says what was missing and nothing stays mapped.
inline bool load_module_entries(const std::string &path, module_entries &m, std::string &why) {
    m = module_entries{};
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        why = std::string("dlopen: ") + dlerror();
        return false;
    }
    bool ok = true;
    auto resolve = [&](auto &fn, const char *name) {
        if (!ok) return;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn) {
            why = std::string("missing symbol ") + name;
            ok = false;
        }
    };
    resolve(m.open, "_icv_open");
    resolve(m.open_attr, "_icv_open_attr");
    resolve(m.close, "_icv_close");
    resolve(m.iconv, "_icv_iconv");
    resolve(m.iconvstr, "_icv_iconvstr");
    resolve(m.iconvctl, "_icv_iconvctl");
    if (!ok) {
        dlclose(lib);
        m = module_entries{};
        return false;
    }
    m.lib = lib;
    return true;
}

}  // namespace icvtest

#endif
