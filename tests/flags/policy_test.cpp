// Behaviour flags on a handle: the illegal-input and non-identical policies,
// their precedence, hex replacement strings, E2BIG on replacements and the
// control requests, all through the built module.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "flags_support.h"

using namespace flagtest;
using icvtest::ucs4be;

namespace {

const loaded_module &mod() {
    static loaded_module m(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    return m;
}

const bytes ILLEGAL_IN = ucs4be({0x41, 0xD800, 0x42});   // A, surrogate, B
const bytes NON_ID_IN = ucs4be({0x41, 0x20AC, 0x42});    // A, euro sign, B
const bytes RESTORE_IN = ucs4be(U"IL--41NI--4e");

const std::string IL_D800 = "IL--00IL--00IL--D8IL--00";
const std::string NI_20AC = "NI--00NI--00NI--20NI--AC";

struct policy_row {
    uint32_t flags;
    outcome illegal;      // ILLEGAL_IN, ample room, then a flush
    outcome non_id;       // NON_ID_IN
    std::string restore;  // RESTORE_IN's output
};

// Result, output and input left for each word.  No row sets
// CB_NON_ID_TRANSLITERATE as the deciding bit: these handles may or may not
// find a transliteration library (that is tested with a controlled one).
const policy_row POLICY_ROWS[] = {
    {0x0000, {FAILED, EILSEQ, "A", 8}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0100, {0, 0, "AB", 0}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0002, {0, 0, "A?B", 0}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0200, {0, 0, "A" + IL_D800 + "B", 0}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0102, {0, 0, "AB", 0}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0202, {0, 0, "A?B", 0}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0302, {0, 0, "AB", 0}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    {0x1000, {FAILED, EILSEQ, "A", 8}, {4, 0, "A" + NI_20AC + "B", 0}, "IL--41NI--4e"},
    {0x1800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    {0x5000, {FAILED, EILSEQ, "A", 8}, {4, 0, "A" + NI_20AC + "B", 0}, "IL--41NI--4e"},
    // Dropping comes before transliteration, unless our own bit says otherwise.
    {0x4800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    {0x5800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    {0x24800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AEURB", 0}, "IL--41NI--4e"},
    {0x25000, {FAILED, EILSEQ, "A", 8}, {4, 0, "AEURB", 0}, "IL--41NI--4e"},
    {0x20800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    // Stopping at what the target lacks takes only what nothing else answers.
    {0x10000, {FAILED, EILSEQ, "A", 8}, {FAILED, EILSEQ, "A", 8}, "IL--41NI--4e"},
    {0x14000, {FAILED, EILSEQ, "A", 8}, {4, 0, "AEURB", 0}, "IL--41NI--4e"},
    {0x10800, {FAILED, EILSEQ, "A", 8}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    {0x11000, {FAILED, EILSEQ, "A", 8}, {4, 0, "A" + NI_20AC + "B", 0}, "IL--41NI--4e"},
    {0x1B02, {0, 0, "AB", 0}, {4, 0, "AB", 0}, "IL--41NI--4e"},
    {0x0080, {FAILED, EILSEQ, "A", 8}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x80000000, {FAILED, EILSEQ, "A", 8}, {4, 0, "A?B", 0}, "IL--41NI--4e"},
    {0x0400, {FAILED, EILSEQ, "A", 8}, {4, 0, "A?B", 0}, "ANI--4e"},
    {0x2000, {FAILED, EILSEQ, "A", 8}, {4, 0, "A?B", 0}, "IL--41N"},
    {0x2400, {FAILED, EILSEQ, "A", 8}, {4, 0, "A?B", 0}, "AN"},
    {0xFFFF, {0, 0, "AB", 0}, {4, 0, "AB", 0}, "AN"},
    // All ones include ICV_NON_ID_TRANSLIT_FIRST.
    {0xFFFFFFFF, {0, 0, "AB", 0}, {4, 0, "AEURB", 0}, "AN"},
};

// The three ways a word reaches a handle.
enum class how { open_attr, set_flags, plain_open };

generic_iconv_state *open_by(how h, uint32_t flags) {
    if (h == how::open_attr) return open_with(mod(), flags);
    generic_iconv_state *cd = mod().open();
    if (h == how::set_flags && cd != ICV_INVALID_HANDLE) {
        int w = static_cast<int>(flags);
        if (mod().iconvctl(cd, REQ_SET_FLAGS, &w) != 0) throw std::runtime_error("REQ_SET_FLAGS failed");
    }
    return cd;
}

TEST(FlagPolicies, TableThroughOpenAttrAndSetFlags) {
    for (const policy_row &row : POLICY_ROWS) {
        std::vector<how> ways = {how::open_attr, how::set_flags};
        if (row.flags == 0) ways.push_back(how::plain_open);
        for (how h : ways) {
            SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << row.flags << " way "
                                            << static_cast<int>(h));
            handle cd(mod(), open_by(h, row.flags));
            EXPECT_EQ(flags_of(mod(), cd.get()), row.flags);
            EXPECT_EQ(to_outcome(icvtest::convert_once(mod(), cd.get(), ILLEGAL_IN, AMPLE)), row.illegal);
            // Each handle converts the three inputs in turn: the shift state
            // is back in ASCII and the error of a failed call plays no part.
            EXPECT_EQ(convert_and_flush(mod(), cd.get(), NON_ID_IN), row.non_id);
            outcome r = convert_and_flush(mod(), cd.get(), RESTORE_IN);
            EXPECT_EQ(r, (outcome{0, 0, row.restore, 0}));
        }
    }
}

struct hex_row {
    std::vector<uint32_t> in;
    uint32_t flags;
    outcome expect;  // call with ample room, then a flush
};

const hex_row HEX_ROWS[] = {
    {{0x20AC}, 0x1000, {4, 0, NI_20AC, 0}},
    {{0xD800}, 0x0200, {0, 0, IL_D800, 0}},
    // Upper-case digits spelling the input bytes, high byte first.
    {{0x1F600}, 0x1000, {4, 0, "NI--00NI--01NI--F6NI--00", 0}},
    {{0xFFFFFFFF}, 0x0200, {0, 0, "IL--FFIL--FFIL--FFIL--FF", 0}},
    {{0xFFFE}, 0x0200, {0, 0, "IL--00IL--00IL--FFIL--FE", 0}},
    {{0x80000000}, 0x0200, {0, 0, "IL--80IL--00IL--00IL--00", 0}},
    // A replacement after a GB2312 character closes the run first.
    {{0x4E2D, 0x20AC}, 0x0000, {4, 0, "~{VP~}?", 0}},
    {{0x4E2D, 0x20AC}, 0x1000, {4, 0, "~{VP~}" + NI_20AC, 0}},
    {{0x4E2D, 0xD800}, 0x0002, {0, 0, "~{VP~}?", 0}},
    {{0x4E2D, 0xD800}, 0x0200, {0, 0, "~{VP~}" + IL_D800, 0}},
    {{0x4E2D, 0xD800, 0x4E2D}, 0x0200, {0, 0, "~{VP~}" + IL_D800 + "~{VP~}", 0}},
    // Dropping writes nothing, so the run stays open around it.
    {{0x4E2D, 0xD800, 0x4E2D}, 0x0100, {0, 0, "~{VPVP~}", 0}},
    {{0x4E2D, 0x20AC, 0x4E2D}, 0x0800, {4, 0, "~{VPVP~}", 0}},
    {{0x20AC, 0x20AC}, 0x0000, {8, 0, "??", 0}},
    // CB_IGNORE_NUL acts only in whole-buffer mode: a handle writes the NUL.
    {{0x41, 0, 0x42}, 0x0001, {0, 0, std::string("A\0B", 3), 0}},
    {{0x4E2D, 0, 0x4E2D}, 0xFFFFFFFF, {0, 0, std::string("~{VP~}\0~{VP~}", 13), 0}},
    {{0x20AC, 0x41, 0x1F600}, 0x1000, {8, 0, NI_20AC + "ANI--00NI--01NI--F6NI--00", 0}},
    // Each group decides only its own kind of character.
    {{0x20AC, 0xD800, 0x20AC}, 0x0A00, {8, 0, IL_D800, 0}},
    {{0x20AC, 0xD800, 0x20AC}, 0x1100, {8, 0, NI_20AC + NI_20AC, 0}},
};

TEST(FlagPolicies, ReplacementsOnAHandle) {
    for (const hex_row &row : HEX_ROWS) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << row.flags << " first 0x"
                                        << row.in[0]);
        bytes in;
        for (uint32_t c : row.in) {
            bytes one = ucs4be({c});
            in.insert(in.end(), one.begin(), one.end());
        }
        handle cd(mod(), open_with(mod(), row.flags));
        EXPECT_EQ(convert_and_flush(mod(), cd.get(), in), row.expect);
    }
}

struct e2big_row {
    std::vector<uint32_t> in;
    uint32_t flags;
    size_t room1;
    std::string out1;  // the first call fails with E2BIG
    size_t left1;
    size_t room2;
    outcome second;
};

const e2big_row E2BIG_ROWS[] = {
    // Room for 23 of the 24 bytes: nothing of the string, input not moved.
    {{0x20AC}, 0x1000, 23, "", 4, 24, {4, 0, NI_20AC, 0}},
    {{0xD800}, 0x0200, 23, "", 4, 24, {0, 0, IL_D800, 0}},
    // A fits, its replacement does not; the resumed call counts it again.
    {{0x41, 0xD800, 0x42}, 0x0200, 10, "A", 8, 25, {0, 0, IL_D800 + "B", 0}},
    {{0x41, 0x20AC, 0x42}, 0x1000, 24, "A", 8, 25, {4, 0, NI_20AC + "B", 0}},
    {{0x41, 0x20AC, 0x42}, 0x0000, 1, "A", 8, 2, {4, 0, "?B", 0}},
    // The "~}" in front of the replacement is undone with it, and the
    // writer is still in GB2312 mode for the next call.
    {{0x4E2D, 0x20AC}, 0x1000, 4 + 25, "~{VP", 4, 26, {4, 0, "~}" + NI_20AC, 0}},
    {{0x4E2D, 0xD800, 0x42}, 0x0002, 6, "~{VP", 8, 4, {0, 0, "~}?B", 0}},
    {{0x4E2D, 0x20AC, 0x42}, 0x0000, 5, "~{VP", 8, 4, {4, 0, "~}?B", 0}},
};

TEST(FlagPolicies, E2bigOnReplacementThenResume) {
    for (const e2big_row &row : E2BIG_ROWS) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << row.flags << " room "
                                        << std::dec << row.room1);
        bytes in;
        for (uint32_t c : row.in) {
            bytes one = ucs4be({c});
            in.insert(in.end(), one.begin(), one.end());
        }
        handle cd(mod(), open_with(mod(), row.flags));
        outcome first = to_outcome(icvtest::convert_once(mod(), cd.get(), in, row.room1));
        EXPECT_EQ(first, (outcome{FAILED, E2BIG, row.out1, row.left1}));
        bytes rest(in.end() - static_cast<long>(first.in_left), in.end());
        EXPECT_EQ(to_outcome(icvtest::convert_once(mod(), cd.get(), rest, row.room2)), row.second);
        // Nothing is left open: the flush has nothing to write.
        EXPECT_EQ(flush_guarded(mod(), cd.get(), AMPLE).out.size(), 0u);
    }
}

// A script of control requests on one handle: each step is a request, the
// value passed in *arg, and what must follow.
struct ctl_step {
    int request;
    int arg_in;
    int ret;
    int err;
    int arg_out;   // *arg after the call
    uint32_t word; // the flag word after the call
};

constexpr int KEEP = 0x5A5A5A5A;  // a value no request writes

const ctl_step CTL_SCRIPT[] = {
    {REQ_GET_FLAGS, KEEP, 0, 0, 0, 0},
    {REQ_GET_DISCARD, KEEP, 0, 0, 0, 0},
    {REQ_GET_TRANSLIT, KEEP, 0, 0, 0, 0},
    {REQ_GET_TRIVIAL, KEEP, 0, 0, 0, 0},
    // Either discard bit alone is reported as discarding.
    {REQ_SET_FLAGS, 0x0100, 0, 0, 0x0100, 0x0100},
    {REQ_GET_DISCARD, KEEP, 0, 0, 1, 0x0100},
    {REQ_SET_FLAGS, 0x0800, 0, 0, 0x0800, 0x0800},
    {REQ_GET_DISCARD, KEEP, 0, 0, 1, 0x0800},
    {REQ_GET_TRANSLIT, KEEP, 0, 0, 0, 0x0800},
    // Clearing clears both, and only them.
    {REQ_SET_FLAGS, 0x0382, 0, 0, 0x0382, 0x0382},
    {REQ_SET_DISCARD, 0, 0, 0, 0, 0x0282},
    {REQ_GET_DISCARD, KEEP, 0, 0, 0, 0x0282},
    // Any nonzero value sets both; competing bits stay.
    {REQ_SET_DISCARD, 5, 0, 0, 5, 0x0B82},
    {REQ_GET_DISCARD, KEEP, 0, 0, 1, 0x0B82},
    {REQ_SET_FLAGS, 0, 0, 0, 0, 0},
    {REQ_SET_DISCARD, -7, 0, 0, -7, 0x0900},
    {REQ_SET_TRANSLIT, 2, 0, 0, 2, 0x4900},
    {REQ_GET_TRANSLIT, KEEP, 0, 0, 1, 0x4900},
    {REQ_SET_TRANSLIT, 0, 0, 0, 0, 0x0900},
    {REQ_GET_TRANSLIT, KEEP, 0, 0, 0, 0x0900},
    {REQ_SET_FLAGS, -1, 0, 0, -1, 0xFFFFFFFF},
    {REQ_GET_FLAGS, KEEP, 0, 0, -1, 0xFFFFFFFF},
    {REQ_GET_TRIVIAL, KEEP, 0, 0, 0, 0xFFFFFFFF},
    {REQ_SET_TRANSLIT, 0, 0, 0, 0, 0xFFFFBFFF},
    {REQ_SET_DISCARD, 0, 0, 0, 0, 0xFFFFB6FF},
    {REQ_GET_DISCARD, KEEP, 0, 0, 0, 0xFFFFB6FF},
    {REQ_GET_TRANSLIT, KEEP, 0, 0, 0, 0xFFFFB6FF},
    // Unknown codes change nothing, not even *arg.
    {0, KEEP, -1, ENOTSUP, KEEP, 0xFFFFB6FF},
    {8, KEEP, -1, ENOTSUP, KEEP, 0xFFFFB6FF},
    {-1, KEEP, -1, ENOTSUP, KEEP, 0xFFFFB6FF},
    {INT_MIN, KEEP, -1, ENOTSUP, KEEP, 0xFFFFB6FF},
    {INT_MAX, KEEP, -1, ENOTSUP, KEEP, 0xFFFFB6FF},
    {0x104, 0, -1, ENOTSUP, 0, 0xFFFFB6FF},
    {REQ_GET_FLAGS, KEEP, 0, 0, static_cast<int>(0xFFFFB6FF), 0xFFFFB6FF},
};

TEST(ControlRequests, ScriptOnOneHandle) {
    handle cd(mod(), mod().open());
    for (size_t i = 0; i < std::size(CTL_SCRIPT); ++i) {
        const ctl_step &s = CTL_SCRIPT[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " request " << s.request);
        int arg = s.arg_in;
        ctl_result r = ctl(mod(), cd.get(), s.request, &arg);
        EXPECT_EQ(r.ret, s.ret);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(arg, s.arg_out);
        EXPECT_EQ(flags_of(mod(), cd.get()), s.word);
    }
}

TEST(ControlRequests, NullHandleAndNullArgument) {
    handle cd(mod(), open_with(mod(), 0x0302));
    for (int request = 1; request <= 7; ++request) {
        SCOPED_TRACE(request);
        int arg = KEEP;
        EXPECT_EQ(ctl(mod(), nullptr, request, &arg).ret, -1);
        EXPECT_EQ(ctl(mod(), nullptr, request, &arg).err, EBADF);
        EXPECT_EQ(arg, KEEP);
        ctl_result r = ctl(mod(), cd.get(), request, nullptr);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.err, EINVAL);
        EXPECT_EQ(flags_of(mod(), cd.get()), 0x0302u);
    }
}

// A change between calls applies from the next call on and leaves the shift
// state and held restoration characters alone.
TEST(ControlRequests, ChangesTakeEffectBetweenCalls) {
    handle cd(mod(), mod().open());
    EXPECT_EQ(to_outcome(icvtest::convert_once(mod(), cd.get(), ucs4be({0x4E2D}), AMPLE)),
              (outcome{0, 0, "~{VP", 0}));
    int discard = 1;
    ASSERT_EQ(mod().iconvctl(cd.get(), REQ_SET_DISCARD, &discard), 0);
    // Still in GB2312 mode: the dropped characters leave the run open.
    EXPECT_EQ(to_outcome(icvtest::convert_once(mod(), cd.get(), ucs4be({0x20AC, 0xD800, 0x4E2D}), AMPLE)),
              (outcome{4, 0, "VP", 0}));
    int hex = CB_NON_ID_REPLACE_HEX | CB_ILLEGAL_RESTORE_HEX;
    ASSERT_EQ(mod().iconvctl(cd.get(), REQ_SET_FLAGS, &hex), 0);
    EXPECT_EQ(to_outcome(icvtest::convert_once(mod(), cd.get(), ucs4be(U"\u20ACIL-"), AMPLE)),
              (outcome{4, 0, "~}" + NI_20AC, 0}));
    int translit = 1;  // keeps the restoration bit: the held "IL-" survives
    ASSERT_EQ(mod().iconvctl(cd.get(), REQ_SET_TRANSLIT, &translit), 0);
    EXPECT_EQ(to_outcome(icvtest::convert_once(mod(), cd.get(), ucs4be(U"-7e"), AMPLE)),
              (outcome{0, 0, "~", 0}));
    EXPECT_EQ(flush_guarded(mod(), cd.get(), AMPLE).out.size(), 0u);
}

}  // namespace
