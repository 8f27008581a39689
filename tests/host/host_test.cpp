// The host library's own parts: what it says about refused UTF-8, name
// checks and module lookup, plans of one module or a chain of two, and the
// stream driver on top of the built modules.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "icv_host.h"
#include "module_loader.h"

namespace {

using icvhost::step_result;
using icvtest::bytes;

// Takes ints so that tables can list bytes as plain hex such as 0xFF without casts. Each value is
// cut to its low eight bits, and a zero byte is kept like any other.
bytes b(std::initializer_list<int> v) {
    bytes r;
    for (int x : v) r.push_back(static_cast<unsigned char>(x));
    return r;
}

// Takes raw 32-bit values rather than a character string, because the tests need input that is no
// valid character, such as 0xD800 or 0x80000000. The values are encoded one at a time, high byte
// first, so value number n starts at byte 4n of the result.
bytes ucs4_of(const std::vector<uint32_t> &v) {
    bytes r;
    for (uint32_t x : v) {
        bytes one = icvtest::ucs4be({x});
        r.insert(r.end(), one.begin(), one.end());
    }
    return r;
}

// ---- explaining refused UTF-8 ----------------------------------------------

TEST(Utf8Diagnosis, NamesWhatAStrictReaderNeedsToRefuse) {
    // The ranges in the messages follow from the bits the quoted bytes fix, with six free bits for
    // each missing continuation byte. E0 9F fixes 0x1F << 6 = 0x7C0, so it can begin
    // U+07C0..U+07FF, which two bytes already cover. F4 90 fixes 0x100000 + 0x10000, which gives
    // U+110000..U+110FFF.
    const struct {
        bytes in;
        const char *why;  // nullptr: nothing to explain from these bytes
    } cases[] = {
        {b({0x80}), "UTF-8 byte 80 is a continuation byte without a lead byte"},
        {b({0xBF, 0x41}), "UTF-8 byte BF is a continuation byte without a lead byte"},
        {b({0xC0, 0xAF}), "byte C0 never occurs in UTF-8: it begins only overlong forms of U+0000..U+003F"},
        {b({0xC1}), "byte C1 never occurs in UTF-8: it begins only overlong forms of U+0040..U+007F"},
        {b({0xF5, 0x80, 0x80, 0x80}),
         "byte F5 never occurs in UTF-8: it begins only values beyond U+10FFFF, U+140000..U+17FFFF"},
        {b({0xF7}), "byte F7 never occurs in UTF-8: it begins only values beyond U+10FFFF, U+1C0000..U+1FFFFF"},
        {b({0xF8}), "byte F8 never occurs in UTF-8"},
        {b({0xFF}), "byte FF never occurs in UTF-8"},
        {b({0xE0, 0x80, 0x80}), "UTF-8 sequence E0 80 begins an overlong form of U+0000..U+003F"},
        {b({0xE0, 0x9F}), "UTF-8 sequence E0 9F begins an overlong form of U+07C0..U+07FF"},
        {b({0xF0, 0x8F, 0xBF, 0xBF}), "UTF-8 sequence F0 8F begins an overlong form of U+F000..U+FFFF"},
        {b({0xED, 0xA0, 0x80}), "UTF-8 sequence ED A0 begins a surrogate U+D800..U+D83F"},
        {b({0xED, 0xBF}), "UTF-8 sequence ED BF begins a surrogate U+DFC0..U+DFFF"},
        {b({0xF4, 0x90, 0x80, 0x80}), "UTF-8 sequence F4 90 begins a value beyond U+10FFFF, U+110000..U+110FFF"},
        {b({0xE4, 0xB8, 0x41}), "UTF-8 sequence E4 B8 is cut short by byte 41"},
        {b({0xE4, 0xE4, 0xB8, 0xAD}), "UTF-8 sequence E4 is cut short by byte E4"},
        {b({0xF0, 0x90, 0x80, 0xC2}), "UTF-8 sequence F0 90 80 is cut short by byte C2"},
        {b({0xC2, 0x7F}), "UTF-8 sequence C2 is cut short by byte 7F"},
        // Well formed: the value is what a module refused.
        {b({0xE0, 0xA0, 0x80}), nullptr},
        {b({0xEF, 0xBF, 0xBF}), nullptr},
        {b({0x41}), nullptr},
        // The bytes that would decide are not here.
        {b({0xE4, 0xB8}), nullptr},
        {b({0xF4}), nullptr},
    };
    for (const auto &c : cases) {
        // The input starts right at the refused sequence, so no offset is passed. An empty
        // optional means that these bytes alone don't explain a refusal.
        const std::optional<std::string> why = icvhost::describe_utf8_illegal(c.in.data(), c.in.size());
        // The two outcomes need separate checks. value_or turns a missing explanation into a
        // readable mismatch instead of a read of an empty optional, and *why in the other branch
        // is evaluated only when the check has failed, so when there is a text to print.
        if (c.why)
            EXPECT_EQ(why.value_or("(nothing)"), c.why) << testing::PrintToString(c.in);
        else
            EXPECT_FALSE(why) << *why;
    }
}

// ---- names and lookup ---------------------------------------------------------

TEST(ModuleNames, RefuseWhatCouldLeaveTheDirectory) {
    // A single dot, a colon, an underscore and a hyphen are all legal inside a name; the last
    // entry uses three of them together.
    for (const char *ok : {"UTF-8", "UCS-4BE", "hz-gb2312", "ISO_8859-1:1987"})
        EXPECT_TRUE(icvhost::valid_encoding_name(ok)) << ok;
    // A slash or two dots in a row could lead the lookup to another directory. A percent sign
    // separates the two encodings in a module's file name, so a name holding one would make that
    // file name ambiguous.
    for (const char *bad : {"", "..", "a/b", "../UCS-4BE", "a..b", "A%B", "with space", "tab\t"})
        EXPECT_FALSE(icvhost::valid_encoding_name(bad)) << bad;
    // Empty entries between or after colons are dropped rather than read as the current directory,
    // so "a::b:" gives two directories and not four.
    EXPECT_EQ(icvhost::split_dir_list("a::b:"), (std::vector<std::string>{"a", "b"}));
}

TEST(ModuleNames, AliasesAndCaseNameOneEncoding) {
    // Aliases are compared as whole names: "HZGB231" is a prefix of the alias "hzgb2312" and still
    // names nothing known. Names outside the alias table, such as EBCDIC-US, are equal when they
    // differ in case alone.
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"HZ", "HZ-GB2312", true},   {"hz-gb-2312", "HZ-GB2312", true}, {"Hz", "hz-gb-2312", true},
        {"UTF8", "utf-8", true},     {"UCS4", "UCS-4BE", true},         {"ucs-4", "ucs-4be", true},
        {"HZ", "UTF-8", false},      {"UCS-4LE", "UCS-4BE", false},     {"HZGB", "HZ", true},
        // The names CPython takes for HZ, "_" as "-".
        {"hz_gb_2312", "HZ", true}, {"hzgb2312", "HZ", true}, {"hz-gb", "HZ", true}, {"HZ_GB", "hzgb", true},
        {"HZGB231", "HZ", false},
        {"ebcdic-us", "EBCDIC-US", true}, {"EBCDIC-US", "EBCDIC", false},
    };
    for (const auto &c : cases) EXPECT_EQ(icvhost::same_encoding(c.a, c.b), c.same) << c.a << " " << c.b;
    // A known alias gives the one standard spelling, whatever case it was typed in. An unknown
    // name comes back exactly as typed, as "ebcdic-us" shows below, so comparing two canonical
    // names as strings is not enough to tell whether they are the same encoding; same_encoding
    // also ignores case.
    EXPECT_EQ(icvhost::canonical_encoding("hz-GB-2312"), "HZ-GB2312");
    EXPECT_EQ(icvhost::canonical_encoding("utf8"), "UTF-8");
    EXPECT_EQ(icvhost::canonical_encoding("ebcdic-us"), "ebcdic-us");
}

