// The slot from which the test variant of the module loads its
// transliteration library at every open.  (A module loaded while its library
// is in place keeps it from then on; translit_home_test covers that.)
#ifndef ICVHZ_TESTS_FLAGS_TRANSLIT_SLOT_H
#define ICVHZ_TESTS_FLAGS_TRANSLIT_SLOT_H

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "flags_support.h"

namespace flagtest {

// Loaded while the slot is empty, the module keeps no reference of its own,
// so every open maps whatever the slot holds at that moment.
inline const loaded_module &variant() {
    namespace fs = std::filesystem;
    static const fs::path aside = fs::path(FLAGS_SLOT).concat(".aside");
    static const bool hidden = [] {
        std::error_code ec;
        fs::rename(FLAGS_SLOT, aside, ec);
        return !ec;
    }();
    static loaded_module m(FLAGS_VARIANT_MODULE);
    static const bool back = [] {
        if (hidden) fs::rename(aside, FLAGS_SLOT);
        return true;
    }();
    (void)back;
    return m;
}

// Puts the test library of one kind into the slot.  A fresh file is renamed
// over the old one, so a library still mapped somewhere is never rewritten.
inline void install_translit(const std::string &kind) {
    namespace fs = std::filesystem;
    const fs::path slot(FLAGS_SLOT);
    fs::create_directories(slot.parent_path());
    const fs::path tmp = slot.string() + ".tmp";
    fs::copy_file(fs::path(FLAGS_LIB_DIR) / ("translit_" + kind + ".so"), tmp,
                  fs::copy_options::overwrite_existing);
    fs::rename(tmp, slot);
}

inline void remove_translit() { std::filesystem::remove(FLAGS_SLOT); }

// Whether the slot's library is mapped into this process.
inline bool translit_loaded() {
    void *h = dlopen(FLAGS_SLOT, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

}  // namespace flagtest

#endif
