// Hex restoration through the UCS-4BE -> HZ-GB2312 module: "IL--xx" and
// "NI--xx" strings in the input become the byte they name, also when a string
// is split over calls, broken off, flushed, reset or turned off while held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

constexpr uint32_t IL = CB_ILLEGAL_RESTORE_HEX;
constexpr uint32_t NI = CB_NON_ID_RESTORE_HEX;

enum class kind { convert, flush, reset, set_flags };

struct step {
    kind k;
    std::vector<uint32_t> text;  // code points, for kind::convert
    size_t room;
    std::string out;  // bytes expected from this call
    int err;
    size_t ret_or_left;  // result on success; input bytes left on failure
};

std::vector<uint32_t> cp(const std::u32string &s) { return {s.begin(), s.end()}; }

step conv(const std::u32string &text, const std::string &out, size_t ret = 0) {
    return {kind::convert, cp(text), 256, out, 0, ret};
}
step conv_room(const std::u32string &text, size_t room, const std::string &out, int err,
               size_t left) {
    return {kind::convert, cp(text), room, out, err, left};
}
step flush(const std::string &out, size_t room = 256, int err = 0) {
    return {kind::flush, {}, room, out, err, 0};
}
step reset() { return {kind::reset, {}, 0, "", 0, 0}; }
step set_flags(uint32_t flags) { return {kind::set_flags, {}, flags, "", 0, 0}; }

struct restore_case {
    const char *name;
    uint32_t flags;
    std::vector<step> steps;
};

const std::vector<restore_case> &cases() {
    static const std::vector<restore_case> list = {
        {"illegal string", IL, {conv(U"IL--41", "\x41"), flush("")}},
        {"non-identical string, lower case digit", NI, {conv(U"NI--4e", "\x4E")}},
        {"mixed case digits", IL, {conv(U"IL--aF", "\xAF")}},
        {"illegal string with only the non-identical bit", NI, {conv(U"IL--41", "IL--41")}},
        {"non-identical string with only the illegal bit", IL, {conv(U"NI--41", "NI--41")}},
        {"both bits, both prefixes", IL | NI, {conv(U"NI--4eIL--42", "NB")}},
        {"not a hex digit", IL, {conv(U"IL--4G", "IL--4G")}},
        {"prefix broken off", IL, {conv(U"IL-X41", "IL-X41")}},
        {"one letter too many in front", IL, {conv(U"IIL--41", "I\x41")}},
        {"broken prefix, then a whole string", IL, {conv(U"IL-IL--41", "IL-\x41")}},
        {"byte 0xFF unchanged", IL, {conv(U"IL--FF", "\xFF")}},
        {"byte 0x7E not doubled", IL, {conv(U"IL--7E", "~")}},
        {"byte 0x00", IL, {conv(U"IL--00", std::string(1, '\0'))}},
        {"not counted as non-identical", IL, {conv(U"\u20ACIL--41", "?\x41", 4)}},
        {"inside a GB2312 run", IL, {conv(U"中IL--41中", "~{VP\x41VP"), flush("~}")}},
        {"split over two calls", IL, {conv(U"IL-", ""), conv(U"-41", "\x41")}},
        {"split over four calls", IL, {conv(U"I", ""), conv(U"L-", ""), conv(U"-4", ""), conv(U"1", "\x41")}},
        {"five held, then no hex digit", IL, {conv(U"IL--4", ""), conv(U"G", "IL--4G")}},
        {"held, then no match", IL, {conv(U"IL-", ""), conv(U"X", "IL-X")}},
        // The character the held ones broke off at is read as text before
        // restoration looks again, so unlike the one-call case above the
        // string after it is not restored.
        // Split or not, every character gets its own look for a string.
        {"held, then a new string", IL, {conv(U"IL-", ""), conv(U"IL--41", "IL-\x41")}},
        {"held, a string starting inside them", IL | NI,
         {conv(U"NI", ""), conv(U"L--41", "N\x41")}},
        {"held, then a new string one later", IL, {conv(U"IL-", ""), conv(U"XIL--41", "IL-X\x41")}},
        {"held, then a non-identical character", IL, {conv(U"IL-", ""), conv(U"\u20AC", "IL-?", 4)}},
        {"held, then flush", IL, {conv(U"IL-", ""), flush("IL-"), flush("")}},
        {"held after a GB2312 run, then flush", IL, {conv(U"中IL-", "~{VP"), flush("~}IL-")}},
        {"held after a GB2312 run, flush one byte short", IL,
         {conv(U"中IL-", "~{VP"), flush("", 4, E2BIG), flush("~}IL-")}},
        {"ASCII after a restored byte in a GB2312 run", IL, {conv(U"中IL--41A", "~{VP\x41~}A")}},
        {"restored byte fills the output", IL,
         {conv_room(U"IL--41X", 1, "\x41", E2BIG, 4), conv(U"X", "X")}},
        {"held, no room for them", IL,
         {conv(U"IL-", ""), conv_room(U"X", 2, "", E2BIG, 4), conv(U"X", "IL-X")}},
        {"held, room for them only", IL,
         {conv(U"IL-", ""), conv_room(U"X", 3, "IL-", E2BIG, 4), conv(U"X", "X")}},
        {"held, flush without room", IL,
         {conv(U"IL-", ""), flush("", 2, E2BIG), flush("IL-", 3)}},
        // A reset owes no "~}" but keeps what restoration holds: the next
        // flush writes it, or the next call picks it up.
        {"held, then a plain reset, then flush", IL, {conv(U"IL-", ""), reset(), flush("IL-")}},
        {"held, then a plain reset, then the rest", IL, {conv(U"IL-", ""), reset(), conv(U"-41", "A")}},
        {"GB2312 run and held characters, then a reset", IL,
         {conv(U"中IL-", "~{VP"), reset(), flush("IL-"), conv(U"中", "~{VP")}},
        // Held text comes before anything after it, whatever the flags become.
        {"restoration turned off while held", IL,
         {conv(U"AIL-", "A"), set_flags(0), conv(U"-41B", "IL--41B"), flush("")}},
        {"restoration turned off while held, no room", IL,
         {conv(U"AIL-", "A"), set_flags(0), conv_room(U"-41B", 2, "", E2BIG, 16), conv(U"-41B", "IL--41B")}},
        {"restoration turned off while held, then flush", IL,
         {conv(U"AIL-", "A"), set_flags(0), flush("IL-")}},
    };
    return list;
}