TEST(ModuleNames, SuffixesAsIconvReadsThem) {
    // The name ends at the first "//". After it, "//", "/" and "," all separate words, the words
    // are read without regard to case or order, and empty words between separators are skipped.
    // The encoding keeps the case it was typed in: "hz//ignore" gives "hz".
    const struct {
        const char *typed, *encoding;
        bool translit, ignore;
    } cases[] = {
        {"HZ-GB2312", "HZ-GB2312", false, false},      {"HZ-GB2312//", "HZ-GB2312", false, false},
        {"HZ//TRANSLIT", "HZ", true, false},            {"hz//ignore", "hz", false, true},
        {"HZ//TRANSLIT//IGNORE", "HZ", true, true},     {"HZ//IGNORE,Translit", "HZ", true, true},
        {"HZ//TRANSLIT/IGNORE", "HZ", true, true},      {"UTF-8//,", "UTF-8", false, false},
    };
    for (const auto &c : cases) {
        std::string error;
        auto t = icvhost::parse_typed_name(c.typed, error);
        // Has to be fatal, because the lines below dereference t.
        ASSERT_TRUE(t) << c.typed << ": " << error;
        EXPECT_EQ(t->encoding, c.encoding) << c.typed;
        EXPECT_EQ(t->translit, c.translit) << c.typed;
        EXPECT_EQ(t->ignore, c.ignore) << c.typed;
    }
    // A misspelt suffix fails the whole name instead of being ignored, and the error quotes the
    // word, so that a user sees which one was not understood.
    std::string error;
    EXPECT_FALSE(icvhost::parse_typed_name("HZ//TRANSLT", error));
    EXPECT_NE(error.find("\"TRANSLT\""), std::string::npos) << error;
}

