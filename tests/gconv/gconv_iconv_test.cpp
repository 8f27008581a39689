// HZ-GB2312 through the C library's iconv(3) with the bridge on GCONV_PATH:
// output windows from one byte up, input split anywhere, the flush and
// reset forms, errors, several descriptors at once and several threads.
// Expected text comes from the project's own modules.
//
// Runs under each configuration CTest gives in GCONV_PATH, which must be set
// before the first iconv_open of the process.

#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gconv_test_util.h"

using namespace gconvtest;

namespace {

constexpr size_t NO_LIMIT = static_cast<size_t>(-1);
constexpr unsigned char UNTOUCHED = 0xA5;

struct run_result {
    std::string out;
    int err = 0;           // errno of the call that ended the run, 0 for success
    size_t in_left = 0;    // input not consumed when it ended
    size_t returned = 0;   // sum of the successful calls' results
    bool dropped = false;  // an EILSEQ came back with all input used (//IGNORE)
};

class descriptor {
public:
    descriptor(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~descriptor() {
        if (ok()) iconv_close(cd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// One iconv call with `window` bytes of room; checks that nothing is written
// past what the call reports, inside the room or beyond it.
size_t call(iconv_t cd, char **ip, size_t *il, size_t window, std::string &out, bool flush = false) {
    std::vector<char> buf(window + 16, static_cast<char>(UNTOUCHED));
    char *op = buf.data();
    size_t ol = window;
    const size_t r = flush ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, ip, il, &op, &ol);
    const int saved = errno;
    const size_t written = static_cast<size_t>(op - buf.data());
    EXPECT_EQ(written, window - ol);
    for (size_t i = written; i < buf.size(); ++i)
        if (static_cast<unsigned char>(buf[i]) != UNTOUCHED) {
            ADD_FAILURE() << "byte " << i << " written past the reported end " << written;
            break;
        }
    out.append(buf.data(), written);
    errno = saved;
    return r;
}

// Converts `in` fed in pieces of `piece` bytes with `window` bytes of output
// room per call, draining on E2BIG, carrying an incomplete tail over to the
// next piece, then flushes.  A character whose output cannot fit the window
// can never be written; the room is then doubled for that call only, which
// is counted.
run_result run(iconv_t cd, const std::string &in, size_t window, size_t piece = NO_LIMIT,
               size_t *grown = nullptr) {
    run_result res;
    std::string pending;
    size_t fed = 0;
    for (;;) {
        const size_t n = std::min(piece, in.size() - fed);
        pending.append(in, fed, n);
        fed += n;
        char *ip = pending.data();
        size_t il = pending.size();
        size_t room = window;
        while (il > 0) {
            if (res.out.size() > 16 * in.size() + 1024) {
                ADD_FAILURE() << "output keeps growing: input consumed without progress";
                res.err = -1;
                return res;
            }
            const size_t before_out = res.out.size();
            const size_t before_in = il;
            const size_t r = call(cd, &ip, &il, room, res.out);
            if (r != static_cast<size_t>(-1)) {
                res.returned += r;
                room = window;
                continue;
            }
            if (errno == E2BIG) {
                if (res.out.size() == before_out && il == before_in) {
                    room *= 2;
                    if (grown) ++*grown;
                } else {
                    room = window;
                }
                continue;
            }
            if (errno == EILSEQ && il == 0) {
                res.dropped = true;
                break;
            }
            if (errno == EINVAL && fed < in.size()) break;
            res.err = errno;
            res.in_left = il + (in.size() - fed);
            return res;
        }
        pending.erase(0, pending.size() - il);
        if (fed == in.size() && pending.empty()) break;
        if (fed == in.size()) {
            res.err = EINVAL;
            res.in_left = pending.size();
            return res;
        }
    }
    size_t room = window;
    while (call(cd, nullptr, nullptr, room, res.out, true) == static_cast<size_t>(-1)) {
        EXPECT_EQ(errno, E2BIG);
        room *= 2;
        if (grown) ++*grown;
    }
    return res;
}

class Gconv : public ::testing::Test {
protected:
    icvtest::loaded_module fwd{icvtest::module_path("UCS-4BE%HZ-GB2312")};
    icvtest::loaded_module rev{icvtest::module_path("HZ-GB2312%UCS-4BE")};

    std::string decoded(const std::string &hz) { return utf8_encode(backward(rev, hz)); }
};

// Chinese with ASCII runs, a "~", and what GB2312 lacks: a euro sign, a
// traditional character, one outside the Basic Multilingual Plane.
const std::u32string MIXED = U"中文 text ~ 混合\n€ 與 \U0001D11E 行末～。abc汉字";
// The same without what GB2312 lacks, which would stop a plain conversion
// (LackingCharactersStopOrAreDropped).
const std::u32string HELD = U"中文 text ~ 混合\n  行末～。abc汉字";

TEST_F(Gconv, OutputWindowsFromOneByteUp) {
    const forward_result expected = forward(fwd, HELD);
    const std::string utf8 = utf8_encode(HELD);
    const std::string back = decoded(expected.hz);
    for (size_t window = 1; window <= 40; ++window) {
        descriptor enc("HZ-GB2312", "UTF-8");
        descriptor dec("UTF-8", "HZ-GB2312");
        ASSERT_TRUE(enc.ok() && dec.ok());
        size_t grown = 0;
        const run_result e = run(enc.get(), utf8, window, NO_LIMIT, &grown);
        EXPECT_EQ(e.err, 0) << window;
        EXPECT_EQ(e.out, expected.hz) << "window " << window;
        // Nothing is ever stuck with room for the longest character.
        if (window >= 4) {
            EXPECT_EQ(grown, 0u) << window;
        }
        grown = 0;
        const run_result d = run(dec.get(), expected.hz, window, NO_LIMIT, &grown);
        EXPECT_EQ(d.err, 0) << window;
        EXPECT_EQ(d.out, back) << "window " << window;
        if (window >= 4) {
            EXPECT_EQ(grown, 0u) << window;
        }
    }
}

TEST_F(Gconv, InputSplitAnywhere) {
    const forward_result expected = forward(fwd, HELD);
    const std::string utf8 = utf8_encode(HELD);
    const std::string back = decoded(expected.hz);
    for (size_t piece = 1; piece <= 9; ++piece) {
        for (size_t window : {size_t{5}, size_t{4096}}) {
            descriptor enc("HZ-GB2312", "UTF-8");
            descriptor dec("UTF-8", "HZ-GB2312");
            ASSERT_TRUE(enc.ok() && dec.ok());
            EXPECT_EQ(run(enc.get(), utf8, window, piece).out, expected.hz) << piece << "/" << window;
            EXPECT_EQ(run(dec.get(), expected.hz, window, piece).out, back) << piece << "/" << window;
        }
    }
}

TEST_F(Gconv, FlushClosesTheRunAndResetForgetsIt) {
    descriptor cd("HZ-GB2312", "UTF-8");
    ASSERT_TRUE(cd.ok());
    std::string in = "中", out;
    char *ip = in.data();
    size_t il = in.size();
    ASSERT_EQ(call(cd.get(), &ip, &il, 16, out), 0u);
    EXPECT_EQ(out, "~{VP");
    // Without room for "~}" the flush fails and keeps the run open.
    for (size_t room : {size_t{0}, size_t{1}}) {
        EXPECT_EQ(call(cd.get(), nullptr, nullptr, room, out, true), static_cast<size_t>(-1));
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(out, "~{VP");
    }
    EXPECT_EQ(call(cd.get(), nullptr, nullptr, 2, out, true), 0u);
    EXPECT_EQ(out, "~{VP~}");
    EXPECT_EQ(call(cd.get(), nullptr, nullptr, 16, out, true), 0u);
    EXPECT_EQ(out, "~{VP~}") << "a second flush writes nothing";

    in = "中";
    ip = in.data();
    il = in.size();
    out.clear();
    ASSERT_EQ(call(cd.get(), &ip, &il, 16, out), 0u);
    EXPECT_EQ(iconv(cd.get(), nullptr, nullptr, nullptr, nullptr), 0u);
    in = "A";
    ip = in.data();
    il = in.size();
    ASSERT_EQ(call(cd.get(), &ip, &il, 16, out), 0u);
    EXPECT_EQ(out, "~{VPA") << "after the reset the writer starts in ASCII";

    // A reader reset mid-run reads ASCII again.
    descriptor dec("UTF-8", "HZ-GB2312");
    ASSERT_TRUE(dec.ok());
    in = "~{VP";
    ip = in.data();
    il = in.size();
    out.clear();
    ASSERT_EQ(call(dec.get(), &ip, &il, 16, out), 0u);
    EXPECT_EQ(iconv(dec.get(), nullptr, nullptr, nullptr, nullptr), 0u);
    in = "VP";
    ip = in.data();
    il = in.size();
    ASSERT_EQ(call(dec.get(), &ip, &il, 16, out), 0u);
    EXPECT_EQ(out, "中VP");
}

// With //TRANSLIT what GB2312 lacks becomes a transliteration, or "?" when
// there is none, and counts in iconv's result; the project's module gives
// the expected bytes.
TEST_F(Gconv, ReplacementsCount) {
    const std::u32string texts[] = {U"A€B", U"€€", U"中€文", U"\U0001D11E", U"與與 x", MIXED};
    for (const std::u32string &t : texts) {
        for (const char *to : {"HZ-GB2312//TRANSLIT", "HZ-GB2312//TRANSLIT//IGNORE"}) {
            const forward_result expected = forward(fwd, t, CB_NON_ID_TRANSLITERATE);
            descriptor cd(to, "UTF-8");
            ASSERT_TRUE(cd.ok());
            const run_result r = run(cd.get(), utf8_encode(t), 4096);
            EXPECT_EQ(r.err, 0);
            EXPECT_FALSE(r.dropped) << utf8_encode(t) << " " << to;
            EXPECT_EQ(r.out, expected.hz) << utf8_encode(t) << " " << to;
            EXPECT_EQ(r.returned, expected.count) << utf8_encode(t);
            EXPECT_GT(r.returned, 0u);
        }
    }
}

// Without //TRANSLIT a character GB2312 lacks is an error, as in the C
// library's own converters: EILSEQ with the input at that character and
// everything before it written, in any output window; //IGNORE drops it,
// counts it and reports EILSEQ once all input is used.
TEST_F(Gconv, LackingCharactersStopOrAreDropped) {
    struct lacking_case {
        std::u32string text;
        size_t at;  // characters in front of the first one GB2312 lacks
    } cases[] = {{U"A€B", 1}, {U"€€", 0}, {U"中€文", 1}, {U"ab \U0001D11E", 3}, {U"中文與與 x", 2}, {MIXED, 13}};
    for (const lacking_case &c : cases) {
        const std::string utf8 = utf8_encode(c.text);
        const std::u32string before = c.text.substr(0, c.at);
        // What comes before it; the stop leaves a GB2312 run open.
        std::string head = forward(fwd, before).hz;
        if (head.size() >= 2 && head.compare(head.size() - 2, 2, "~}") == 0) head.resize(head.size() - 2);
        for (size_t window : {size_t{1}, size_t{4}, size_t{4096}}) {
            descriptor cd("HZ-GB2312", "UTF-8");
            ASSERT_TRUE(cd.ok());
            const run_result r = run(cd.get(), utf8, window);
            EXPECT_EQ(r.err, EILSEQ) << utf8 << " window " << window;
            EXPECT_EQ(r.in_left, utf8.size() - utf8_encode(before).size()) << utf8 << " window " << window;
            EXPECT_EQ(r.out, head) << utf8 << " window " << window;
            EXPECT_EQ(r.returned, 0u);
        }
        std::u32string kept;
        for (char32_t ch : c.text)
            if (forward(fwd, std::u32string(1, ch)).count == 0) kept += ch;
        for (size_t window : {size_t{1}, size_t{4096}}) {
            descriptor cd("HZ-GB2312//IGNORE", "UTF-8");
            ASSERT_TRUE(cd.ok());
            const run_result r = run(cd.get(), utf8, window);
            EXPECT_EQ(r.err, 0) << utf8;
            EXPECT_TRUE(r.dropped) << utf8 << " window " << window;
            EXPECT_EQ(r.out, forward(fwd, kept).hz) << utf8 << " window " << window;
        }
    }
}

struct error_case {
    const char *to;
    const char *from;
    std::string in;
    int err;
    size_t in_left;
    std::string out;
};

// Illegal input stops at the offending bytes (shift sequences in front of
// them consumed, wherever the input is split); //IGNORE drops it and reports EILSEQ once all input is used;
// incomplete input consumes nothing of the last character.
TEST_F(Gconv, ErrorsStopWhereTheyAre) {
    const std::string ucs4_bad("\0\0\0A\0\0\xD8\0\0\0\0B", 12);
    const error_case cases[] = {
        {"UTF-8", "HZ-GB2312", "A~xB", EILSEQ, 3, "A"},
        {"UTF-8", "HZ-GB2312", "A\xFF" "B", EILSEQ, 2, "A"},
        {"UTF-8", "HZ-GB2312", "A~{V\x10~}", EILSEQ, 4, "A"},
        {"UTF-8", "HZ-GB2312", "~{VP~}~x", EILSEQ, 2, "中"},
        // GB2312 leaves 0x2A21 unassigned.
        {"UTF-8", "HZ-GB2312", "A~{*!~}", EILSEQ, 4, "A"},
        {"HZ-GB2312", "UCS-4BE", ucs4_bad, EILSEQ, 8, "A"},
        {"UTF-8", "HZ-GB2312", "A~{V", EINVAL, 1, "A"},
        {"UTF-8", "HZ-GB2312", "A~", EINVAL, 1, "A"},
        {"HZ-GB2312", "UCS-4BE", std::string("\0\0\0A\0\0", 6), EINVAL, 2, "A"},
        {"HZ-GB2312", "UTF-8", "A\xE4\xB8", EINVAL, 2, "A"},
    };
    for (const error_case &c : cases) {
        descriptor cd(c.to, c.from);
        ASSERT_TRUE(cd.ok());
        const run_result r = run(cd.get(), c.in, 64);
        EXPECT_EQ(r.err, c.err) << c.in;
        EXPECT_EQ(r.in_left, c.in_left) << c.in;
        EXPECT_EQ(r.out, c.out) << c.in;
    }
}

TEST_F(Gconv, IgnoreDropsAndReportsAtTheEnd) {
    const std::string ucs4_bad("\0\0\0A\0\0\xD8\0\0\0\x4E\x2D", 12);
    const error_case cases[] = {
        {"UTF-8//IGNORE", "HZ-GB2312", "A~xB~{VP~}", 0, 0, "AB中"},
        {"UTF-8//IGNORE", "HZ-GB2312", "~{VP\x10VP~}\xFF!", 0, 0, "中中!"},
        {"HZ-GB2312//IGNORE", "UCS-4BE", ucs4_bad, 0, 0, "A~{VP~}"},
    };
    for (const error_case &c : cases) {
        for (size_t window : {size_t{1}, size_t{3}, size_t{64}}) {
            descriptor cd(c.to, c.from);
            ASSERT_TRUE(cd.ok());
            const run_result r = run(cd.get(), c.in, window);
            EXPECT_EQ(r.err, 0) << c.in;
            EXPECT_TRUE(r.dropped) << c.in << " window " << window;
            EXPECT_EQ(r.out, c.out) << c.in << " window " << window;
        }
    }
}

// A drop is reported by the call that made it and by no later call on the
// same descriptor.
TEST_F(Gconv, DropReportedOnlyByTheCallThatDropped) {
    const std::string ucs4_euro("\0\0\0a\0\0\x20\xAC\0\0\0b", 12);
    const std::string ucs4_next("\0\0\0c\0\0\x4E\x2D\0\0\0d", 12);
    const struct {
        const char *to, *from;
        std::vector<std::pair<std::string, bool>> calls;  // input, dropped
        std::string out;                                   // with the flush
    } cases[] = {
        {"HZ-GB2312//IGNORE", "UTF-8", {{"a\u20ACb", true}, {"c\u4E2Dd", false}}, "abc~{VP~}d"},
        {"HZ-GB2312//IGNORE", "UTF-8", {{"a\u20ACb", true}, {"c\u4E2Dd", false}, {"\u20AC", true}, {"e", false}},
         "abc~{VP~}de"},
        {"HZ-GB2312//IGNORE", "UCS-4BE", {{ucs4_euro, true}, {ucs4_next, false}}, "abc~{VP~}d"},
        {"UTF-8//IGNORE", "HZ-GB2312", {{"A~xB", true}, {"C~{VP~}", false}}, "ABC\u4E2D"},
    };
    for (const auto &c : cases) {
        descriptor cd(c.to, c.from);
        ASSERT_TRUE(cd.ok()) << c.to << " from " << c.from;
        std::string out;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            std::string in = c.calls[i].first;
            char *ip = in.data();
            size_t il = in.size();
            errno = 0;
            const size_t r = call(cd.get(), &ip, &il, 4096, out);
            EXPECT_EQ(il, 0u) << c.to << " from " << c.from << ", call " << i;
            if (c.calls[i].second) {
                EXPECT_EQ(r, static_cast<size_t>(-1)) << c.to << " from " << c.from << ", call " << i;
                EXPECT_EQ(errno, EILSEQ) << c.to << " from " << c.from << ", call " << i;
            } else {
                EXPECT_NE(r, static_cast<size_t>(-1))
                    << c.to << " from " << c.from << ", call " << i << ": errno " << errno;
            }
        }
        EXPECT_NE(call(cd.get(), nullptr, nullptr, 64, out, true), static_cast<size_t>(-1));
        EXPECT_EQ(out, c.out) << c.to << " from " << c.from;
    }
}

// HZ to HZ checks every character and writes it the canonical way.
TEST_F(Gconv, HzToHzValidates) {
    struct recode_case {
        std::string in;
        std::string out;
        size_t count;
    } cases[] = {
        {"A~{VP~}B", "A~{VP~}B", 0},
        {"~{VP~}~{VP~}", "~{VPVP~}", 0},
        {"~{VP~\nVP~}", "~{VP~}\n~{VP~}", 0},
        {"~~", "~~", 0},
        // Redundant shifts and line continuation are read and not copied.
        {"~}A~{~{VP~}~}", "A~{VP~}", 0},
        {"A~\nB", "AB", 0},
    };
    for (const recode_case &c : cases) {
        descriptor cd("HZ-GB2312", "HZ-GB2312");
        ASSERT_TRUE(cd.ok());
        const run_result r = run(cd.get(), c.in, 64);
        EXPECT_EQ(r.err, 0) << c.in;
        EXPECT_EQ(r.out, c.out) << c.in;
        EXPECT_EQ(r.returned, c.count) << c.in;
    }
    // Canonical text comes through unchanged in any output window.
    std::u32string long_text;
    for (int i = 0; i < 40; ++i) long_text += MIXED;
    const std::string canonical = forward(fwd, long_text).hz;
    for (size_t window = 1; window <= 12; ++window) {
        descriptor cd("HZ-GB2312", "HZ-GB2312");
        ASSERT_TRUE(cd.ok());
        EXPECT_EQ(run(cd.get(), canonical, window).out, canonical) << "window " << window;
    }
    descriptor cd("HZ", "HZ");
    ASSERT_TRUE(cd.ok());
    const run_result r = run(cd.get(), "A~xB", 64);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.in_left, 3u);
    EXPECT_EQ(r.out, "A");
}

// Long text, in large calls, reaches the pairs' vector runs in each step:
// from UTF-8 (through the C library's host-order form), from UCS-4BE, and
// back, each giving the module's bytes.  From UTF-8 also with characters
// GB2312 lacks now and then under //TRANSLIT (the C library asks no other
// step for it), where the run stops and starts again around each.
TEST_F(Gconv, LongTextInLargeCalls) {
    const std::u32string HANZI = U"中文混合行末汉字与交替的一是在不了有和人这上大为来个国我以要他时们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严";
    const auto make = [&](bool lacking) {
        std::u32string text;
        uint32_t seed = 2026;
        for (int i = 0; i < 6000; ++i) {
            seed = seed * 1103515245 + 12345;
            switch (seed >> 28) {
            case 0: text += lacking ? U"€" : U"·"; break;
            case 1: text += U"~"; break;
            case 2: text += U"，。“”：（）《》"[(seed >> 8) % 9]; break;
            case 3: text += U"\n"; break;
            default: text += HANZI[(seed >> 8) % HANZI.size()]; break;
            }
            if (seed % 7 == 0) text += U" ascii text, 12345;";
        }
        return text;
    };
    const auto ucs4be = [](const std::u32string &t) {
        std::string b;
        for (char32_t c : t)
            for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<char>(c >> sh));
        return b;
    };
    const std::u32string plain = make(false), lacking = make(true);
    const forward_result want_plain = forward(fwd, plain);
    const forward_result want_lacking = forward(fwd, lacking, CB_NON_ID_TRANSLITERATE);
    ASSERT_GT(want_lacking.count, 100u);
    for (size_t window : {size_t{4096}, size_t{1} << 20}) {
        const struct {
            const char *to, *from;
            std::string in;
            const forward_result &want;
        } writes[] = {{"HZ-GB2312", "UTF-8", utf8_encode(plain), want_plain},
                      {"HZ-GB2312", "UCS-4BE", ucs4be(plain), want_plain},
                      {"HZ-GB2312//TRANSLIT", "UTF-8", utf8_encode(lacking), want_lacking}};
        for (const auto &w : writes) {
            descriptor cd(w.to, w.from);
            ASSERT_TRUE(cd.ok());
            const run_result r = run(cd.get(), w.in, window);
            EXPECT_EQ(r.err, 0) << w.to << " from " << w.from << ", " << window;
            EXPECT_TRUE(r.out == w.want.hz) << w.to << " from " << w.from << ", " << window;
            // A call that stops for room reports no count, so only one call says it all.
            if (window > w.in.size() * 4) {
                EXPECT_EQ(r.returned, w.want.count) << w.to << " from " << w.from;
            }
        }
        for (const char *to : {"UTF-8", "UCS-4BE"}) {
            descriptor cd(to, "HZ-GB2312");
            ASSERT_TRUE(cd.ok());
            const run_result r = run(cd.get(), want_lacking.hz, window);
            EXPECT_EQ(r.err, 0) << to << " " << window;
            const std::u32string back = backward(rev, want_lacking.hz);
            EXPECT_TRUE(r.out == (to[1] == 'T' ? utf8_encode(back) : ucs4be(back))) << to << " " << window;
        }
    }
}

TEST_F(Gconv, NamesAndAliases) {
    for (const char *name : {"HZ-GB2312", "HZ-GB-2312", "HZ", "hz-gb2312", "HZ-GB2312//TRANSLIT",
                             "hz//IGNORE"}) {
        descriptor to(name, "UTF-8");
        descriptor from("UCS-4BE", name);
        EXPECT_TRUE(to.ok()) << name;
        EXPECT_TRUE(from.ok()) << name;
    }
}

// Descriptors used in turn keep their own state: each gives what it gives
// alone.
TEST_F(Gconv, InterleavedDescriptors) {
    const std::u32string texts[] = {HELD, U"一二三 ~ 四五六", U"ascii only ~~ here"};
    struct job {
        descriptor cd;
        std::string in;
        std::string expected;
        std::string out;
        std::string pending;
        size_t fed = 0;
        job(const char *to, const char *from, std::string i, std::string e)
            : cd(to, from), in(std::move(i)), expected(std::move(e)) {}
    };
    std::vector<std::unique_ptr<job>> jobs;
    for (const std::u32string &t : texts) {
        const std::string hz = forward(fwd, t).hz;
        jobs.push_back(std::make_unique<job>("HZ-GB2312", "UTF-8", utf8_encode(t), hz));
        jobs.push_back(std::make_unique<job>("UTF-8", "HZ-GB2312", hz, decoded(hz)));
    }
    for (int turn = 0;; ++turn) {
        ASSERT_LT(turn, 100000) << "no progress";
        bool busy = false;
        for (auto &j : jobs) {
            ASSERT_TRUE(j->cd.ok());
            if (j->fed == j->in.size() && j->pending.empty()) continue;
            busy = true;
            // Up to 3 more input bytes each turn, into 5 bytes of room.
            j->pending += j->in.substr(j->fed, 3);
            j->fed = std::min(j->fed + 3, j->in.size());
            char *ip = j->pending.data();
            size_t il = j->pending.size();
            const size_t r = call(j->cd.get(), &ip, &il, 5, j->out);
            if (r == static_cast<size_t>(-1)) {
                ASSERT_TRUE(errno == E2BIG || errno == EINVAL) << errno;
            }
            j->pending.erase(0, j->pending.size() - il);
        }
        if (!busy) break;
    }
    for (auto &j : jobs) {
        ASSERT_EQ(call(j->cd.get(), nullptr, nullptr, 16, j->out, true), 0u);
        EXPECT_EQ(j->out, j->expected);
    }
}

// Steps are shared by every descriptor of a direction and called from any
// thread; each thread's conversions are still its own.
TEST_F(Gconv, Threads) {
    const std::u32string texts[] = {HELD, U"线程一 ~ abc 汉字", U"另一段文本， 和 ~~"};
    struct expect {
        std::string utf8, hz, back;
    };
    std::vector<expect> ex;
    for (const std::u32string &t : texts) {
        const std::string hz = forward(fwd, t).hz;
        ex.push_back({utf8_encode(t), hz, decoded(hz)});
    }
    std::vector<int> failures(6, 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < failures.size(); ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 200; ++round) {
                const expect &e = ex[(k + static_cast<size_t>(round)) % ex.size()];
                const size_t window = 4 + (k * 7 + static_cast<size_t>(round)) % 29;
                descriptor enc("HZ-GB2312", "UTF-8");
                descriptor dec("UTF-8", "HZ-GB2312");
                if (!enc.ok() || !dec.ok() || run(enc.get(), e.utf8, window).out != e.hz ||
                    run(dec.get(), e.hz, window).out != e.back)
                    ++failures[k];
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < failures.size(); ++k) EXPECT_EQ(failures[k], 0) << "thread " << k;
}

}  // namespace

int main(int argc, char **argv) {
    // Run by hand, the build tree's bridge; CTest sets the path itself.
    setenv("GCONV_PATH", ICV_TEST_GCONV_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
