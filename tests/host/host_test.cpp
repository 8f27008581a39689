// The host library's own parts: the strict UTF-8 steps, name checks and
// module lookup, and the stream driver on top of the built modules.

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

struct step_run {
    step_result r;
    bytes out;
    size_t consumed;
};

step_run run_step(icvhost::step &s, const bytes &in, size_t room = 4096) {
    bytes out(room);
    const unsigned char *ip = in.data();
    size_t il = in.size();
    unsigned char *op = out.data();
    size_t ol = room;
    step_result r = s.convert(ip, il, op, ol);
    out.resize(room - ol);
    return {r, out, static_cast<size_t>(ip - in.data())};
}

bytes b(std::initializer_list<int> v) {
    bytes r;
    for (int x : v) r.push_back(static_cast<unsigned char>(x));
    return r;
}

// ---- UTF-8 -> UCS-4BE -------------------------------------------------------

struct decode_case {
    const char *what;
    bytes in;
    step_result r;
    std::vector<uint32_t> chars;  // what comes out before the stop
    size_t consumed;
};

TEST(Utf8Decoder, AcceptsExactlyTheWellFormedSequences) {
    const decode_case cases[] = {
        {"ASCII and the one-byte limit", b({0x41, 0x7F}), step_result::done, {0x41, 0x7F}, 2},
        {"smallest two-byte", b({0xC2, 0x80}), step_result::done, {0x80}, 2},
        {"largest two-byte", b({0xDF, 0xBF}), step_result::done, {0x7FF}, 2},
        {"smallest three-byte", b({0xE0, 0xA0, 0x80}), step_result::done, {0x800}, 3},
        {"last before the surrogates", b({0xED, 0x9F, 0xBF}), step_result::done, {0xD7FF}, 3},
        {"first after the surrogates", b({0xEE, 0x80, 0x80}), step_result::done, {0xE000}, 3},
        {"U+FFFE is well-formed UTF-8", b({0xEF, 0xBF, 0xBE}), step_result::done, {0xFFFE}, 3},
        {"smallest four-byte", b({0xF0, 0x90, 0x80, 0x80}), step_result::done, {0x10000}, 4},
        {"U+10FFFF", b({0xF4, 0x8F, 0xBF, 0xBF}), step_result::done, {0x10FFFF}, 4},
        {"overlong NUL", b({0x41, 0xC0, 0x80}), step_result::illegal, {0x41}, 1},
        {"overlong two-byte C1", b({0xC1, 0xBF}), step_result::illegal, {}, 0},
        {"overlong three-byte", b({0xE0, 0x9F, 0xBF}), step_result::illegal, {}, 0},
        {"overlong four-byte", b({0xF0, 0x8F, 0xBF, 0xBF}), step_result::illegal, {}, 0},
        {"high surrogate", b({0xED, 0xA0, 0x80}), step_result::illegal, {}, 0},
        {"low surrogate", b({0x61, 0xED, 0xBF, 0xBF}), step_result::illegal, {0x61}, 1},
        {"U+110000", b({0xF4, 0x90, 0x80, 0x80}), step_result::illegal, {}, 0},
        {"lead F5", b({0xF5, 0x80, 0x80, 0x80}), step_result::illegal, {}, 0},
        {"bytes that never occur", b({0xFF}), step_result::illegal, {}, 0},
        {"stray continuation", b({0x41, 0x80, 0x41}), step_result::illegal, {0x41}, 1},
        {"cut short by ASCII", b({0xE4, 0xB8, 0x41}), step_result::illegal, {}, 0},
        {"cut short by a new lead", b({0xE4, 0xE4, 0xB8, 0xAD}), step_result::illegal, {}, 0},
        {"input ends inside", b({0x41, 0xE4, 0xB8}), step_result::incomplete, {0x41}, 1},
        {"input ends after a lead", b({0xF0}), step_result::incomplete, {}, 0},
    };
    for (const decode_case &c : cases) {
        auto dec = icvhost::make_utf8_decoder(0);
        step_run r = run_step(*dec, c.in);
        bytes want;
        for (uint32_t v : c.chars) {
            bytes one = icvtest::ucs4be({v});
            want.insert(want.end(), one.begin(), one.end());
        }
        EXPECT_EQ(r.r, c.r) << c.what;
        EXPECT_EQ(r.out, want) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
    }
}

