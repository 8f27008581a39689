// A transliteration library that is missing, not a shared object, cut short,
// or without the entry "transliterate" never makes an open fail: the handle
// works and CB_NON_ID_TRANSLITERATE falls back to "?".  The module under test
// loads its library from a path this test controls.

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "module_loader.h"

using namespace icvtest;
namespace fs = std::filesystem;

namespace {

const fs::path LIBRARY = fs::path(ICV_TEST_CTL_DIR) / "glyphmap.so.1";

// Puts content at the library path in one step (or removes it).
void place(const std::function<void(const fs::path &)> &make) {
    fs::create_directories(LIBRARY.parent_path());
    const fs::path tmp = LIBRARY.string() + ".new";
    fs::remove_all(tmp);
    if (!make) {
        fs::remove_all(LIBRARY);
        return;
    }
    make(tmp);
    fs::remove_all(LIBRARY);
    fs::rename(tmp, LIBRARY);
}

void write_bytes(const fs::path &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; }

std::string head_of(const char *path, size_t n) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.substr(0, n);
}

TEST(TranslitFaults, BrokenLibraryNeverFailsAnOpen) {
    struct library_case {
        const char *name;
        std::function<void(const fs::path &)> make;  // empty: no file at all
        bool works;
    };
    const library_case cases[] = {
        {"missing", {}, false},
        {"empty file", [](const fs::path &p) { write_bytes(p, ""); }, false},
        {"text file", [](const fs::path &p) { write_bytes(p, "not a shared object\n"); }, false},
        {"ELF cut short", [](const fs::path &p) { write_bytes(p, head_of(ICV_TEST_EURO, 200)); }, false},
        {"directory", [](const fs::path &p) { fs::create_directory(p); }, false},
        {"no transliterate symbol", [](const fs::path &p) { fs::copy_file(ICV_TEST_OTHER_SYMBOL, p); }, false},
        {"working library", [](const fs::path &p) { fs::copy_file(ICV_TEST_EURO, p); }, true},
    };
    loaded_module m(std::string(ICV_TEST_CTL_DIR) + "/modules/UCS-4BE%HZ-GB2312.so");
    const bytes text = ucs4be({0x41, 0x20AC, 0x42});
    for (const library_case &c : cases) {
        place(c.make);
        for (bool by_attr : {false, true}) {
            errno = 0;
            generic_iconv_state *cd =
                by_attr ? m.open_attr(static_cast<int>(CB_NON_ID_TRANSLITERATE), nullptr) : m.open();
            ASSERT_NE(cd, ICV_INVALID_HANDLE) << c.name;
            EXPECT_EQ(cd->translit_fn != nullptr, c.works) << c.name;
            int on = 1;
            if (!by_attr) {
                ASSERT_EQ(m.iconvctl(cd, REQ_SET_TRANSLIT, &on), 0);
            }
            int got = 0;
            EXPECT_EQ(m.iconvctl(cd, REQ_GET_TRANSLIT, &got), 0);
            EXPECT_EQ(got, 1) << c.name;
            call_result r = convert_once(m, cd, text, 64);
            EXPECT_EQ(r.ret, 4u) << c.name;
            EXPECT_EQ(as_text(r.out), c.works ? "AEURB" : "A?B") << c.name;
            m.close(cd);
        }
        // The whole-buffer conversion opens a state of its own.
        bytes in = text;
        char out[16];
        size_t il = in.size(), ol = sizeof out;
        EXPECT_EQ(m.iconvstr(reinterpret_cast<char *>(in.data()), &il, out, &ol, 0), 4u) << c.name;
        EXPECT_EQ(std::string(out, sizeof out - ol), "A?B") << c.name;
    }
    place({});
}

}  // namespace
