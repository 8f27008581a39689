// The HZ-GB2312 -> UCS-4BE module as a host drives it: errors leave the input
// at the character, a flush returns the reader to ASCII, and hex strings for
// illegal input spell what the reader kept, or at most the last 21 bytes of a
// long run of shift sequences.
#include <gtest/gtest.h>

#include <string>

#include "module_loader.h"

using namespace icvtest;

namespace {

const char *const REVERSE = "HZ-GB2312%UCS-4BE";

std::u32string u32(const std::string &ascii) { return std::u32string(ascii.begin(), ascii.end()); }

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}


struct session {
    loaded_module m{module_path(REVERSE)};
    generic_iconv_state *cd;
    explicit session(uint32_t flags = 0) : cd(m.open_attr(static_cast<int>(flags), nullptr)) {
        if (cd == ICV_INVALID_HANDLE) throw std::runtime_error("open failed");
    }
    ~session() { m.close(cd); }
    call_result run(const bytes &in, size_t room = 4096) { return convert_once(m, cd, in, room); }
};

TEST(HzDecodeModule, SpecimenTextDecodes) {
    session s;
    call_result r = s.run(as_bytes("A~{VP~}B"));
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.in_left, 0u);
    EXPECT_EQ(r.out, ucs4be({0x41, 0x4E2D, 0x42}));
}

// GB2312 leaves 0x2221 and 0x2A21 unassigned: illegal input, which each
// policy handles as any other, not a character.
TEST(HzDecodeModule, UnassignedCodeIsIllegalInput) {
    const std::u32string zhong = U"中";
    for (const std::string code : {"\"!", "*!"}) {
        SCOPED_TRACE(code);
        const struct {
            uint32_t flags;
            size_t ret;
            size_t left;
            std::u32string out;
        } cases[] = {
            // The input stops at the code, the shift in front of it consumed.
            {0, FAILED, 6, U""},
            {CB_ILLEGAL_DISCARD, 0, 0, zhong},
            {CB_ILLEGAL_REPLACE_CHAR, 0, 0, U"?" + zhong},
            {CB_ILLEGAL_REPLACE_HEX, 0, 0, u32(il_hex(as_bytes("~{" + code))) + zhong},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.flags);
            session s(c.flags);
            call_result r = s.run(as_bytes("~{" + code + "VP~}"));
            EXPECT_EQ(r.ret, c.ret);
            if (c.ret == FAILED) {
                EXPECT_EQ(r.err, EILSEQ);
            }
            EXPECT_EQ(r.in_left, c.left);
            EXPECT_EQ(r.out, ucs4be(c.out));
        }
    }
}

TEST(HzDecodeModule, WholeBufferConversion) {
    const struct {
        const char *name;
        std::string in;
        int flags;
        size_t ret;
        int err;
        size_t left;
        bytes out;
    } cases[] = {
        {"stops in front of NUL", std::string("A\0B", 3), 0, 0, 0, 2, ucs4be({0x41})},
        {"drops NUL", std::string("A\0B", 3), CB_IGNORE_NUL, 0, 0, 0, ucs4be({0x41, 0x42})},
        {"NUL in a GB2312 run is illegal", std::string("~{\0~}", 5), CB_IGNORE_NUL, FAILED, EILSEQ, 3, {}},
        {"lead byte at end", "A~{V", 0, FAILED, EINVAL, 1, ucs4be({0x41})},
        {"lead byte at end, replaced", "A~{V", CB_ILLEGAL_REPLACE_CHAR, 0, 0, 0, ucs4be({0x41, 0x3F})},
        {"tilde at end, replaced", "VP~", CB_ILLEGAL_REPLACE_CHAR, 0, 0, 0, ucs4be({0x56, 0x50, 0x3F})},
        {"hex replacement is not available", "A~x", CB_ILLEGAL_REPLACE_HEX, FAILED, EILSEQ, 2,
         ucs4be({0x41})},
    };
    loaded_module m(module_path(REVERSE));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = as_bytes(c.in);
        bytes out(256, 0);
        size_t il = in.size(), ol = out.size();
        errno = 0;
        size_t ret = m.iconvstr(reinterpret_cast<char *>(in.data()), &il,
                                reinterpret_cast<char *>(out.data()), &ol, c.flags);
        const int err = ret == FAILED ? errno : 0;
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(il, c.left);
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(out.size() - ol)), c.out);
    }
}