TEST(Utf8Decoder, PoliciesTakeAWholeBadSequence) {
    const bytes in = b({0x61, 0xE0, 0x80, 0x80, 0x62, 0xFF});
    struct {
        uint32_t flags;
        std::u32string out;
    } cases[] = {
        {CB_ILLEGAL_DISCARD, U"ab"},
        {CB_ILLEGAL_REPLACE_CHAR, U"a?b?"},
        {CB_ILLEGAL_REPLACE_HEX, U"aIL--E0IL--80IL--80bIL--FF"},
        // Discard is decided first, as in the engine.
        {CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_HEX, U"ab"},
    };
    for (const auto &c : cases) {
        auto dec = icvhost::make_utf8_decoder(c.flags);
        step_run r = run_step(*dec, in);
        EXPECT_EQ(r.r, step_result::done) << c.flags;
        EXPECT_EQ(r.out, icvtest::ucs4be(c.out)) << c.flags;
        EXPECT_EQ(dec->losses().illegal_handled, 2u) << c.flags;
    }
}

TEST(Utf8Decoder, StopsWholeWhenTheOutputIsFull) {
    auto dec = icvhost::make_utf8_decoder(CB_ILLEGAL_REPLACE_HEX);
    // Room for "a" and half of the hex string of 0xFF.
    step_run r = run_step(*dec, b({0x61, 0xFF}), 4 + 12);
    EXPECT_EQ(r.r, step_result::full);
    EXPECT_EQ(r.out, icvtest::ucs4be({0x61}));
    EXPECT_EQ(r.consumed, 1u);
}

TEST(Utf8Decoder, TracesAnOutputPositionBackToItsInput) {
    auto dec = icvhost::make_utf8_decoder(CB_ILLEGAL_REPLACE_HEX);
    // "a", 2-byte, 3-byte, illegal (24 bytes of output), 4-byte.
    const bytes in = b({0x61, 0xC3, 0xA9, 0xE4, 0xB8, 0xAD, 0xFF, 0xF0, 0x9F, 0x98, 0x80});
    const struct {
        size_t out, in;
    } cases[] = {{0, 0}, {4, 1}, {8, 3}, {12, 6}, {36, 7}, {40, 11}};
    for (const auto &c : cases)
        EXPECT_EQ(dec->input_for_output(in.data(), in.size(), c.out), c.in) << c.out;
}

// ---- UCS-4BE -> UTF-8 -------------------------------------------------------

TEST(Utf8Encoder, WritesUtf8AndReadsUcs4AsTheModulesDo) {
    struct {
        const char *what;
        std::vector<uint32_t> in;
        uint32_t flags;
        step_result r;
        std::string out;
        size_t consumed;
        uint64_t non_identical;
    } cases[] = {
        {"all lengths", {0x41, 0xE9, 0x4E2D, 0x1F600}, 0, step_result::done, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 16, 0},
        {"a mark is dropped anywhere", {0xFEFF, 0x41, 0xFEFF}, 0, step_result::done, "A", 12, 0},
        {"surrogate", {0x41, 0xD800}, 0, step_result::illegal, "A", 4, 0},
        {"U+FFFF", {0xFFFF}, 0, step_result::illegal, "", 0, 0},
        {"beyond 31 bits", {0x80000000u}, 0, step_result::illegal, "", 0, 0},
        {"beyond Unicode is written as ?", {0x110000, 0x41}, 0, step_result::done, "?A", 8, 1},
        {"... or dropped", {0x110000}, CB_NON_ID_DISCARD, step_result::done, "", 4, 1},
        {"... or spelt", {0x7FFFFFFF}, CB_NON_ID_REPLACE_HEX, step_result::done, "NI--7FNI--FFNI--FFNI--FF", 4, 1},
        {"illegal replaced", {0xDFFF}, CB_ILLEGAL_REPLACE_CHAR, step_result::done, "?", 4, 0},
    };
    for (const auto &c : cases) {
        auto enc = icvhost::make_utf8_encoder(c.flags);
        bytes in;
        for (uint32_t v : c.in) {
            bytes one = icvtest::ucs4be({v});
            in.insert(in.end(), one.begin(), one.end());
        }
        step_run r = run_step(*enc, in);
        EXPECT_EQ(r.r, c.r) << c.what;
        EXPECT_EQ(icvtest::as_text(r.out), c.out) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(enc->losses().non_identical, c.non_identical) << c.what;
    }
}

TEST(Utf8Encoder, LeavesAPartialValue) {
    auto enc = icvhost::make_utf8_encoder(0);
    step_run r = run_step(*enc, b({0, 0, 0, 0x41, 0, 0}));
    EXPECT_EQ(r.r, step_result::incomplete);
    EXPECT_EQ(icvtest::as_text(r.out), "A");
    EXPECT_EQ(r.consumed, 4u);
}

// ---- names and lookup ---------------------------------------------------------