// Gives each test its own directory tree of files that have module-like names but hold a single
// "x". Lookup and listing must therefore decide by directory entries alone, without opening a
// file.
class ModuleLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/icv_host_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/one");
        std::filesystem::create_directories(root_ + "/two");
        std::filesystem::create_directories(root_ + "/three");
        std::filesystem::create_directories(root_ + "/one/A%DIR.so");  // not a file
        // Some of these names must match and some must be passed over: "x%y.so.1" does not end in
        // .so, "noseparator.so" has no percent sign and "a%b%c.so" has two. The pair UCS-4BE to
        // HZ-GB2312 is there under three spellings in "one" and "two", which sets directory order
        // against exactness of name.
        for (const char *f : {"one/Ucs-4be%hz-GB2312.so", "one/x%y.so.1", "one/noseparator.so", "two/UCS-4BE%HZ-GB2312.so",
                              "two/HZ-GB2312%UCS-4BE.so", "two/a%b%c.so", "two/UCS4%HZ.so",
                              "three/utf8%hz.so"})
            std::ofstream(root_ + "/" + f) << "x";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(ModuleLookup, MatchesNamesWithoutCaseInDirectoryOrder) {
    // The order matters: both directories can serve UCS-4BE to HZ-GB2312, and the first one has to
    // win.
    const std::vector<std::string> dirs = {root_ + "/one", root_ + "/two"};
    // "two" holds this pair spelt exactly as asked, yet the file in "one" is found, since
    // directory order comes before exact spelling. The path returned keeps the spelling on disk.
    auto m = icvhost::find_module(dirs, "UCS-4BE", "HZ-GB2312");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/one/Ucs-4be%hz-GB2312.so");
    // A pair has a direction. "one" holds no file for HZ-GB2312 to UCS-4BE, so the search goes on
    // to "two".
    m = icvhost::find_module(dirs, "hz-gb2312", "ucs-4be");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/two/HZ-GB2312%UCS-4BE.so");
    // Without regard to case this would match "A%DIR.so", which is a directory, so entries that
    // are not files must be skipped.
    EXPECT_FALSE(icvhost::find_module(dirs, "a", "dir"));
    EXPECT_FALSE(icvhost::find_module(dirs, "x", "y"));
    // Joined to "one", this name would reach a real file in "two", so the refusal has to come from
    // the check of the name and not from a file that is missing.
    EXPECT_FALSE(icvhost::find_module(dirs, "../two/UCS-4BE", "HZ-GB2312"));
    // Any name of the encodings finds the module, whatever names its file uses.
    m = icvhost::find_module(dirs, "UCS-4", "hz");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/one/Ucs-4be%hz-GB2312.so");
    // Neither name matches the file's text: UTF-8 is spelt "utf8" there and HZ-GB-2312 is spelt
    // "hz". Both sides have to be resolved through the aliases.
    m = icvhost::find_module({root_ + "/three"}, "UTF-8", "HZ-GB-2312");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/three/utf8%hz.so");
    // In one directory the file named as asked wins over another name for it.
    m = icvhost::find_module({root_ + "/two"}, "UCS4", "HZ");
    // "two" also holds UCS-4BE%HZ-GB2312.so, which names the same pair, so both files are
    // candidates here.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/two/UCS4%HZ.so");
}

TEST_F(ModuleLookup, ListsEachPairOnce) {
    // Three files name the pair UCS-4BE to HZ-GB2312, two of them in "two". One entry is left, for
    // the file in the first directory, which is also the file find_module returns for that pair.
    auto list = icvhost::list_modules({root_ + "/one", root_ + "/two"});
    std::vector<std::string> seen;
    for (const auto &m : list) seen.push_back(m.from + " -> " + m.to + " @" + m.path.substr(root_.size()));
    // The entry from "two" comes first although "one" was given first: the list is ordered by
    // encoding names, not by directory. The names shown are taken from the file names, with their
    // case kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"HZ-GB2312 -> UCS-4BE @/two/HZ-GB2312%UCS-4BE.so",
                                              "Ucs-4be -> hz-GB2312 @/one/Ucs-4be%hz-GB2312.so"}));
}

TEST_F(ModuleLookup, ReportsAFileThatIsNoModule) {
    std::string error;
    // The name is right but the content is one letter, so the dynamic loader refuses it. That
    // failure comes back as a null pointer and a text, not as an exception.
    EXPECT_EQ(icvhost::module::load(root_ + "/two/UCS-4BE%HZ-GB2312.so", error), nullptr);
    EXPECT_NE(error.find("cannot load module"), std::string::npos) << error;
    // A real shared object without the entry points: the C math library.
    Dl_info info{};
    // dladdr finds the file that holds cos, so the test needs no fixed library path, which differs
    // between systems.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&cos), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_EQ(icvhost::module::load(info.dli_fname, error), nullptr);
    // This file loads, so the refusal comes from the missing symbol. The text differs from the one
    // above, which lets a user tell a broken file from a library of another kind.
    EXPECT_EQ(error, std::string(info.dli_fname) + " is not a conversion module (no _icv_open)");
}

// ---- the driver ---------------------------------------------------------------

// Runs bytes through a plan from the modules in `dirs` with the given read size.
struct driven {
    icvhost::stream_outcome outcome;
    // Everything the converter handed to its sink, in order, including what came before a stop.
    std::string out;
    icvhost::loss_counts losses;
};

