// The forward module against ICU's "HZ" converter on the Chinese text on this
// machine (zh_CN message catalogues and manual pages).
//
// ICU's conventions differ from ours in four ways, each undone before the
// bytes are compared:
//   1. its initial state is neither mode, so output that begins with an ASCII
//      character other than "~" begins with "~}";
//   2. it leaves a GB2312 run open at the end of the conversion (no "~}");
//   3. it writes "~" as "~~" inside a GB2312 run without leaving the run;
//   4. its substitution byte is 0x1A (the test asks for "?" instead).
// Its mapping agrees with ours, including U+00B7 -> 0x2124 and
// U+2014 -> 0x212A; U+30FB and U+2015, which ours also writes as those two
// codes, are given to ICU as U+00B7 and U+2014.  ICU must also read our HZ
// back as the same text, those two as U+00B7 and U+2014.

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

std::vector<std::string> mo_messages(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, d.data() + at, 4);
        return v;
    };
    if (d.size() < 28 || u32(0) != 0x950412deu) return out;  // little-endian catalogues only
    const uint32_t n = u32(8), table = u32(16);
    for (uint32_t i = 0; i < n && table + 8 * i + 8 <= d.size(); ++i) {
        const uint32_t len = u32(table + 8 * i), off = u32(table + 8 * i + 4);
        if (off + len > d.size() || len == 0) continue;
        // Plural forms are separated by NUL.
        std::string s = d.substr(off, len);
        for (size_t a = 0, b; a <= s.size(); a = b + 1) {
            b = s.find('\0', a);
            if (b == std::string::npos) b = s.size();
            if (b > a) out.push_back(s.substr(a, b - a));
        }
    }
    return out;
}

std::string gunzip(const std::string &path) {
    std::string cmd = "gzip -dc '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[65536];
    size_t k;
    while (p && (k = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, k);
    return out;
}

std::vector<std::string> machine_texts() {
    namespace fs = std::filesystem;
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/usr/share/locale/zh_CN/LC_MESSAGES", ec))
        if (e.path().extension() == ".mo")
            for (std::string &m : mo_messages(e.path())) texts.push_back(std::move(m));
    for (auto it = fs::recursive_directory_iterator("/usr/share/man/zh_CN", ec);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->path().extension() == ".gz") texts.push_back(gunzip(it->path()));
    return texts;
}

// UTF-8 to UTF-32 through ICU; false for text that is not UTF-8.
bool utf32_of(const std::string &s, std::vector<UChar32> &out) {
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = 0;
    std::vector<UChar> u16(s.size() + 1);
    u_strFromUTF8(u16.data(), static_cast<int32_t>(u16.size()), &n, s.data(),
                  static_cast<int32_t>(s.size()), &e);
    if (U_FAILURE(e)) return false;
    out.resize(static_cast<size_t>(n) + 1);
    int32_t m = 0;
    u_strToUTF32(out.data(), static_cast<int32_t>(out.size()), &m, u16.data(), n, &e);
    out.resize(static_cast<size_t>(m));
    return U_SUCCESS(e);
}

std::string icu_hz(UConverter *c, const std::vector<UChar32> &text) {
    std::vector<UChar> u16(2 * text.size() + 1);
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF32(u16.data(), static_cast<int32_t>(u16.size()), &n, text.data(),
                   static_cast<int32_t>(text.size()), &e);
    std::string out(4 * static_cast<size_t>(n) + 16, '\0');
    ucnv_resetFromUnicode(c);
    int32_t k = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), u16.data(), n, &e);
    EXPECT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    out.resize(static_cast<size_t>(k));
    return out;
}

std::u32string icu_read(UConverter *c, const std::string &hz) {
    std::vector<UChar> u16(hz.size() + 1);
    UErrorCode e = U_ZERO_ERROR;
    ucnv_resetToUnicode(c);
    int32_t n = ucnv_toUChars(c, u16.data(), static_cast<int32_t>(u16.size()), hz.data(),
                              static_cast<int32_t>(hz.size()), &e);
    std::vector<UChar32> u32(static_cast<size_t>(n) + 1);
    int32_t m = 0;
    u_strToUTF32(u32.data(), static_cast<int32_t>(u32.size()), &m, u16.data(), n, &e);
    EXPECT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    return std::u32string(u32.begin(), u32.begin() + m);
}

