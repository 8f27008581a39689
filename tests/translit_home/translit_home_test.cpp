// Where a module finds its transliteration library and how long it keeps it:
// beside itself (64/glyphmap.so.1 under its own directory), else the
// configured path; never in the current directory, whatever is planted
// there; and one reference of its own from its load to its unload.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "module_loader.h"

using namespace icvtest;
namespace fs = std::filesystem;

namespace {

const fs::path HOME = HOME_DIR;
const fs::path MODULE = HOME / "mod" / "UCS-4BE%HZ-GB2312.so";
const fs::path BESIDE = HOME / "mod" / "64" / "glyphmap.so.1";
const fs::path CONFIGURED = HOME / "conf" / "glyphmap.so.1";
const fs::path PLANT = HOME / "plant";
const fs::path PLANTED_MARKER = MARKER_PREFIX "planted";

// A fresh file renamed into place, so a library still mapped is never rewritten.
void put(const char *kind, const fs::path &to) {
    fs::create_directories(to.parent_path());
    const fs::path tmp = to.string() + ".tmp";
    fs::copy_file(fs::path(LIBS_DIR) / (std::string(kind) + ".so"), tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, to);
}

void arrange(bool beside, bool configured) {
    fs::remove(BESIDE);
    fs::remove(CONFIGURED);
    if (beside) put("side", BESIDE);
    if (configured) put("conf", CONFIGURED);
    // Everywhere a look-up relative to the current directory could reach.
    for (const char *p : {"glyphmap.so.1", "64/glyphmap.so.1", "conf/glyphmap.so.1", "mod/64/glyphmap.so.1",
                          "iconv/64/glyphmap.so.1", "lib/iconv/64/glyphmap.so.1"})
        put("planted", PLANT / p);
    fs::remove(PLANTED_MARKER);
}

bool mapped(const fs::path &p) {
    void *h = dlopen(p.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// What A, U+20AC, B become with transliteration on.
std::string answer(const loaded_module &m) {
    generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_NON_ID_TRANSLITERATE), nullptr);
    EXPECT_NE(cd, ICV_INVALID_HANDLE);
    const call_result r = convert_once(m, cd, ucs4be({0x41, 0x20AC, 0x42}), 64);
    m.close(cd);
    return as_text(r.out);
}

struct in_dir {
    fs::path before = fs::current_path();
    explicit in_dir(const fs::path &d) { fs::current_path(d); }
    ~in_dir() { fs::current_path(before); }
};

TEST(TranslitHome, BesideFirstThenConfiguredNeverTheCurrentDirectory) {
    struct row {
        bool beside, configured;
        const char *out;
    } rows[] = {
        {true, true, "ASIDEB"},
        {true, false, "ASIDEB"},
        {false, true, "ACONFB"},
        {false, false, "A?B"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "beside " << r.beside << " configured " << r.configured);
        arrange(r.beside, r.configured);
        in_dir cwd(PLANT);
        {
            loaded_module m(MODULE.string());
            EXPECT_EQ(answer(m), r.out);
            // Also when the library appears only after the module was loaded.
            arrange(r.beside, r.configured);
            EXPECT_EQ(answer(m), r.out);
        }
        EXPECT_FALSE(fs::exists(PLANTED_MARKER)) << "a library planted in the current directory was loaded";
    }
}

// A module the host loaded by a relative name looks beside the file it is,
// not beside whatever that name means once the host has moved on.
TEST(TranslitHome, RelativeLoadLooksBesideTheModuleFile) {
    arrange(true, false);
    in_dir home(HOME);
    loaded_module m("./mod/UCS-4BE%HZ-GB2312.so");
    in_dir plant(PLANT);
    EXPECT_EQ(answer(m), "ASIDEB");
    EXPECT_FALSE(fs::exists(PLANTED_MARKER));
}

// The module's own reference: from its load, without any handle, to its
// unload; the opens in between share that mapping.
TEST(TranslitHome, ModuleKeepsOneReferenceWhileLoaded) {
    arrange(true, false);
    {
        loaded_module m(MODULE.string());
        EXPECT_TRUE(mapped(BESIDE)) << "not held from the module's load on";
        void *seen = dlopen(BESIDE.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(seen, nullptr);
        for (int i = 0; i < 3; ++i) {
            generic_iconv_state *cd = m.open();
            ASSERT_NE(cd, ICV_INVALID_HANDLE);
            EXPECT_EQ(cd->translit_lib, seen);
            EXPECT_NE(cd->translit_fn, nullptr);
            m.close(cd);
            EXPECT_TRUE(mapped(BESIDE));
        }
        dlclose(seen);
    }
    EXPECT_FALSE(mapped(BESIDE)) << "still mapped after the module was unloaded";

    // Loaded without a library in place, it holds nothing: each open maps
    // the library and its close unmaps it.
    arrange(false, false);
    loaded_module m(MODULE.string());
    arrange(true, false);
    EXPECT_FALSE(mapped(BESIDE));
    generic_iconv_state *cd = m.open();
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    EXPECT_TRUE(mapped(BESIDE));
    m.close(cd);
    EXPECT_FALSE(mapped(BESIDE));
}

}  // namespace