TEST(HzDecodeModule, ErrorsLeaveTheInputAtTheCharacterAndTheModeRolledBack) {
    const struct {
        const char *name;
        std::string first;  // stops with err
        int err;
        size_t left;
        bytes out;
        std::string then;  // the host re-feeds the tail with this appended
        bytes then_out;
    } cases[] = {
        // Escapes in front of the offence are consumed; the mode they set stays.
        {"lead byte at end", "A~{V", EINVAL, 1, ucs4be({0x41}), "P~}", ucs4be({0x4E2D})},
        {"tilde at end", "A~", EINVAL, 1, ucs4be({0x41}), "~", ucs4be({0x7E})},
        {"shift in then tilde x", "A~{~xVP", EILSEQ, 4, ucs4be({0x41}), "", {}},
        {"high byte after shift out", "~{VP~}\xB0", EILSEQ, 1, ucs4be({0x4E2D}), "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session s;
        call_result r = s.run(as_bytes(c.first));
        EXPECT_EQ(r.ret, FAILED);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.in_left, c.left);
        EXPECT_EQ(r.out, c.out);
        if (c.err == EINVAL) {
            bytes tail(c.first.end() - static_cast<long>(c.left), c.first.end());
            bytes more = as_bytes(c.then);
            tail.insert(tail.end(), more.begin(), more.end());
            r = s.run(tail);
            EXPECT_EQ(r.ret, 0u);
            EXPECT_EQ(r.out, c.then_out);
        } else {
            // Retrying the same bytes fails the same way: the reader's mode
            // was rolled back to before them.
            bytes tail(c.first.end() - static_cast<long>(c.left), c.first.end());
            r = s.run(tail);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.in_left, c.left);
            EXPECT_TRUE(r.out.empty());
        }
    }
}

TEST(HzDecodeModule, FlushAndResetReturnTheReaderToAscii) {
    for (bool with_output : {true, false}) {
        SCOPED_TRACE(with_output ? "flush" : "reset");
        session s;
        ASSERT_EQ(s.run(as_bytes("~{VP")).out, ucs4be({0x4E2D}));
        if (with_output) {
            call_result f = flush_once(s.m, s.cd, 16);
            EXPECT_EQ(f.ret, 0u);
            EXPECT_TRUE(f.out.empty());
        } else {
            EXPECT_EQ(s.m.iconv(s.cd, nullptr, nullptr, nullptr, nullptr), 0u);
        }
        EXPECT_EQ(s.run(as_bytes("VP")).out, ucs4be({0x56, 0x50}));
    }
}

// A flush and a reset leave the handle as a fresh one: escapes read before
// them are not spelled in a later hex string.
TEST(HzDecodeModule, FlushAndResetForgetTheRecording) {
    for (bool with_output : {true, false}) {
        SCOPED_TRACE(with_output ? "flush" : "reset");
        session s(CB_ILLEGAL_REPLACE_HEX);
        ASSERT_EQ(s.run(as_bytes("~{")).ret, 0u);
        if (with_output)
            flush_once(s.m, s.cd, 16);
        else
            s.m.iconv(s.cd, nullptr, nullptr, nullptr, nullptr);
        call_result r = s.run({0x80});
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.out, ucs4be(u32(il_hex({0x80}))));
    }
}

TEST(HzDecodeModule, FlushBeforeAnyCharacterLeavesTheInitialMode) {
    session s;
    call_result f = flush_once(s.m, s.cd, 16);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(s.run(as_bytes("VP~{VP")).out, ucs4be({0x56, 0x50, 0x4E2D}));
}

// Illegal input replaced by a hex string: the escapes since the last
// character (the last eight, behind the shift sequence of the mode in front
// of them) and the offending bytes, never cut.
TEST(HzDecodeModule, HexStringOfIllegalInputAfterShiftSequences) {
    const std::string pairs12 = repeat("~{~}", 12);
    const std::string last8 = repeat("~{~}", 4);
    const std::u32string zhong = U"中";
    const struct {
        const char *name;
        std::string in;
        std::u32string want;
    } cases[] = {
        {"ASCII, 12 pairs, tilde x", pairs12 + "~xA", u32(il_hex(as_bytes("~}" + last8 + "~x")) + "A")},
        {"ASCII, 5 pairs, tilde x", repeat("~{~}", 5) + "~xA",
         u32(il_hex(as_bytes("~}" + last8 + "~x")) + "A")},
        {"ASCII, 4 pairs, tilde x: all 18 bytes", repeat("~{~}", 4) + "~xA",
         u32(il_hex(as_bytes(last8 + "~x")) + "A")},
        {"ASCII, 12 pairs, high byte", pairs12 + "\x80" "A",
         u32(il_hex(as_bytes("~}" + last8 + "\x80")) + "A")},
        // Nine escapes: the line continuation is the one folded away.
        {"ASCII, line continuation and 4 pairs, high byte", "~\n" + last8 + "\x80" "A",
         u32(il_hex(as_bytes("~}" + last8 + "\x80")) + "A")},
        {"ASCII, 12 pairs and shift in, tilde x", pairs12 + "~{~x~}A",
         u32(il_hex(as_bytes("~{" + repeat("~}~{", 4) + "~x")) + "A")},
        {"GB2312, 12 pairs, tilde x", "~{VP" + repeat("~}~{", 12) + "~xVP~}",
         zhong + u32(il_hex(as_bytes("~{" + repeat("~}~{", 4) + "~x"))) + zhong},
        {"GB2312, 12 pairs, bad lead", "~{VP" + repeat("~}~{", 12) + " VP~}",
         zhong + u32(il_hex(as_bytes("~{" + repeat("~}~{", 4) + " "))) + zhong},
        // Each byte of a failing read is spelled, a redundant shift too.
        {"shift in, tilde x", "~{~x~}A", u32(il_hex(as_bytes("~{~x")) + "A")},
        {"hanzi, shift out and in, tilde x", "~{VP~}~{~x~}A", zhong + u32(il_hex(as_bytes("~}~{~x")) + "A")},
        {"redundant shift out, tilde x", "~}~xA", u32(il_hex(as_bytes("~}~x")) + "A")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session s(CB_ILLEGAL_REPLACE_HEX);
        call_result r = s.run(as_bytes(c.in));
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.in_left, 0u);
        EXPECT_EQ(r.out, ucs4be(c.want));
    }
}