// Builds the plan, feeds the input through a pipe so that the converter reads from a real
// descriptor, and collects output, outcome and counts. A plan that cannot be made is reported as a
// test failure and gives an empty result.
driven drive_in(const std::vector<std::string> &dirs, const char *from, const char *to, uint32_t flags,
                const std::string &in, size_t read_size) {
    std::string error;
    auto p = icvhost::make_plan(dirs, from, to, flags, error);
    // The fatal ASSERT macros work only in functions that return void, so this one records the
    // failure and the test of p below does the early return.
    EXPECT_TRUE(p) << error;
    driven d;
    if (!p) return d;
    // The plan is moved in, so p must not be used after this. The sink appends to d by reference
    // and runs while convert_fd does, so d has to outlive the conversion.
    icvhost::stream_converter conv(std::move(*p), read_size, [&](const unsigned char *q, size_t n) {
        d.out.append(reinterpret_cast<const char *>(q), n);
        return true;
    });
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Small enough for the pipe buffer, so one thread can write then read.
    EXPECT_LT(in.size(), 60000u);
    EXPECT_EQ(write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    // Must come before the conversion: a reader sees the end of a pipe only once its write end is
    // closed, and convert_fd would otherwise wait for more input for ever.
    close(fds[1]);
    d.outcome = conv.convert_fd(fds[0]);
    close(fds[0]);
    // Read after convert_fd has returned, so that the counts cover the whole input.
    d.losses = conv.losses();
    return d;
}

// Uses the directory of built modules, which has direct modules for the pairs tested; the tests of
// chains pass their own directory to drive_in.
driven drive(const char *from, const char *to, uint32_t flags, const std::string &in, size_t read_size) {
    return drive_in({ICV_TEST_MODULE_DIR}, from, to, flags, in, read_size);
}

std::string text(const bytes &v) { return icvtest::as_text(v); }

TEST(StreamConverter, ErrorOffsetsDoNotDependOnTheReadSize) {
    // Every case stops at a known offset of the original input.
    const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two GB2312 characters
    // Offsets count input bytes from zero and point at the start of the sequence that stopped the
    // run. In the first case "ab" takes 2 bytes, the two characters 6 and "c" 1, so C0 is at 9.
    // The expected output also shows that an open "~{" is closed with "~}" before the stop, so
    // what was written is complete HZ text.
    struct {
        const char *from, *to;
        std::string in;
        icvhost::stream_status st;
        uint64_t offset;
        std::string out;
    } cases[] = {
        {"UTF-8", "HZ-GB2312", "ab" + zh + "c\xC0\xAF", icvhost::stream_status::illegal, 9, "ab~{VPND~}c"},
        {"UTF-8", "HZ-GB2312", "ab" + zh + "\xEF\xBF\xBE" "c", icvhost::stream_status::illegal, 8, "ab~{VPND~}"},
        {"UTF-8", "HZ-GB2312", zh + zh + "\xE4\xB8", icvhost::stream_status::incomplete, 12, "~{VPNDVPND~}"},
        {"HZ-GB2312", "UTF-8", "a~{VPND\x80~}", icvhost::stream_status::illegal, 7, "a" + zh},
        {"HZ-GB2312", "UCS-4BE", "ab~{VP~", icvhost::stream_status::incomplete, 6, text(icvtest::ucs4be(U"ab\u4E2D"))},
        {"UCS-4BE", "HZ-GB2312", text(ucs4_of({0x4E2D, 0x41, 0xD800})), icvhost::stream_status::illegal, 8,
         "~{VP~}A"},
    };
    for (const auto &c : cases) {
        // Reads of 1 and 2 bytes cut every three-byte character, and 3 and 5 move the cuts
        // elsewhere, so unfinished bytes must be carried into the next read and still be counted
        // once. At 4096 the whole input arrives at once, for comparison.
        for (size_t rs : {1, 2, 3, 5, 4096}) {
            driven d = drive(c.from, c.to, 0, c.in, rs);
            EXPECT_EQ(d.outcome.status, c.st) << c.from << " " << rs;
            EXPECT_EQ(d.outcome.offset, c.offset) << c.from << " " << rs << " " << d.outcome.detail;
            EXPECT_TRUE(d.outcome.offset_exact);
            EXPECT_EQ(d.out, c.out) << c.from << " " << rs;
        }
    }
}

TEST(StreamConverter, Utf8InputStopsWhereTheStrictReaderDoes) {
    struct {
        const char *what;
        bytes in;
        icvhost::stream_status st;
        // Held as numbers and encoded by ucs4_of for the comparison, so that a case reads as code
        // points and not as UCS-4BE bytes.
        std::vector<uint32_t> chars;  // what comes out before the stop
        uint64_t offset;              // of the stop
        const char *why;              // part of the explanation
    } cases[] = {
        {"ASCII and the one-byte limit", b({0x41, 0x7F}), icvhost::stream_status::ok, {0x41, 0x7F}, 0, ""},
        {"two-byte limits", b({0xC2, 0x80, 0xDF, 0xBF}), icvhost::stream_status::ok, {0x80, 0x7FF}, 0, ""},
        {"smallest three-byte", b({0xE0, 0xA0, 0x80}), icvhost::stream_status::ok, {0x800}, 0, ""},
        {"around the surrogates", b({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), icvhost::stream_status::ok,
         {0xD7FF, 0xE000}, 0, ""},
        {"four-byte limits", b({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}), icvhost::stream_status::ok,
         {0x10000, 0x10FFFF}, 0, ""},
        {"overlong NUL", b({0x41, 0xC0, 0x80}), icvhost::stream_status::illegal, {0x41}, 1, "overlong forms"},
        {"overlong three-byte", b({0xE0, 0x9F, 0xBF}), icvhost::stream_status::illegal, {}, 0, "overlong form"},
        {"overlong four-byte", b({0xF0, 0x8F, 0xBF, 0xBF}), icvhost::stream_status::illegal, {}, 0, "overlong form"},
        {"low surrogate", b({0x61, 0xED, 0xBF, 0xBF}), icvhost::stream_status::illegal, {0x61}, 1, "surrogate"},
        {"U+110000", b({0xF4, 0x90, 0x80, 0x80}), icvhost::stream_status::illegal, {}, 0, "beyond U+10FFFF"},
        {"lead F5", b({0x62, 0xF5, 0x80, 0x80, 0x80}), icvhost::stream_status::illegal, {0x62}, 1, "byte F5"},
        {"lead F6", b({0xF6, 0x80, 0x80, 0x80}), icvhost::stream_status::illegal, {}, 0, "byte F6"},
        {"lead F7", b({0xF7, 0xBF, 0xBF, 0xBF}), icvhost::stream_status::illegal, {}, 0, "byte F7"},
        {"stray continuation", b({0x41, 0x80, 0x41}), icvhost::stream_status::illegal, {0x41}, 1, "continuation"},
        {"cut short by ASCII", b({0xE4, 0xB8, 0x41}), icvhost::stream_status::illegal, {}, 0, "cut short"},
        {"U+FFFE", b({0x41, 0xEF, 0xBF, 0xBE}), icvhost::stream_status::illegal, {0x41}, 1,
         "UTF-8 sequence EF BF BE: the value U+FFFE is rejected by the module UTF-8%UCS-4BE"},
        {"input ends inside", b({0x41, 0xE4, 0xB8}), icvhost::stream_status::incomplete, {0x41}, 1, ""},
        {"input ends after a lead", b({0xF0}), icvhost::stream_status::incomplete, {}, 0, ""},
    };
    for (const auto &c : cases) {
        // A read size of 1 makes each sequence arrive in pieces, so a wrong second byte is met in
        // a later read than its lead. The stop must still be at the lead, as with one read.
        for (size_t rs : {1, 4096}) {
            driven d = drive("UTF-8", "UCS-4BE", 0, text(c.in), rs);
            EXPECT_EQ(d.outcome.status, c.st) << c.what;
            EXPECT_EQ(d.out, text(ucs4_of(c.chars))) << c.what;
            // The offset is that of a stop, so it has no meaning for a run that went through; the
            // 0 in those rows is not checked.
            if (c.st == icvhost::stream_status::ok) continue;
            EXPECT_EQ(d.outcome.offset, c.offset) << c.what;
            EXPECT_NE(d.outcome.detail.find(c.why), std::string::npos) << c.what << ": " << d.outcome.detail;
        }
    }
}

TEST(StreamConverter, PoliciesTakeEachMaximalSubpart) {
    // Each illegal sequence reaches only as far as a valid one could: C0, F5
    // and a byte E0 cannot be followed by stand alone, and a cut-short
    // sequence ends before the byte that cuts it.
    const struct {
        bytes in;
        uint32_t flags;
        std::u32string out;
    } cases[] = {
        {b({0x61, 0xE0, 0x80, 0x80, 0x62, 0xFF}), CB_ILLEGAL_DISCARD, U"ab"},
        {b({0x61, 0xE0, 0x80, 0x80, 0x62, 0xFF}), CB_ILLEGAL_REPLACE_CHAR, U"a???b?"},
        {b({0x61, 0xE0, 0x80, 0x80, 0x62, 0xFF}), CB_ILLEGAL_REPLACE_HEX, U"aIL--E0IL--80IL--80bIL--FF"},
        // Discard is decided first.
        {b({0x61, 0xE0, 0x80, 0x80, 0x62, 0xFF}), CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_HEX, U"ab"},
        {b({0x61, 0xC0, 0xAF, 0x62}), CB_ILLEGAL_REPLACE_CHAR, U"a??b"},
        {b({0xE4, 0xB8, 0x41}), CB_ILLEGAL_REPLACE_CHAR, U"?A"},
        {b({0xE4, 0xB8, 0x41}), CB_ILLEGAL_REPLACE_HEX, U"IL--E4IL--B8A"},
        {b({0xF5, 0x80, 0x80, 0x80}), CB_ILLEGAL_REPLACE_CHAR, U"????"},
        {b({0xF6, 0x80, 0x41}), CB_ILLEGAL_REPLACE_HEX, U"IL--F6IL--80A"},
        {b({0xF7, 0xBF, 0xBF, 0xBF, 0x41}), CB_ILLEGAL_DISCARD, U"A"},
        {b({0xED, 0xA0, 0x80, 0xE0, 0xA0, 0x80}), CB_ILLEGAL_REPLACE_CHAR, U"???\u0800"},
        {b({0xF0, 0x9F, 0x98, 0x41, 0xF0, 0x9F, 0x98, 0x80}), CB_ILLEGAL_REPLACE_CHAR, U"?A\U0001F600"},
        {b({0xEF, 0xBF, 0xBF, 0x41}), CB_ILLEGAL_REPLACE_HEX, U"IL--EFIL--BFIL--BFA"},
    };
    for (const auto &c : cases) {
        for (size_t rs : {1, 4096}) {
            driven d = drive("UTF-8", "UCS-4BE", c.flags, text(c.in), rs);
            EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok) << d.outcome.detail;
            EXPECT_EQ(d.out, text(icvtest::ucs4be(c.out))) << testing::PrintToString(c.in) << " " << c.flags;
            // The number of sequences handled is not fixed here; the test asks only that the loss
            // is reported at all.
            EXPECT_GE(d.losses.illegal_handled, 1u);
            // A "?" written for an illegal sequence must not be counted as a character the target
            // lacks: the two kinds of loss are kept apart.
            EXPECT_EQ(d.losses.non_identical, 0u);
        }
    }
}

TEST(StreamConverter, Ucs4ToUtf8AsTheModuleReadsIt) {
    // Two kinds of bad value are told apart. Surrogates, U+FFFF and values with the top bit set
    // are illegal input and stop the run. Values from 0x110000 to 0x7FFFFFFF are legal UCS-4
    // without a UTF-8 form, so they are replaced and counted as non-identical.
    struct {
        const char *what;
        std::vector<uint32_t> in;
        uint32_t flags;
        icvhost::stream_status st;
        std::string out;
        // Counts such characters even when they are discarded: 0x110000 with CB_NON_ID_DISCARD
        // writes nothing and still counts 1. A dropped U+FEFF and a replaced illegal value count
        // 0.
        uint64_t non_identical;
    } cases[] = {
        {"all lengths", {0x41, 0xE9, 0x4E2D, 0x1F600}, 0, icvhost::stream_status::ok,
         "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 0},
        {"a mark is dropped anywhere", {0xFEFF, 0x41, 0xFEFF}, 0, icvhost::stream_status::ok, "A", 0},
        {"surrogate", {0x41, 0xD800}, 0, icvhost::stream_status::illegal, "A", 0},
        {"U+FFFF", {0xFFFF}, 0, icvhost::stream_status::illegal, "", 0},
        {"beyond 31 bits", {0x80000000u}, 0, icvhost::stream_status::illegal, "", 0},
        {"beyond Unicode is written as ?", {0x110000, 0x41, 0x7FFFFFFF}, 0, icvhost::stream_status::ok, "?A?", 2},
        {"... or dropped", {0x110000}, CB_NON_ID_DISCARD, icvhost::stream_status::ok, "", 1},
        {"... or spelt", {0x7FFFFFFF}, CB_NON_ID_REPLACE_HEX, icvhost::stream_status::ok, "NI--7FNI--FFNI--FFNI--FF",
         1},
        {"illegal replaced", {0xDFFF}, CB_ILLEGAL_REPLACE_CHAR, icvhost::stream_status::ok, "?", 0},
    };
    for (const auto &c : cases) {
        driven d = drive("UCS-4BE", "UTF-8", c.flags, text(ucs4_of(c.in)), 4096);
        EXPECT_EQ(d.outcome.status, c.st) << c.what;
        EXPECT_EQ(d.out, c.out) << c.what;
        EXPECT_EQ(d.losses.non_identical, c.non_identical) << c.what;
    }
    // Six bytes are one whole character and half of another. The whole one is written, and the
    // offset, 4, is where the unfinished one starts, not where the input ends.
    driven d = drive("UCS-4BE", "UTF-8", 0, text(b({0, 0, 0, 0x41, 0, 0})), 4096);
    EXPECT_EQ(d.outcome.status, icvhost::stream_status::incomplete);
    EXPECT_EQ(d.outcome.offset, 4u);
    EXPECT_EQ(d.out, "A");
}

TEST(StreamConverter, CountsCharactersNotBytesAcrossFullOutputs) {
    // Enough text that calls end with a full buffer; characters GB2312 lacks,
    // of three and four UTF-8 bytes, sit far from the start.
    std::string in(30000, 'a');
    in += "\xE2\x82\xAC";  // U+20AC
    in += std::string(3000, 'b');
    in += "\xF0\x9F\x98\x80\xE2\x82\xAC";  // U+1F600 U+20AC
    // The same text must give the same counts whether many small reads or a single large one bring
    // it in; 40000 is more than the 33010 bytes of input.
    for (size_t rs : {7, 1000, 40000}) {
        driven d = drive("UTF-8", "HZ-GB2312", 0, in, rs);
        EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok);
        // Three characters are lost, in ten bytes of UTF-8: 3 for the first U+20AC, 4 for U+1F600
        // and 3 for the last U+20AC. Counting bytes would give 10.
        EXPECT_EQ(d.losses.non_identical, 3u) << rs;
        EXPECT_EQ(d.out, std::string(30000, 'a') + "?" + std::string(3000, 'b') + "??");
    }
    // Dense: calls that end inside a character near a full output.
    std::string dense;
    // A line is 11 bytes, 3 + 3 + 1 + 3 + 1, and has one character that GB2312 lacks, so 3000
    // lines must count 3000. The total of 33000 bytes stays below the limit that drive_in sets for
    // its pipe.
    for (int i = 0; i < 3000; ++i) dense += "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC\n";
    // 7 and 11 share no factor, so reads of 7 bytes end at every position of a line in turn,
    // inside each of its characters too. A character seen again after such a cut must not be
    // counted twice.
    for (size_t rs : {1, 7, 1000, 4096, 40000}) {
        driven d = drive("UTF-8", "HZ-GB2312", 0, dense, rs);
        EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok);
        EXPECT_EQ(d.losses.non_identical, 3000u) << rs;
    }
    // Counted also in the call that meets the first illegal sequence.
    driven d = drive("UTF-8", "HZ-GB2312", CB_ILLEGAL_DISCARD, "\xE2\x82\xAC\xFF\xE2\x82\xAC", 4096);
    EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok);
    EXPECT_EQ(d.out, "??");
    // The first U+20AC stands before the illegal byte and the second after it. Both have to be
    // counted, although handling FF interrupts the call between them.
    EXPECT_EQ(d.losses.non_identical, 2u);
    EXPECT_GE(d.losses.illegal_handled, 1u);
    // The literal is split because a hex escape takes as many hex digits as follow, and "b" is
    // one: joined, it would read as \x80b.
    d = drive("HZ-GB2312", "UTF-8", CB_ILLEGAL_DISCARD, "a\x80" "b", 4096);
    EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok);
    EXPECT_EQ(d.out, "ab");
    EXPECT_GE(d.losses.illegal_handled, 1u);
}

