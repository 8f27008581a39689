// _icv_iconvstr: the two bits it keeps, NUL handling, incomplete tails and
// the closing "~}" of its flush.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flags_support.h"

using namespace flagtest;
using icvtest::ucs4be;

namespace {

const loaded_module &mod() {
    // Loaded on first use and kept for all the tests here. They need no handle of their own, since
    // the whole-buffer call takes none.
    static loaded_module m(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    return m;
}

// Takes its first argument by value and returns it extended, so the shared inputs stay unchanged.
// It mostly serves to add one to three bytes after whole characters, which leaves a length that is
// not a multiple of four.
bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each character takes four bytes. Stopping at the NUL therefore leaves 8, the NUL itself and the
// character behind it.
const bytes A_NUL_B = ucs4be({0x41, 0, 0x42});
const bytes HZ_NUL_HZ = ucs4be({0x4E2D, 0, 0x4E2D});
const bytes HZ_ILL_B = ucs4be({0x4E2D, 0xD800, 0x42});

struct str_row {
    const char *what;
    bytes in;
    size_t room;
    // Bit 0x1 skips NULs instead of stopping at them, and bit 0x2 replaces illegal input,
    // including an incomplete tail, with "?".
    int flags;
    outcome expect;
};

// The room values follow from "~{VP~}", which is six bytes: four for the opening shift and the
// character, two for the closing shift. Room 4 or 5 therefore ends in E2BIG with the input used
// up, and 6 succeeds. A full output is noticed before the next character is looked at, so HZ_ILL_B
// reports E2BIG in 4 bytes but EILSEQ in 5. In the second case the illegal input is the error
// reported, although "~}" did not fit either.
const std::vector<str_row> &str_rows() {
    // An incomplete tail gives EINVAL and stays counted as unread input, whereas under 0x2 the
    // whole tail becomes a single "?", whatever its length. If that replacement does not fit, the
    // "~}" before it is taken back too, as in the row with room 6. Each character the target lacks
    // adds 4 to the result, so two euro signs give 8.
    static const std::vector<str_row> rows = {
        {"NUL ends the conversion", A_NUL_B, AMPLE, 0, {0, 0, "A", 8}},
        {"NUL ends it and the run is closed", HZ_NUL_HZ, AMPLE, 0, {0, 0, "~{VP~}", 8}},
        {"NUL skipped", A_NUL_B, AMPLE, 0x1, {0, 0, "AB", 0}},
        {"NUL skipped inside a run", HZ_NUL_HZ, AMPLE, 0x1, {0, 0, "~{VPVP~}", 0}},
        {"output exactly full at the NUL", A_NUL_B, 1, 0, {FAILED, E2BIG, "A", 8}},
        {"exactly full at the NUL, no flush", HZ_NUL_HZ, 4, 0, {FAILED, E2BIG, "~{VP", 8}},
        {"room left at the NUL", A_NUL_B, 2, 0, {0, 0, "A", 8}},
        {"exactly full before a NUL that would be skipped", ucs4be({0x41, 0}), 1, 0x1,
         {FAILED, E2BIG, "A", 4}},
        {"one stray byte", cat(ucs4be({0x41}), {0x00}), AMPLE, 0, {FAILED, EINVAL, "A", 1}},
        {"two stray bytes", cat(ucs4be({0x41}), {0x00, 0x4E}), AMPLE, 0, {FAILED, EINVAL, "A", 2}},
        {"three stray bytes", cat(ucs4be({0x41}), {0x7F, 0x00, 0x41}), AMPLE, 0, {FAILED, EINVAL, "A", 3}},
        {"one stray byte replaced", cat(ucs4be({0x41}), {0x00}), AMPLE, 0x2, {0, 0, "A?", 0}},
        {"two stray bytes replaced", cat(ucs4be({0x41}), {0x00, 0x4E}), AMPLE, 0x2, {0, 0, "A?", 0}},
        {"three stray bytes replaced", cat(ucs4be({0x41}), {0x7F, 0x00, 0x41}), AMPLE, 0x2, {0, 0, "A?", 0}},
        {"stray bytes alone", bytes{0xD8, 0x00, 0x00}, AMPLE, 0x2, {0, 0, "?", 0}},
        {"stray bytes after a run", cat(ucs4be({0x4E2D}), {0, 0}), AMPLE, 0, {FAILED, EINVAL, "~{VP~}", 2}},
        {"stray bytes replaced after a run", cat(ucs4be({0x4E2D}), {0, 0}), AMPLE, 0x2, {0, 0, "~{VP~}?", 0}},
        {"stray bytes with only CB_IGNORE_NUL", cat(ucs4be({0x41}), {0}), AMPLE, 0x1, {FAILED, EINVAL, "A", 1}},
        {"no room for the stray bytes' replacement", cat(ucs4be({0x41}), {0}), 1, 0x2, {FAILED, E2BIG, "A", 1}},
        {"no room for the replacement after a run", cat(ucs4be({0x4E2D}), {0}), 6, 0x2,
         {FAILED, E2BIG, "~{VP", 1}},
        {"no room for the closing ~}", ucs4be({0x4E2D}), 4, 0, {FAILED, E2BIG, "~{VP", 0}},
        {"one byte of room for the closing ~}", ucs4be({0x4E2D}), 5, 0, {FAILED, E2BIG, "~{VP", 0}},
        {"room for the closing ~}", ucs4be({0x4E2D}), 6, 0, {0, 0, "~{VP~}", 0}},
        {"illegal input in the middle", HZ_ILL_B, AMPLE, 0, {FAILED, EILSEQ, "~{VP~}", 8}},
        {"output full before the illegal character is reached", HZ_ILL_B, 4, 0, {FAILED, E2BIG, "~{VP", 8}},
        {"illegal, one byte of room for ~}", HZ_ILL_B, 5, 0, {FAILED, EILSEQ, "~{VP", 8}},
        {"illegal input replaced", HZ_ILL_B, AMPLE, 0x2, {0, 0, "~{VP~}?B", 0}},
        {"output full before the illegal character", ucs4be({0x41, 0xD800}), 1, 0, {FAILED, E2BIG, "A", 4}},
        {"two non-identical characters", ucs4be({0x20AC, 0x20AC}), AMPLE, 0, {8, 0, "??", 0}},
        {"zero-length input", bytes{}, AMPLE, 0, {0, 0, "", 0}},
        {"zero-length input, no room", bytes{}, 0, 0x3, {0, 0, "", 0}},
        {"input but no room", ucs4be({0x41}), 0, 0, {FAILED, E2BIG, "", 4}},
    };
    return rows;
}

TEST(IconvStr, Table) {
    for (const str_row &row : str_rows()) {
        // Names the row in a failure message. The checks do not stop at the first mismatch, so one
        // run lists all the rows that differ.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(iconvstr(mod(), row.in, row.room, row.flags).o, row.expect);
    }
}

// The pointer is null but the length passed is still 8. The pointer decides: nothing is converted,
// the length stays at 8 and the whole output room is left.
TEST(IconvStr, NullInputIsAFlush) {
    str_outcome s = iconvstr(mod(), ucs4be({0x41, 0x4E2D}), AMPLE, 0x3, true);
    EXPECT_EQ(s.o, (outcome{0, 0, "", 8}));
    EXPECT_EQ(s.out_left, AMPLE);
}

// Every bit above the lowest two is dropped: the private state sees word & 3.
TEST(IconvStr, OnlyTheLowTwoBitsCount) {
    // Each input reacts to a different behaviour: an illegal surrogate, a character the target
    // lacks, text in the form of hex escapes, a NUL, an incomplete tail, and a mixture of several.
    const bytes inputs[] = {
        ucs4be({0x41, 0xD800, 0x42}),
        ucs4be({0x41, 0x20AC, 0x42}),
        ucs4be(U"IL--41NI--4e"),
        A_NUL_B,
        cat(ucs4be({0x4E2D}), {0x00, 0x01}),
        ucs4be({0x4E2D, 0x20AC, 0, 0xD800}),
    };
    // Between them these words leave all four values of the low two bits, for example 0x3700 gives
    // 0, 0x1A01 gives 1, 0x0F02 gives 2 and 0x4203 gives 3.
    const uint32_t words[] = {0x4203, 0x4201, 0x1A01, 0x0F02, 0x3700, 0xFFFFFFFC, 0xFFFFFFFF, 0x80000002};
    for (uint32_t w : words) {
        for (size_t i = 0; i < std::size(inputs); ++i) {
            SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << w << " input " << i);
            EXPECT_EQ(iconvstr(mod(), inputs[i], AMPLE, static_cast<int>(w)).o,
                      iconvstr(mod(), inputs[i], AMPLE, static_cast<int>(w & 3)).o);
        }
    }
    // And what word & 3 does, so that the comparison above means something.
    EXPECT_EQ(iconvstr(mod(), inputs[0], AMPLE, 0x4203).o, (outcome{0, 0, "A?B", 0}));
    // On a handle, bit 0x0200 would write the surrogate as hex. Here only the 1 of 0x1A01 is left,
    // so the conversion stops at the surrogate with 8 bytes unread.
    EXPECT_EQ(iconvstr(mod(), inputs[0], AMPLE, 0x1A01).o, (outcome{FAILED, EILSEQ, "A", 8}));
    // The same word contains 0x0800, which on a handle drops the euro sign and gives "AB". The "?"
    // shows that this bit was removed.
    EXPECT_EQ(iconvstr(mod(), inputs[1], AMPLE, 0x1A01).o, (outcome{4, 0, "A?B", 0}));
    // With all bits set a handle would turn the escapes back into characters. Here they pass
    // through as plain text, since the restoration bits lie above the lowest two.
    EXPECT_EQ(iconvstr(mod(), inputs[2], AMPLE, -1).o, (outcome{0, 0, "IL--41NI--4e", 0}));
    // Bit 0x1 does survive the mask: the NUL is skipped and the input is read to its end.
    EXPECT_EQ(iconvstr(mod(), inputs[3], AMPLE, 0x4203).o, (outcome{0, 0, "AB", 0}));
}

}  // namespace
