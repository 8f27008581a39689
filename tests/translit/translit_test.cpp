// The transliteration library as the engine sees it: loaded by path, called
// through the contract, every answer encodable by the HZ codec.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "icvhz/iconv_module.h"
#include "icvhz/translit.h"
#include "module_loader.h"

namespace {

using translit_fn = int (*)(uint32_t *, size_t *, const uint32_t *, size_t);

class Glyphmap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lib_ = dlopen(ICV_TEST_GLYPHMAP_PATH, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        fn_ = reinterpret_cast<translit_fn>(dlsym(lib_, ICV_TRANSLIT_SYMBOL));
        ASSERT_NE(fn_, nullptr);
    }
    static void TearDownTestSuite() {
        if (lib_) dlclose(lib_);
        lib_ = nullptr;
    }

    // The answer for one character, or nothing (result 0).  Values past the
    // reported length must stay untouched.
    static bool ask(uint32_t cp, std::vector<uint32_t> &answer) {
        constexpr uint32_t kPoison = 0xDEADBEEF;
        uint32_t area[ICV_TRANSLIT_MAX_VALUES + 8];
        for (auto &v : area) v = kPoison;
        size_t len = 12345;
        answer.clear();
        if (fn_(area, &len, &cp, sizeof cp) == 0) {
            EXPECT_EQ(area[0], kPoison) << "U+" << std::hex << cp << " wrote without an answer";
            return false;
        }
        EXPECT_EQ(len % 4, 0u) << "U+" << std::hex << cp;
        EXPECT_LE(len, ICV_TRANSLIT_MAX_VALUES * 4u) << "U+" << std::hex << cp;
        const size_t n = len / 4 <= ICV_TRANSLIT_MAX_VALUES ? len / 4 : ICV_TRANSLIT_MAX_VALUES;
        for (size_t i = n; i < std::size(area); ++i)
            EXPECT_EQ(area[i], kPoison) << "U+" << std::hex << cp << " wrote past its answer";
        answer.assign(area, area + n);
        return true;
    }

    static bool hz_encodable(uint32_t cp) {
        uint32_t inc = 0;
        return hzgb2312_desc.ucs4_to_inc(&inc, &cp, sizeof cp) > 0;
    }

    static inline void *lib_ = nullptr;
    static inline translit_fn fn_ = nullptr;
};

std::vector<uint32_t> text(const char *s) { return std::vector<uint32_t>(s, s + std::char_traits<char>::length(s)); }

TEST_F(Glyphmap, ExportsOnlyTransliterate) {
    std::string cmd = std::string(ICV_TEST_NM) + " -D --defined-only --format=just-symbols " +
                      ICV_TEST_GLYPHMAP_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) symbols.insert(s);
    }
    ASSERT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(symbols, std::set<std::string>{"transliterate"});
}

TEST_F(Glyphmap, Answers) {
    struct Case {
        uint32_t cp;
        std::vector<uint32_t> want;
    };
    const Case kCases[] = {
        {0x20AC, text("EUR")},
        {0x00A9, text("(C)")},
        {0x2122, text("TM")},
        {0x00A0, text(" ")},
        {0x2013, text("-")},
        // Traditional to simplified.
        {0x9AD4, {0x4F53}},  // 體 -> 体
        {0x5B78, {0x5B66}},  // 學 -> 学
        {0x8AAA, {0x8BF4}},  // 說 -> 说
        {0x5FA9, {0x590D}},  // 復: first candidate GB2312 holds, 复
        // Merged by the simplification without a Unihan simplified form.
        {0x7C64, {0x7B7E}},  // 籤 -> 签
        // Japanese forms: through the kanji dictionary's traditional form
        // (実 -> 實 -> 实; 帰 lists 歸 before 皈), or reviewed by hand.
        {0x5B9F, {0x5B9E}},
        {0x5E30, {0x5F52}},
        {0x9332, {0x5F55}},  // 録 -> 录
        // Names GB2312 text writes with another character: 峇里 = 巴厘.
        {0x5CC7, {0x5DF4}},
        {0x014B, text("ng")},
        // Kana marks: prolonged sound (full and half width) as a dash, the
        // voiced mark in every form as 〃 (no space before the spacing one),
        // the voiced iteration mark as its two parts, small Ainu katakana
        // full size, the ideographic zero as ○.
        {0x30FC, {0x2014}},
        {0xFF70, {0x2014}},
        {0x3099, {0x3003}},
        {0x309B, {0x3003}},
        {0xFF9E, {0x3003}},
        {0x309E, {0x3005, 0x3003}},
        {0x31F0, {0x30AF}},
        {0x3007, {0x25CB}},
        // Semantic variant, the one more dictionaries attest: 氷 -> 冰, not 冫.
        {0x6C37, {0x51B0}},
        // Compatibility ideograph, then simplified: 豈 -> 岂.
        {0xF900, {0x5C82}},
        // Half-width katakana, mathematical letter, ligature, fraction, circled.
        {0xFF71, {0x30A2}},
        {0x1D400, text("A")},
        {0xFB01, text("fi")},
        {0x00BD, text(" 1/2")},
        {0x246A, text("(11)")},
        // Accented Latin letters GB2312 lacks: to the base letter, or to the
        // accented form GB2312 has.
        {0x00C0, text("A")},
        {0x00F1, text("n")},
        {0x1E17, {0x0113}},
        {0x01D5, text("U")},
        // GB2312 holds the full-width form only; small forms are full width.
        {0x00A2, {0xFFE0}},
        {0xFE54, {0xFF1B}},
        // Combining mark and zero-width space: dropped.
        {0x0301, {}},
        {0x200B, {}},
    };
    std::vector<uint32_t> got;
    for (const auto &c : kCases) {
        ASSERT_TRUE(ask(c.cp, got)) << "U+" << std::hex << c.cp;
        EXPECT_EQ(got, c.want) << "U+" << std::hex << c.cp;
    }
}