TEST(StreamConverter, PlansRefuseWhatCannotWork) {
    std::string error;
    // UCS-4 is an alias of UCS-4BE, so this asks for an encoding to itself. UCS-4BE is the middle
    // of a chain, and with it at both ends no module is left to run.
    EXPECT_FALSE(icvhost::make_plan({ICV_TEST_MODULE_DIR}, "UCS-4BE", "UCS-4", 0, error));
    EXPECT_NE(error.find("no conversion from UCS-4BE to UCS-4"), std::string::npos) << error;
    // Neither side has a module: not through the C library either.
    EXPECT_FALSE(icvhost::make_plan({ICV_TEST_MODULE_DIR}, "GBK", "BIG5", 0, error));
    // The error has to be about the name, which shows that the check comes before the search for
    // files.
    EXPECT_FALSE(icvhost::make_plan({ICV_TEST_MODULE_DIR}, "../iconv/UCS-4BE", "HZ-GB2312", 0, error));
    EXPECT_NE(error.find("invalid encoding name"), std::string::npos) << error;
    // Restoration into UTF-8 is the HZ-GB2312%UTF-8 module's.
    auto p = icvhost::make_plan({ICV_TEST_MODULE_DIR}, "HZ-GB2312", "UTF-8", CB_NON_ID_RESTORE_HEX, error);
    ASSERT_TRUE(p) << error;
    // The same directory also has modules from HZ-GB2312 to UCS-4BE and from there to UTF-8, so a
    // chain could be built. One step shows that the direct module is preferred.
    EXPECT_EQ(p->steps.size(), 1u);
    EXPECT_NE(p->description.find("/HZ-GB2312%UTF-8.so"), std::string::npos) << p->description;
}