// The value the GB2312 table decodes to where the writer also takes an older one.
UChar32 table_value(UChar32 ch) { return ch == 0x30FB ? 0x00B7 : ch == 0x2015 ? 0x2014 : ch; }

// ICU's bytes in our conventions (differences 1 to 3 of the header).
std::string our_conventions(const std::string &icu) {
    std::string out;
    size_t i = 0;
    if (icu.compare(0, 2, "~}") == 0) i = 2;
    bool icu_gb = false, our_gb = false;
    while (i < icu.size()) {
        if (icu[i] == '~' && i + 1 < icu.size()) {
            const char c = icu[i + 1];
            i += 2;
            if (c == '{') icu_gb = true;
            else if (c == '}') icu_gb = false;
            if (c != '~') continue;
            if (our_gb) out += "~}";
            our_gb = false;
            out += "~~";
            continue;
        }
        if (icu_gb) {
            if (!our_gb) out += "~{";
            our_gb = true;
            out += icu.substr(i, 2);
            i += 2;
        } else {
            if (our_gb) out += "~}";
            our_gb = false;
            out += icu[i++];
        }
    }
    if (our_gb) out += "~}";
    return out;
}

TEST(HzVsIcu, MachineTextsMatchIcuUpToItsConventions) {
    const std::vector<std::string> texts = machine_texts();
    UErrorCode e = U_ZERO_ERROR;
    UConverter *c = ucnv_open("HZ", &e);
    ASSERT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    ucnv_setSubstChars(c, "?", 1, &e);
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    generic_iconv_state *cd = m.open();
    ASSERT_NE(cd, ICV_INVALID_HANDLE);

    size_t compared = 0, non_ascii = 0, mismatches = 0;
    for (const std::string &t : texts) {
        std::vector<UChar32> u;
        if (!utf32_of(t, u)) continue;
        bytes in;
        for (UChar32 ch : u) {
            for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<unsigned char>(ch >> s));
            non_ascii += ch >= 0x80;
        }
        call_result r = convert_once(m, cd, in, 32 * in.size() + 16);
        ASSERT_EQ(r.err, 0);
        call_result f = flush_once(m, cd, 8);
        ASSERT_EQ(f.ret, 0u);
        const std::string ours = as_text(r.out) + as_text(f.out);
        std::vector<UChar32> same_codes = u;
        for (UChar32 &ch : same_codes) ch = table_value(ch);
        const std::string theirs = our_conventions(icu_hz(c, same_codes));
        ++compared;
        if (ours != theirs && ++mismatches <= 5) {
            size_t at = 0;
            while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
            ADD_FAILURE() << "text " << compared << " differs at byte " << at << ": ours "
                          << ours.substr(at, 16) << ", ICU " << theirs.substr(at, 16);
        }
        // ICU reads our HZ as the text, with "?" for what GB2312 lacks.
        std::u32string back = icu_read(c, ours);
        std::u32string want;
        for (UChar32 ch : u) {
            uint32_t v = static_cast<uint32_t>(ch), inc = 0;
            want.push_back(hzgb2312_desc.ucs4_to_inc(&inc, &v, 4) > 0 ? table_value(ch) : U'?');
        }
        if (back != want && ++mismatches <= 5) {
            size_t at = 0;
            while (at < back.size() && at < want.size() && back[at] == want[at]) ++at;
            ADD_FAILURE() << "ICU reads text " << compared << " differently at character " << at
                          << ": U+" << std::hex << (at < back.size() ? uint32_t(back[at]) : 0)
                          << ", expected U+" << (at < want.size() ? uint32_t(want[at]) : 0)
                          << std::dec << " (" << back.size() << " vs " << want.size() << ")";
        }
    }
    ucnv_close(c);
    m.close(cd);
    EXPECT_EQ(mismatches, 0u);
    // The comparison means something only over real Chinese text.
    EXPECT_GE(non_ascii, 10000u) << compared << " texts";
    std::printf("compared %zu texts, %zu non-ASCII characters\n", compared, non_ascii);
}

}  // namespace