TEST_F(Glyphmap, NoAnswer) {
    // Hangul, Thai, private use, an emoji, characters HZ encodes itself
    // (the engine never asks about them), and values beyond Unicode.
    for (uint32_t cp : {0xAC00u, 0x0E01u, 0xE000u, 0x1F600u, 0x41u, 0x4E2Du, 0xFF21u, 0x3000u,
                        0xD800u, 0x110000u, 0xFFFFFFFFu}) {
        std::vector<uint32_t> got;
        EXPECT_FALSE(ask(cp, got)) << "U+" << std::hex << cp;
    }
}

TEST_F(Glyphmap, OnlyOneWholeValueIsAsked) {
    const uint32_t in[2] = {0x20AC, 0x20AC};
    uint32_t out[ICV_TRANSLIT_MAX_VALUES] = {};
    size_t len = 0;
    for (size_t in_len : {size_t{0}, size_t{3}, size_t{5}, size_t{8}})
        EXPECT_EQ(fn_(out, &len, in, in_len), 0) << in_len;
    EXPECT_EQ(fn_(nullptr, &len, in, 4), 0);
    EXPECT_EQ(fn_(out, nullptr, in, 4), 0);
    EXPECT_EQ(fn_(out, &len, nullptr, 4), 0);
    EXPECT_EQ(out[0], 0u);
}

// Every code point through the library: an answer exists only for characters
// HZ cannot encode, and every value of it is one HZ can.
TEST_F(Glyphmap, EveryAnswerIsHzEncodable) {
    std::vector<uint32_t> got;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (!ask(cp, got)) continue;
        ASSERT_FALSE(hz_encodable(cp)) << "answer for encodable U+" << std::hex << cp;
        for (uint32_t v : got) ASSERT_TRUE(hz_encodable(v)) << "U+" << std::hex << cp << " -> U+" << v;
        if (HasFailure()) return;
    }
}

// Through the build-tree module, which loads the build-tree library.
TEST(GlyphmapThroughModule, TransliterateFlagUsesTheLibrary) {
    icvtest::loaded_module m(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_NON_ID_TRANSLITERATE), nullptr);
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    // A, euro sign, B, 體 (-> 体, GB2312 0x4C65), A with grave, and U+10FFFF,
    // for which there is no answer.
    auto r = icvtest::convert_once(
        m, cd, icvtest::ucs4be({0x41, 0x20AC, 0x42, 0x9AD4, 0x00C0, 0x10FFFF}), 64);
    EXPECT_EQ(r.ret, 16u);  // four non-identical characters, each counted
    EXPECT_EQ(r.in_left, 0u);
    auto f = icvtest::flush_once(m, cd, 16);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(icvtest::as_text(r.out) + icvtest::as_text(f.out), "AEURB~{Le~}A?");
    m.close(cd);
}

}  // namespace