// A directory with only the modules to and from UCS-4BE, so that the other
// pairs go through two of them.
class Chains : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/icv_chain_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Copies the real modules under their own names, since the pair a module converts is read
        // from its file name. Leaving out the direct ones between UTF-8 and HZ-GB2312 is what
        // forces two steps.
        for (const char *m : {"UTF-8%UCS-4BE", "UCS-4BE%UTF-8", "HZ-GB2312%UCS-4BE", "UCS-4BE%HZ-GB2312"})
            std::filesystem::copy_file(icvtest::module_path(m), dir_ + "/" + m + ".so");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(Chains, EachModuleGetsTheBitsForWhatItSees) {
    // Sets all 32 bits, so the last row also covers bits without a named policy: the first module
    // gets 0xFFFFDBFF and the second 0xFFFFFCFD, and a bit outside the two masks reaches both.
    const uint32_t all = 0xFFFFFFFFu;
    const struct {
        // The second module reads what the first wrote, so how to discard or replace illegal input
        // is settled in the first. The bits for characters without an equivalent go to both, since
        // either target may lack one. The restoring bits go to the second alone: the first passes
        // a spelling such as IL--41 on as ordinary text, and the second turns it into the byte of
        // the final encoding.
        uint32_t flags, first, second;
    } cases[] = {
        {0, 0, 0},
        {CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD, CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD, CB_NON_ID_DISCARD},
        {CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX, CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
         CB_NON_ID_REPLACE_HEX},
        {CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX, 0, CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX},
        {CB_ILLEGAL_REPLACE_CHAR | CB_NON_ID_TRANSLITERATE, CB_ILLEGAL_REPLACE_CHAR | CB_NON_ID_TRANSLITERATE,
         CB_NON_ID_TRANSLITERATE},
        {all, all & ~0x2400u, all & ~0x0302u},
    };
    for (const auto &c : cases) {
        std::string error;
        auto p = icvhost::make_plan({dir_}, "UTF-8", "HZ", c.flags, error);
        ASSERT_TRUE(p) << error;
        // Fatal, so that a plan of one step is reported as such and not as a wrong list of flags.
        ASSERT_EQ(p->steps.size(), 2u);
        EXPECT_EQ(p->step_flags, (std::vector<uint32_t>{c.first, c.second})) << c.flags;
        // The target was asked for as "HZ" but is described as HZ-GB2312, so the text uses the
        // standard name. The order of the two modules is checked along with their paths.
        EXPECT_NE(p->description.find("/UTF-8%UCS-4BE.so), then UCS-4BE -> HZ-GB2312 (module " + dir_ +
                                      "/UCS-4BE%HZ-GB2312.so)"),
                  std::string::npos)
            << p->description;
    }
    // Through UCS-4BE between two other encodings, or an encoding and itself.
    std::string error;
    for (auto [from, to] : {std::pair{"UTF-8", "UTF8"}, std::pair{"HZ", "HZ-GB-2312"}}) {
        std::optional<icvhost::plan> p = icvhost::make_plan({dir_}, from, to, 0, error);
        ASSERT_TRUE(p) << error;
        EXPECT_EQ(p->steps.size(), 2u) << from;
    }
    // Refused here for the same reason as with the full set of modules: the middle encoding cannot
    // be converted to itself.
    EXPECT_FALSE(icvhost::make_plan({dir_}, "UCS-4", "UCS-4BE", 0, error));
    auto listed = icvhost::list_conversions({dir_});
    std::vector<std::string> seen;
    // Cuts the text at its first comma, so that for a chain just the first module is compared.
    // Without a comma, find returns npos and substr keeps the whole text.
    for (const auto &c : listed) seen.push_back(c.from + " -> " + c.to + ": " + c.how.substr(0, c.how.find(',')));
    // Three encodings make nine ordered pairs, and UCS-4BE to itself is the one left out. The
    // order is by source and then by target.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "HZ-GB2312 -> HZ-GB2312: module " + dir_ + "/HZ-GB2312%UCS-4BE.so",
                        "HZ-GB2312 -> UCS-4BE: module " + dir_ + "/HZ-GB2312%UCS-4BE.so",
                        "HZ-GB2312 -> UTF-8: module " + dir_ + "/HZ-GB2312%UCS-4BE.so",
                        "UCS-4BE -> HZ-GB2312: module " + dir_ + "/UCS-4BE%HZ-GB2312.so",
                        "UCS-4BE -> UTF-8: module " + dir_ + "/UCS-4BE%UTF-8.so",
                        "UTF-8 -> HZ-GB2312: module " + dir_ + "/UTF-8%UCS-4BE.so",
                        "UTF-8 -> UCS-4BE: module " + dir_ + "/UTF-8%UCS-4BE.so",
                        "UTF-8 -> UTF-8: module " + dir_ + "/UTF-8%UCS-4BE.so",
                    }));
}