TEST(ModuleNames, RefuseWhatCouldLeaveTheDirectory) {
    for (const char *ok : {"UTF-8", "UCS-4BE", "hz-gb2312", "ISO_8859-1:1987"})
        EXPECT_TRUE(icvhost::valid_encoding_name(ok)) << ok;
    for (const char *bad : {"", "..", "a/b", "../UCS-4BE", "a..b", "A%B", "with space", "tab\t"})
        EXPECT_FALSE(icvhost::valid_encoding_name(bad)) << bad;
    EXPECT_EQ(icvhost::split_dir_list("a::b:"), (std::vector<std::string>{"a", "b"}));
}

TEST(ModuleNames, AliasesAndCaseNameOneEncoding) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"HZ", "HZ-GB2312", true},   {"hz-gb-2312", "HZ-GB2312", true}, {"Hz", "hz-gb-2312", true},
        {"UTF8", "utf-8", true},     {"UCS4", "UCS-4BE", true},         {"ucs-4", "ucs-4be", true},
        {"HZ", "UTF-8", false},      {"UCS-4LE", "UCS-4BE", false},     {"HZGB", "HZ", false},
        {"ebcdic-us", "EBCDIC-US", true}, {"EBCDIC-US", "EBCDIC", false},
    };
    for (const auto &c : cases) EXPECT_EQ(icvhost::same_encoding(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(icvhost::canonical_encoding("hz-GB-2312"), "HZ-GB2312");
    EXPECT_EQ(icvhost::canonical_encoding("utf8"), "UTF-8");
    EXPECT_EQ(icvhost::canonical_encoding("ebcdic-us"), "ebcdic-us");
}

TEST(ModuleNames, SuffixesAsIconvReadsThem) {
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
        ASSERT_TRUE(t) << c.typed << ": " << error;
        EXPECT_EQ(t->encoding, c.encoding) << c.typed;
        EXPECT_EQ(t->translit, c.translit) << c.typed;
        EXPECT_EQ(t->ignore, c.ignore) << c.typed;
    }
    std::string error;
    EXPECT_FALSE(icvhost::parse_typed_name("HZ//TRANSLT", error));
    EXPECT_NE(error.find("\"TRANSLT\""), std::string::npos) << error;
}

class ModuleLookup : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/icv_host_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/one");
        std::filesystem::create_directories(root_ + "/two");
        std::filesystem::create_directories(root_ + "/three");
        std::filesystem::create_directories(root_ + "/one/A%DIR.so");  // not a file
        for (const char *f : {"one/Ucs-4be%hz-GB2312.so", "one/x%y.so.1", "one/noseparator.so", "two/UCS-4BE%HZ-GB2312.so",
                              "two/HZ-GB2312%UCS-4BE.so", "two/a%b%c.so", "two/UCS4%HZ.so",
                              "three/utf8%hz.so"})
            std::ofstream(root_ + "/" + f) << "x";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(ModuleLookup, MatchesNamesWithoutCaseInDirectoryOrder) {
    const std::vector<std::string> dirs = {root_ + "/one", root_ + "/two"};
    auto m = icvhost::find_module(dirs, "UCS-4BE", "HZ-GB2312");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/one/Ucs-4be%hz-GB2312.so");
    m = icvhost::find_module(dirs, "hz-gb2312", "ucs-4be");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/two/HZ-GB2312%UCS-4BE.so");
    EXPECT_FALSE(icvhost::find_module(dirs, "a", "dir"));
    EXPECT_FALSE(icvhost::find_module(dirs, "x", "y"));
    EXPECT_FALSE(icvhost::find_module(dirs, "../two/UCS-4BE", "HZ-GB2312"));
    // Any name of the encodings finds the module, whatever names its file uses.
    m = icvhost::find_module(dirs, "UCS-4", "hz");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/one/Ucs-4be%hz-GB2312.so");
    m = icvhost::find_module({root_ + "/three"}, "UTF-8", "HZ-GB-2312");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/three/utf8%hz.so");
    // In one directory the file named as asked wins over another name for it.
    m = icvhost::find_module({root_ + "/two"}, "UCS4", "HZ");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, root_ + "/two/UCS4%HZ.so");
}

TEST_F(ModuleLookup, ListsEachPairOnce) {
    auto list = icvhost::list_modules({root_ + "/one", root_ + "/two"});
    std::vector<std::string> seen;
    for (const auto &m : list) seen.push_back(m.from + " -> " + m.to + " @" + m.path.substr(root_.size()));
    EXPECT_EQ(seen, (std::vector<std::string>{"HZ-GB2312 -> UCS-4BE @/two/HZ-GB2312%UCS-4BE.so",
                                              "Ucs-4be -> hz-GB2312 @/one/Ucs-4be%hz-GB2312.so"}));
}