TEST(HzDecodeModule, LongestHexStringIsWrittenWholeOrNotAtAll) {
    const bytes in = as_bytes(repeat("~{~}", 12) + "~xA");
    const bytes hex = ucs4be(u32(il_hex(as_bytes("~}" + repeat("~{~}", 4) + "~x"))));
    ASSERT_EQ(hex.size(), 120u * 4);
    session s(CB_ILLEGAL_REPLACE_HEX);
    call_result r = s.run(in, hex.size() - 1);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_TRUE(r.out.empty());
    // The escapes in front were taken by reads of their own; the retry still
    // spells them.
    EXPECT_EQ(r.in_left, 3u);
    r = s.run(bytes(in.end() - 3, in.end()), hex.size());
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, hex);
    EXPECT_EQ(r.in_left, 1u);
    r = s.run(as_bytes("A"));
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.out, ucs4be({0x41}));
}

TEST(HzDecodeModule, OtherIllegalInputPolicies) {
    // Appended rather than "A" + ...: GCC 12 at -O3 sees a false overlap in
    // operator+(const char *, string &&) and warns (-Wrestrict).
    const bytes in = as_bytes(std::string("A").append(repeat("~{~}", 12)).append("~xB"));
    const struct {
        uint32_t flags;
        bytes out;
    } cases[] = {
        {CB_ILLEGAL_DISCARD, ucs4be({0x41, 0x42})},
        {CB_ILLEGAL_REPLACE_CHAR, ucs4be({0x41, 0x3F, 0x42})},
        {CB_NON_ID_REPLACE_HEX, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        session s(c.flags);
        call_result r = s.run(in);
        if (c.out.empty()) {
            EXPECT_EQ(r.err, EILSEQ);
            EXPECT_EQ(r.out, ucs4be({0x41}));
            // The escapes in front were taken by reads of their own.
            EXPECT_EQ(r.in_left, 3u);
        } else {
            EXPECT_EQ(r.ret, 0u);
            EXPECT_EQ(r.out, c.out);
        }
    }
}

}  // namespace

// With hex restoration and hex replacement both on, the reads that look for
// a hex string record raw bytes too; what they kept must not end up in the
// hex string of a later illegal sequence.
TEST(HzDecodeModule, RestorationLookAheadDoesNotLeakIntoHexStrings) {
    const uint32_t flags = CB_ILLEGAL_REPLACE_HEX | CB_ILLEGAL_RESTORE_HEX;
    const bytes zhong = ucs4be({0x4E2D});
    {
        SCOPED_TRACE("after a restored string");
        session s(flags);
        call_result r = s.run(as_bytes("~{VP~}IL--41~xA"));
        EXPECT_EQ(r.ret, 0u);
        // The restored byte goes into the output as it stands.
        bytes want = zhong;
        want.push_back(0x41);
        bytes rest = ucs4be(u32(il_hex(as_bytes("~x")) + "A"));
        want.insert(want.end(), rest.begin(), rest.end());
        EXPECT_EQ(r.out, want);
    }
    {
        SCOPED_TRACE("after held characters");
        session s(flags);
        call_result r = s.run(as_bytes("~{VP~}IL-"));
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.out, zhong);
        r = s.run(as_bytes("\x80" "A"));
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.out, ucs4be(u32("IL-" + il_hex({0x80}) + "A")));
    }
    {
        SCOPED_TRACE("a shift sequence carried from an escape-only buffer still counts");
        session s(flags);
        ASSERT_EQ(s.run(as_bytes("~{VP~}")).out, zhong);
        call_result r = s.run(as_bytes("\x80" "A"));
        EXPECT_EQ(r.out, ucs4be(u32(il_hex({0x7E, 0x7D, 0x80}) + "A")));
    }
}