TEST(HexRestore, EdgeCases) {
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    for (const restore_case &c : cases()) {
        SCOPED_TRACE(c.name);
        generic_iconv_state *cd = m.open_attr(static_cast<int>(c.flags), nullptr);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        int n = 0;
        for (const step &s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            if (s.k == kind::reset) {
                EXPECT_EQ(m.iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
                continue;
            }
            if (s.k == kind::set_flags) {
                int flags = static_cast<int>(s.room);
                EXPECT_EQ(m.iconvctl(cd, REQ_SET_FLAGS, &flags), 0);
                continue;
            }
            call_result r;
            if (s.k == kind::flush) {
                r = flush_once(m, cd, s.room);
            } else {
                bytes in;
                for (uint32_t v : s.text) {
                    bytes one = ucs4be({v});
                    in.insert(in.end(), one.begin(), one.end());
                }
                r = convert_once(m, cd, in, s.room);
            }
            EXPECT_EQ(as_text(r.out), s.out);
            EXPECT_EQ(r.err, s.err);
            if (s.err == 0) {
                EXPECT_EQ(r.ret, s.ret_or_left);
                EXPECT_EQ(r.in_left, 0u);
            } else {
                EXPECT_EQ(r.ret, FAILED);
                if (s.k == kind::convert) {
                    EXPECT_EQ(r.in_left, s.ret_or_left);
                }
            }
        }
        m.close(cd);
    }
}

// A host that splits UCS-4 input inside a character of a string: the
// characters before it are held and the string completes in the next call.
TEST(HexRestore, IncompleteCharacterKeepsTheCandidate) {
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held from an earlier call" : "in one call");
        generic_iconv_state *cd = m.open_attr(static_cast<int>(IL), nullptr);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        bytes first = ucs4be(U"IL-");
        if (held) {
            call_result r = convert_once(m, cd, first, 64);
            ASSERT_EQ(r.ret, 0u);
            ASSERT_TRUE(r.out.empty());
            first.clear();
        }
        first.insert(first.end(), {0x00, 0x00});
        call_result r = convert_once(m, cd, first, 64);
        EXPECT_EQ(r.err, EINVAL);
        EXPECT_EQ(r.in_left, 2u);
        EXPECT_EQ(as_text(r.out), "");
        // The two bytes left over and the rest of "-": then "41".
        bytes rest = {0x00, 0x00, 0x00, 0x2D};
        bytes tail = ucs4be(U"41");
        rest.insert(rest.end(), tail.begin(), tail.end());
        r = convert_once(m, cd, rest, 64);
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(as_text(r.out), "\x41");
        m.close(cd);
    }
}

TEST(HexRestore, EveryByteValueRestores) {
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    generic_iconv_state *cd = m.open_attr(static_cast<int>(IL), nullptr);
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    std::u32string text;
    std::string want;
    const char *digits = "0123456789ABCDEF";
    for (unsigned v = 0; v < 256; ++v) {
        text += U"IL--";
        text += static_cast<char32_t>(digits[v >> 4]);
        text += static_cast<char32_t>(digits[v & 15]);
        want += static_cast<char>(v);
    }
    call_result r = convert_once(m, cd, ucs4be(text), 512);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.in_left, 0u);
    EXPECT_EQ(as_text(r.out), want);
    m.close(cd);
}

}  // namespace