TEST_F(ModuleLookup, ReportsAFileThatIsNoModule) {
    std::string error;
    EXPECT_EQ(icvhost::module::load(root_ + "/two/UCS-4BE%HZ-GB2312.so", error), nullptr);
    EXPECT_NE(error.find("cannot load module"), std::string::npos) << error;
    // A real shared object without the entry points: the C math library.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&cos), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_EQ(icvhost::module::load(info.dli_fname, error), nullptr);
    EXPECT_EQ(error, std::string(info.dli_fname) + " is not a conversion module (no _icv_open)");
}

// ---- the driver ---------------------------------------------------------------

// Runs bytes through a plan from the built modules with the given read size.
struct driven {
    icvhost::stream_outcome outcome;
    std::string out;
    icvhost::loss_counts losses;
};

driven drive(const char *from, const char *to, uint32_t flags, const std::string &in, size_t read_size) {
    std::string error;
    auto p = icvhost::make_plan({ICV_TEST_MODULE_DIR}, from, to, flags, error);
    EXPECT_TRUE(p) << error;
    driven d;
    if (!p) return d;
    icvhost::stream_converter conv(std::move(*p), read_size, [&](const unsigned char *q, size_t n) {
        d.out.append(reinterpret_cast<const char *>(q), n);
        return true;
    });
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Small enough for the pipe buffer, so one thread can write then read.
    EXPECT_LT(in.size(), 60000u);
    EXPECT_EQ(write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    close(fds[1]);
    d.outcome = conv.convert_fd(fds[0]);
    close(fds[0]);
    d.losses = conv.losses();
    return d;
}

TEST(StreamConverter, ErrorOffsetsDoNotDependOnTheReadSize) {
    // Every case stops at a known offset of the original input, also when the
    // stop is found by the module behind the UTF-8 step.
    const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two GB2312 characters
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
        {"HZ-GB2312", "UCS-4BE", "ab~{VP~", icvhost::stream_status::incomplete, 6, icvtest::as_text(icvtest::ucs4be(U"ab\u4E2D"))},
        {"UCS-4BE", "HZ-GB2312", icvtest::as_text(icvtest::ucs4be({0x4E2D, 0x41, 0xD800})), icvhost::stream_status::illegal, 8,
         "~{VP~}A"},
    };
    for (const auto &c : cases) {
        for (size_t rs : {1, 2, 3, 5, 4096}) {
            driven d = drive(c.from, c.to, 0, c.in, rs);
            EXPECT_EQ(d.outcome.status, c.st) << c.from << " " << rs;
            EXPECT_EQ(d.outcome.offset, c.offset) << c.from << " " << rs << " " << d.outcome.detail;
            EXPECT_TRUE(d.outcome.offset_exact);
            EXPECT_EQ(d.out, c.out) << c.from << " " << rs;
        }
    }
}

TEST(StreamConverter, CountsWhatWasReplacedAcrossFullOutputs) {
    // Enough text that calls end with a full buffer; one character GB2312
    // lacks sits far from the start.
    std::string in(30000, 'a');
    in += "\xE2\x82\xAC";  // U+20AC
    in += std::string(3000, 'b');
    for (size_t rs : {7, 1000, 40000}) {
        driven d = drive("UTF-8", "HZ-GB2312", 0, in, rs);
        EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok);
        EXPECT_EQ(d.losses.non_identical, 1u) << rs;
        EXPECT_EQ(d.out, std::string(30000, 'a') + "?" + std::string(3000, 'b'));
    }
    driven d = drive("HZ-GB2312", "UTF-8", CB_ILLEGAL_DISCARD, "a\x80" "b", 4096);
    EXPECT_EQ(d.outcome.status, icvhost::stream_status::ok);
    EXPECT_EQ(d.out, "ab");
    EXPECT_GE(d.losses.illegal_handled, 1u);
}

TEST(StreamConverter, PlansRefuseWhatCannotWork) {
    std::string error;
    EXPECT_FALSE(icvhost::make_plan({ICV_TEST_MODULE_DIR}, "UTF-8", "UTF-8", 0, error));
    EXPECT_NE(error.find("no conversion from UTF-8 to UTF-8"), std::string::npos) << error;
    // Restored bytes would break the UCS-4 framing read by the UTF-8 step.
    EXPECT_FALSE(icvhost::make_plan({ICV_TEST_MODULE_DIR}, "HZ-GB2312", "UTF-8", CB_NON_ID_RESTORE_HEX, error));
    EXPECT_NE(error.find("hex restoration"), std::string::npos) << error;
    EXPECT_FALSE(icvhost::make_plan({ICV_TEST_MODULE_DIR}, "../iconv/UCS-4BE", "HZ-GB2312", 0, error));
    EXPECT_NE(error.find("invalid encoding name"), std::string::npos) << error;
}

}  // namespace