TEST_F(Chains, AgreeWithTheDirectModules) {
    // Same output, status, input offset and counts as the one module, except
    // that a hex string for a character the target lacks spells the UCS-4BE
    // bytes the second module read.
    const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";
    const std::string euro = "\xE2\x82\xAC";
    struct {
        const char *from, *to;
        uint32_t flags;
        std::string in;
        // U+20AC shows why the output can differ. The direct module read it as E2 82 AC and would
        // spell those bytes, while the second module of a chain read 00 00 20 AC and spells these
        // four.
        const char *chained_out;  // where the chain differs, else nullptr
    } cases[] = {
        {"UTF-8", "HZ-GB2312", 0, "ab" + zh + euro + "c~", nullptr},
        {"UTF-8", "HZ-GB2312", 0, "ab" + zh + "c\xC0\xAF", nullptr},
        {"UTF-8", "HZ-GB2312", 0, zh + "\xE4\xB8", nullptr},
        {"UTF-8", "HZ-GB2312", CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD, "a\xFF" + euro + zh + "b", nullptr},
        {"UTF-8", "HZ-GB2312", CB_ILLEGAL_REPLACE_CHAR, "a\xC0\xAF" + zh + "\xE4\xB8" "b", nullptr},
        {"UTF-8", "HZ-GB2312", CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX, "a\xFF" + euro,
         "aIL--FFNI--00NI--00NI--20NI--AC"},
        {"UTF-8", "HZ-GB2312", CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX, "xIL--41yNI--42z" + zh, nullptr},
        {"HZ-GB2312", "UTF-8", 0, "a~{VPND~}~~b", nullptr},
        {"HZ-GB2312", "UTF-8", 0, "a~{VPND\x80~}", nullptr},
        {"HZ-GB2312", "UTF-8", 0, "ab~{VP~", nullptr},
        {"HZ-GB2312", "UTF-8", CB_ILLEGAL_REPLACE_HEX, "a\x80~{VP~}", nullptr},
        {"HZ-GB2312", "UTF-8", CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX, "IL--FFa~{VP~}NI--E2NI--82NI--AC",
         nullptr},
    };
    for (const auto &c : cases) {
        // A read of 1 or 3 bytes can leave either module of the chain with part of a character, so
        // both must carry what is unfinished from call to call.
        for (size_t rs : {1, 3, 4096}) {
            driven one = drive(c.from, c.to, c.flags, c.in, rs);
            driven two = drive_in({dir_}, c.from, c.to, c.flags, c.in, rs);
            // Has to stand before the checks, since it adds the case and the read size to the
            // failures reported after it in this scope.
            SCOPED_TRACE(std::string(c.from) + " " + testing::PrintToString(c.in) + " " + std::to_string(rs));
            EXPECT_EQ(two.out, c.chained_out ? c.chained_out : one.out);
            EXPECT_EQ(two.outcome.status, one.outcome.status);
            // The offset must refer to the original input and not to the UCS-4BE between the
            // modules. For "ab", two characters, "c" and then C0 it is 9, while the first module
            // has by then written 5 characters, or 20 bytes.
            EXPECT_EQ(two.outcome.offset, one.outcome.offset);
            EXPECT_EQ(two.outcome.offset_exact, one.outcome.offset_exact);
            EXPECT_EQ(two.outcome.detail, one.outcome.detail);
            EXPECT_EQ(two.losses.non_identical, one.losses.non_identical);
            // Compares whether anything illegal was handled and not how often, so a chain may
            // count differently from the direct module.
            EXPECT_EQ(two.losses.illegal_handled != 0, one.losses.illegal_handled != 0);
        }
    }
}

}  // namespace
