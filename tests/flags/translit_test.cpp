// Non-identical characters through a real transliteration library, loaded
// by the module at open from a slot the test controls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translit_slot.h"

using namespace flagtest;
using icvtest::ucs4be;

namespace {

const std::string NO_LIB;  // the slot is empty
const std::string NI_20AC = "NI--00NI--00NI--20NI--AC";

bytes ucs4(const std::vector<uint32_t> &cps) {
    bytes b;
    for (uint32_t c : cps) {
        bytes one = ucs4be({c});
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

void fill_slot(const std::string &kind) {
    if (kind.empty())
        remove_translit();
    else
        install_translit(kind);
}

struct translit_row {
    std::string lib;
    uint32_t flags;
    std::vector<uint32_t> in;
    outcome expect;  // call with ample room, then a flush
};

const std::vector<uint32_t> A_EURO_B = {0x41, 0x20AC, 0x42};

const std::vector<translit_row> &translit_rows() {
    static const std::vector<translit_row> rows = {
        {NO_LIB, 0x0000, A_EURO_B, {4, 0, "A?B", 0}},
        {NO_LIB, 0x0800, A_EURO_B, {4, 0, "AB", 0}},
        {NO_LIB, 0x1000, A_EURO_B, {4, 0, "A" + NI_20AC + "B", 0}},
        {NO_LIB, 0x4000, A_EURO_B, {4, 0, "A?B", 0}},
        {"eur", 0x0000, A_EURO_B, {4, 0, "A?B", 0}},
        {"eur", 0x4000, A_EURO_B, {4, 0, "AEURB", 0}},
        {"eur", 0x4000, {0x20AC, 0x20AC}, {8, 0, "EUREUR", 0}},
        // A character the library does not know falls back to "?".
        {"eur", 0x4000, {0x20AC, 0x1F600}, {8, 0, "EUR?", 0}},
        {"eur", 0x5000, A_EURO_B, {4, 0, "A" + NI_20AC + "B", 0}},
        // Dropping comes first; our own bit lets transliteration go first.
        {"eur", 0x4800, A_EURO_B, {4, 0, "AB", 0}},
        {"eur", 0x24800, A_EURO_B, {4, 0, "AEURB", 0}},
        {"eur", 0x24800, {0x20AC, 0x1F600}, {8, 0, "EUR", 0}},
        {"lacking", 0x24800, A_EURO_B, {4, 0, "AB", 0}},
        {"eur", 0x0800, A_EURO_B, {4, 0, "AB", 0}},
        {"eur", 0xFFFFFFFF, A_EURO_B, {4, 0, "AEURB", 0}},
        // Illegal input is not the transliteration's business.
        {"eur", 0x4000, {0x41, 0xD800}, {FAILED, EILSEQ, "A", 4}},
        {"eur", 0x4002, {0x41, 0xD800}, {0, 0, "A?", 0}},
        {"lacking", 0x4000, A_EURO_B, {4, 0, "A?B", 0}},
        {"empty", 0x4000, A_EURO_B, {4, 0, "AB", 0}},
        {"none", 0x4000, A_EURO_B, {4, 0, "A?B", 0}},
        {"too_long", 0x4000, A_EURO_B, {4, 0, "A?B", 0}},
        {"odd_len", 0x4000, A_EURO_B, {4, 0, "A?B", 0}},
        {"max", 0x4000, A_EURO_B, {4, 0, "A0123456789ABCDEFB", 0}},
        {"no_symbol", 0x4000, A_EURO_B, {4, 0, "A?B", 0}},
        // GB2312 values from the library are written like any GB2312 text.
        {"hanzi", 0x4000, A_EURO_B, {4, 0, "A~{VP~}B", 0}},
        {"hanzi", 0x4000, {0x4E2D, 0x20AC, 0x4E2D}, {4, 0, "~{VPVPVP~}", 0}},
        {"hanzi", 0x4000, {0x20AC}, {4, 0, "~{VP~}", 0}},
        {"mixed", 0x4000, A_EURO_B, {4, 0, "AE~{VP~}~~B", 0}},
        {"mixed", 0x4000, {0x4E2D, 0x20AC}, {4, 0, "~{VP~}E~{VP~}~~", 0}},
        {"mixed", 0x4000, {0xC0, 0x20AC, 0xC0}, {12, 0, "E~{VP~}~~", 0}},
    };
    return rows;
}

TEST(Transliteration, Table) {
    for (const translit_row &row : translit_rows()) {
        SCOPED_TRACE(testing::Message() << "library '" << row.lib << "' flags 0x" << std::hex << row.flags
                                        << " first 0x" << row.in[0]);
        fill_slot(row.lib);
        {
            handle cd(variant(), open_with(variant(), row.flags));
            EXPECT_EQ(convert_and_flush(variant(), cd.get(), ucs4(row.in)), row.expect);
        }
        EXPECT_FALSE(translit_loaded());
    }
}

struct translit_e2big_row {
    std::string lib;
    std::vector<uint32_t> in;
    size_t room1;
    std::string out1;
    size_t left1;
    outcome second;  // the rest with ample room, then a flush
};

// A transliteration is written whole or not at all, and the writer's shift
// state goes back with it.
const std::vector<translit_e2big_row> &translit_e2big_rows() {
    static const std::vector<translit_e2big_row> rows = {
        {"eur", A_EURO_B, 3, "A", 8, {4, 0, "EURB", 0}},
        {"hanzi", {0x41, 0x20AC}, 4, "A", 4, {4, 0, "~{VP~}", 0}},
        {"hanzi", {0x4E2D, 0x20AC}, 5, "~{VP", 4, {4, 0, "VP~}", 0}},
        {"mixed", A_EURO_B, 9, "A", 8, {4, 0, "E~{VP~}~~B", 0}},
        {"mixed", {0x4E2D, 0x20AC}, 13, "~{VP", 4, {4, 0, "~}E~{VP~}~~", 0}},
    };
    return rows;
}

TEST(Transliteration, E2bigThenResume) {
    for (const translit_e2big_row &row : translit_e2big_rows()) {
        SCOPED_TRACE(testing::Message() << "library '" << row.lib << "' room " << row.room1);
        fill_slot(row.lib);
        handle cd(variant(), open_with(variant(), CB_NON_ID_TRANSLITERATE));
        const bytes in = ucs4(row.in);
        outcome first = to_outcome(icvtest::convert_once(variant(), cd.get(), in, row.room1));
        EXPECT_EQ(first, (outcome{FAILED, E2BIG, row.out1, row.left1}));
        bytes rest(in.end() - static_cast<long>(first.in_left), in.end());
        EXPECT_EQ(convert_and_flush(variant(), cd.get(), rest), row.second);
    }
}

// The library is looked for at open only and released at close.
TEST(Transliteration, LoadedAtOpenReleasedAtClose) {
    const bytes in = ucs4(A_EURO_B);
    install_translit("eur");
    {
        handle cd(variant(), open_with(variant(), CB_NON_ID_TRANSLITERATE));
        EXPECT_TRUE(translit_loaded());
        remove_translit();
        EXPECT_EQ(convert_and_flush(variant(), cd.get(), in), (outcome{4, 0, "AEURB", 0}));
    }
    // Were it still mapped, a new open would find it by its path.
    EXPECT_FALSE(translit_loaded());
    {
        handle cd(variant(), open_with(variant(), CB_NON_ID_TRANSLITERATE));
        install_translit("eur");
        EXPECT_EQ(convert_and_flush(variant(), cd.get(), in), (outcome{4, 0, "A?B", 0}));
        handle late(variant(), open_with(variant(), CB_NON_ID_TRANSLITERATE));
        EXPECT_EQ(convert_and_flush(variant(), late.get(), in), (outcome{4, 0, "AEURB", 0}));
    }
    EXPECT_FALSE(translit_loaded());
}

TEST(Transliteration, ControlRequestsWithAndWithoutLibrary) {
    const bytes in = ucs4(A_EURO_B);
    for (const std::string &lib : {NO_LIB, std::string("eur")}) {
        SCOPED_TRACE(lib);
        fill_slot(lib);
        handle cd(variant(), variant().open());
        int on = 3;
        ASSERT_EQ(variant().iconvctl(cd.get(), REQ_SET_TRANSLIT, &on), 0);
        int v = -5;
        ASSERT_EQ(variant().iconvctl(cd.get(), REQ_GET_TRANSLIT, &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(flags_of(variant(), cd.get()), CB_NON_ID_TRANSLITERATE);
        EXPECT_EQ(convert_and_flush(variant(), cd.get(), in),
                  (outcome{4, 0, lib.empty() ? "A?B" : "AEURB", 0}));
        int off = 0;
        ASSERT_EQ(variant().iconvctl(cd.get(), REQ_SET_TRANSLIT, &off), 0);
        EXPECT_EQ(convert_and_flush(variant(), cd.get(), in), (outcome{4, 0, "A?B", 0}));
    }
}

// The whole-buffer call keeps only the two low bits, so a library in place
// changes nothing; it is still loaded and released by the private state.
TEST(Transliteration, WholeBufferNeverTransliterates) {
    install_translit("eur");
    const bytes in = ucs4(A_EURO_B);
    for (int w : {0x4000, 0x4203, 0x5000, -1}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(iconvstr(variant(), in, AMPLE, w).o, (outcome{4, 0, "A?B", 0}));
        EXPECT_FALSE(translit_loaded());
    }
}

}  // namespace
