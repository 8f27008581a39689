// The forward module driven through dlopen, as a host drives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

// Each test gets a new fixture object, and with it a newly opened handle, so no shift state passes
// from one test to the next. TearDown runs before the members are destroyed, so the handle is
// closed while m still exists.
class ForwardModule : public ::testing::Test {
protected:
    loaded_module m{module_path("UCS-4BE%HZ-GB2312")};
    generic_iconv_state *cd = nullptr;
    void SetUp() override {
        cd = m.open();
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        ASSERT_NE(cd, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, so both failed values of cd must
        // be kept away from close.
        if (cd && cd != ICV_INVALID_HANDLE) m.close(cd);
    }
};

TEST_F(ForwardModule, TypicalCall) {
    call_result r = convert_once(m, cd, ucs4be({0x41, 0x4E2D, 0x42}), 64);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.in_left, 0u);
    // 0x7E 0x7B is "~{", which opens the GB2312 run, 0x56 0x50 is U+4E2D, and 0x7E 0x7D is "~}",
    // written because the following B is ASCII.
    EXPECT_EQ(r.out, (bytes{0x41, 0x7E, 0x7B, 0x56, 0x50, 0x7E, 0x7D, 0x42}));
}

struct encode_case {
    std::vector<uint32_t> in;
    std::string out;        // conversion call
    std::string flushed;    // what the flush after it writes
};

TEST_F(ForwardModule, EncoderExamples) {
    // A conversion call leaves a final run open, and its "~}" appears in the flush column. For
    // {0x4E2D, 0x7E} the tilde is ASCII, so the run is closed first and the tilde then doubled:
    // "~{VP", "~}", "~~", with nothing left to flush. The NUL case gives its length explicitly,
    // since a plain literal would end at the NUL.
    const encode_case cases[] = {
        {{0x4E2D}, "~{VP", "~}"},
        {{0x41, 0x42}, "AB", ""},
        {{0x7E}, "~~", ""},
        {{0x4E2D, 0x7E}, "~{VP~}~~", ""},
        {{0x4E2D, 0x4E2D}, "~{VPVP", "~}"},
        {{0x4E2D, 0x0A}, "~{VP~}\n", ""},
        {{0x3000}, "~{!!", "~}"},
        {{0x00B7}, "~{!$", "~}"},
        {{0x2014}, "~{!*", "~}"},
        {{0xE810, 0xE814}, "~{WzW~", "~}"},
        {{0x00A4, 0xFFE5}, "~{!h#$", "~}"},
        {{0x4E2D, 0x41, 0x4E2D}, "~{VP~}A~{VP", "~}"},
        {{0x00, 0x41}, std::string("\0A", 2), ""},
    };
    for (const encode_case &c : cases) {
        // A handle per case, so that a run left open by one cannot swallow the "~{" the next one
        // expects.
        generic_iconv_state *h = m.open();
        bytes in;
        for (uint32_t v : c.in) {
            bytes one = ucs4be({v});
            in.insert(in.end(), one.begin(), one.end());
        }
        call_result r = convert_once(m, h, in, 64);
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(as_text(r.out), c.out)
            << "first value U+" << std::hex << c.in[0];
        call_result f = flush_once(m, h, 8);
        EXPECT_EQ(f.ret, 0u);
        EXPECT_EQ(as_text(f.out), c.flushed);
        m.close(h);
    }
}

// Every input value the UCS-4 reader must accept or refuse, and what HZ makes of it.
TEST_F(ForwardModule, Ucs4Values) {
    struct value_case {
        uint32_t value;
        // 0 for an exact conversion, 4 when the one character was replaced by "?" (its four input
        // bytes are counted).
        size_t ret;        // FAILED for EILSEQ
        std::string out;
    };
    const value_case cases[] = {
        {0x00000041, 0, "A"},
        {0x0000FFFE, FAILED, ""},
        {0x0000FFFF, FAILED, ""},
        {0x0001FFFE, 4, "?"},
        {0x0000D800, FAILED, ""},
        {0x0000DFFF, FAILED, ""},
        {0x0000D7FF, 4, "?"},
        {0x0000E000, 4, "?"},
        {0x7FFFFFFF, 4, "?"},
        {0x00110000, 4, "?"},
        {0x80000000, FAILED, ""},
        {0xFFFFFFFF, FAILED, ""},
        {0xFFFE0000, FAILED, ""},  // a little-endian mark is not a mark here
        {0x00000080, 4, "?"},
        {0x000000A3, 4, "?"},
        // Older values of two GB2312 codes, written as those codes.
        {0x000030FB, 0, "~{!$~}"},
        {0x00002015, 0, "~{!*~}"},
        {0x000020AC, 4, "?"},
    };
    for (const value_case &c : cases) {
        generic_iconv_state *h = m.open();
        // The B behind the value shows whether conversion went on. An accepted value must be
        // followed by "B" in the output; a refused one leaves both characters, 8 bytes, unread.
        bytes in = ucs4be({c.value, 0x42});
        call_result r = convert_once(m, h, in, 64);
        EXPECT_EQ(r.ret, c.ret) << std::hex << c.value;
        if (c.ret == FAILED) {
            EXPECT_EQ(r.err, EILSEQ) << std::hex << c.value;
            EXPECT_EQ(r.in_left, 8u) << "input stays at the illegal character";
            EXPECT_EQ(as_text(r.out), "");
        } else {
            EXPECT_EQ(r.in_left, 0u);
            EXPECT_EQ(as_text(r.out), c.out + "B") << std::hex << c.value;
        }
        m.close(h);
    }
}

TEST_F(ForwardModule, NonIdenticalCountsFourBytesPerCharacter) {
    call_result r = convert_once(m, cd, ucs4be({0x20AC, 0x41, 0x4E2D, 0x20AC}), 64);
    // Two euro signs at four bytes each make 8. The "?" that replaces the second is ASCII, so it
    // also closes the run before it.
    EXPECT_EQ(r.ret, 8u);
    EXPECT_EQ(as_text(r.out), "?A~{VP~}?");
}

TEST_F(ForwardModule, ByteOrderMarksAreDroppedAnywhere) {
    // Marks stand at the start, between ASCII and a hanzi, and at the end. They are consumed
    // without being counted, and the last one does not close the open run.
    call_result r = convert_once(m, cd, ucs4be({0xFEFF, 0x41, 0xFEFF, 0x4E2D, 0xFEFF}), 64);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.in_left, 0u);
    EXPECT_EQ(as_text(r.out), "A~{VP");
}

TEST_F(ForwardModule, IncompleteCharacterStaysUnconsumed) {
    for (size_t stray = 1; stray <= 3; ++stray) {
        generic_iconv_state *h = m.open();
        // A, then the first bytes of a NUL.  Cut down rather than grown:
        // GCC 12 at -O3 misjudges vector::insert here (-Wstringop-overflow).
        bytes in = ucs4be({0x41, 0x00});
        // Leaves the whole A and 1 to 3 bytes of the next character. With stray 2 the input is 6
        // bytes: 4 are consumed, 2 stay for the caller to offer again with the rest.
        in.resize(4 + stray);
        call_result r = convert_once(m, h, in, 64);
        EXPECT_EQ(r.ret, FAILED);
        EXPECT_EQ(r.err, EINVAL);
        EXPECT_EQ(r.in_left, stray);
        EXPECT_EQ(as_text(r.out), "A");
        m.close(h);
    }
}

TEST_F(ForwardModule, IllegalInputStopsAfterEarlierCharacters) {
    call_result r = convert_once(m, cd, ucs4be({0x4E2D, 0xD800, 0x42}), 64);
    EXPECT_EQ(r.ret, FAILED);
    EXPECT_EQ(r.err, EILSEQ);
    // The illegal value and the B behind it, four bytes each; the hanzi before them is already
    // consumed and written.
    EXPECT_EQ(r.in_left, 8u);
    EXPECT_EQ(as_text(r.out), "~{VP");
    // The run is still open: the flush closes it.
    EXPECT_EQ(as_text(flush_once(m, cd, 8).out), "~}");
}

// For every output size, a call writes only whole characters, and resuming
// with more room continues exactly where it stopped, shift state included.
TEST_F(ForwardModule, FullOutputNeverSplitsACharacterAndRollsBackShiftState) {
    const bytes in = ucs4be({0x41, 0x4E2D, 0x4E2D, 0x7E, 0x3000, 0x20AC, 0x42, 0x7E});
    const std::string whole = "A~{VPVP~}~~~{!!~}?B~~";
    // Output lengths after each character, where a shift sequence belongs to the character that
    // needs it: A ends at 1, "~{VP" at 5, "VP" at 7, "~}~~" at 11, "~{!!" at 15, "~}?" at 18, B at
    // 19 and "~~" at 21.
    const std::vector<size_t> boundaries = {0, 1, 5, 7, 11, 15, 18, 19, 21};
    for (size_t size = 0; size <= whole.size(); ++size) {
        generic_iconv_state *h = m.open();
        call_result first = convert_once(m, h, in, size);
        const std::string got = as_text(first.out);
        EXPECT_EQ(whole.compare(0, got.size(), got), 0) << "size " << size;
        EXPECT_NE(std::find(boundaries.begin(), boundaries.end(), got.size()), boundaries.end())
            << "size " << size << " ended inside a character: " << got;
        if (size < whole.size()) {
            EXPECT_EQ(first.ret, FAILED);
            EXPECT_EQ(first.err, E2BIG);
        }
        const size_t done = in.size() - first.in_left;
        EXPECT_EQ(done % 4, 0u);
        bytes rest(in.begin() + static_cast<long>(done), in.end());
        // The same handle must be used, since it carries the shift state. At size 8 the first call
        // stops at 7, because "~}~~" needs four bytes; the run must still count as open so that
        // this call starts with "~}".
        call_result second = convert_once(m, h, rest, 64);
        EXPECT_EQ(second.err, 0);
        EXPECT_EQ(got + as_text(second.out), whole) << "size " << size;
        m.close(h);
    }
}

// A hex string is several values: when a later one does not fit, the shift
// change the first one made must be undone too.
TEST_F(ForwardModule, MultiValueReplacementRollsBackShiftState) {
    const bytes in = ucs4be({0x4E2D, 0x20AC, 0x4E2D});
    const std::string whole = "~{VP~}NI--00NI--00NI--20NI--AC~{VP";
    // Starts at 4, the room the first hanzi needs. At size 12 the "~}" and one "NI--00" would fit
    // but the other three would not. Were the handle left in ASCII mode after undoing that output,
    // the second call would omit the "~}" and the joined text would differ from whole.
    for (size_t size = 4; size < whole.size(); ++size) {
        generic_iconv_state *h = m.open_attr(CB_NON_ID_REPLACE_HEX, nullptr);
        call_result first = convert_once(m, h, in, size);
        EXPECT_EQ(first.err, E2BIG);
        const size_t done = in.size() - first.in_left;
        bytes rest(in.begin() + static_cast<long>(done), in.end());
        call_result second = convert_once(m, h, rest, 64);
        EXPECT_EQ(as_text(first.out) + as_text(second.out), whole) << "size " << size;
        m.close(h);
    }
}

TEST_F(ForwardModule, CallEndReportsE2bigWhenInputRemainsAndOutputIsFull) {
    // The A fills the output; the mark after it would write nothing, yet the
    // call cannot know that without reading it.
    call_result r = convert_once(m, cd, ucs4be({0x41, 0xFEFF}), 1);
    EXPECT_EQ(r.ret, FAILED);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.in_left, 4u);
    EXPECT_EQ(as_text(r.out), "A");
}

TEST_F(ForwardModule, EmptyInputAndEmptyOutput) {
    // No input is a success, whereas one character with no room at all is E2BIG with its four
    // bytes unread.
    call_result none = convert_once(m, cd, bytes{}, 16);
    EXPECT_EQ(none.ret, 0u);
    EXPECT_EQ(none.err, 0);
    call_result full = convert_once(m, cd, ucs4be({0x41}), 0);
    EXPECT_EQ(full.ret, FAILED);
    EXPECT_EQ(full.err, E2BIG);
    EXPECT_EQ(full.in_left, 4u);
}

TEST_F(ForwardModule, FlushClosesRunAndResets) {
    convert_once(m, cd, ucs4be({0x4E2D}), 16);
    // Room for half of "~}": the flush must write nothing and keep the run open, or the retry
    // below could not write both bytes.
    call_result small = flush_once(m, cd, 1);
    EXPECT_EQ(small.ret, FAILED);
    EXPECT_EQ(small.err, E2BIG);
    EXPECT_TRUE(small.out.empty());
    call_result ok = flush_once(m, cd, 2);
    EXPECT_EQ(ok.ret, 0u);
    EXPECT_EQ(as_text(ok.out), "~}");
    // The successful flush returned the handle to ASCII mode, so there is nothing to write and
    // zero room is enough.
    call_result again = flush_once(m, cd, 0);
    EXPECT_EQ(again.ret, 0u);
    EXPECT_TRUE(again.out.empty());
}

TEST_F(ForwardModule, FlushAfterFailedCallStillCloses) {
    // The hanzi opens a run before 0xDFFF stops the call, so the flush still owes "~}", exactly
    // its two bytes of room.
    convert_once(m, cd, ucs4be({0x4E2D, 0xDFFF}), 16);
    EXPECT_EQ(as_text(flush_once(m, cd, 2).out), "~}");
}

TEST_F(ForwardModule, ResetWithoutOutputForgetsTheOpenRun) {
    convert_once(m, cd, ucs4be({0x4E2D}), 16);
    char *null_out = nullptr;
    size_t left = 0;
    // Two forms of reset that offer nowhere to write: a null output argument, and a pointer to a
    // null buffer.
    EXPECT_EQ(m.iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(m.iconv(cd, nullptr, nullptr, &null_out, &left), 0u);
    call_result r = convert_once(m, cd, ucs4be({0x4E2D}), 16);
    // The "~{" proves the reset: with the run still open the second hanzi would be written as "VP"
    // alone.
    EXPECT_EQ(as_text(r.out), "~{VP");
}

TEST_F(ForwardModule, NullHandle) {
    // Cleared before each call, so that EBADF can come only from the call being checked.
    errno = 0;
    EXPECT_EQ(m.iconv(nullptr, nullptr, nullptr, nullptr, nullptr), FAILED);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    m.close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(ForwardModule, OpenAttrStoresEveryBit) {
    for (int word : {0, 1, 0x80, 0x12345678, 0x7FFFFFFF, -1}) {
        generic_iconv_state *h = m.open_attr(word, nullptr);
        ASSERT_NE(h, ICV_INVALID_HANDLE);
        // A value none of the words has, so a request that reports success without storing
        // anything is noticed.
        int got = 12345;
        EXPECT_EQ(m.iconvctl(h, REQ_GET_FLAGS, &got), 0);
        EXPECT_EQ(got, word);
        m.close(h);
    }
    int plain = 12345;
    EXPECT_EQ(m.iconvctl(cd, REQ_GET_FLAGS, &plain), 0);
    EXPECT_EQ(plain, 0);
}

TEST_F(ForwardModule, OpenAttrZeroBehavesLikeOpen) {
    generic_iconv_state *h = m.open_attr(0, nullptr);
    // ASCII, a character GB2312 lacks and a hanzi, so the replacement path is compared as well as
    // plain conversion.
    const bytes in = ucs4be({0x41, 0x20AC, 0x4E2D});
    call_result a = convert_once(m, h, in, 64);
    call_result b = convert_once(m, cd, in, 64);
    EXPECT_EQ(a.ret, b.ret);
    EXPECT_EQ(a.out, b.out);
    m.close(h);
}

TEST_F(ForwardModule, HandlesAreIndependent) {
    generic_iconv_state *other = m.open();
    convert_once(m, cd, ucs4be({0x4E2D}), 16);
    // While cd has a run open, the other handle must write a bare "A" with no "~}" before it, and
    // flushing it must not close the run in cd.
    call_result r = convert_once(m, other, ucs4be({0x41}), 16);
    EXPECT_EQ(as_text(r.out), "A");
    EXPECT_EQ(as_text(flush_once(m, other, 4).out), "");
    EXPECT_EQ(as_text(flush_once(m, cd, 4).out), "~}");
    m.close(other);
}

}  // namespace

namespace {

// A replacement longer than the room left: the call reports E2BIG with the
// input at the character and changes nothing past the output it reports
// (the guarded call checks the rest of the room), in every module and at
// every room short of the need.
TEST(EveryModule, ReplacementThatDoesNotFitLeavesTheRestOfTheRoomAlone) {
    const std::string euro = "\xE2\x82\xAC", zhong = "\xE4\xB8\xAD";
    // The literals with cut-off UTF-8 sequences are split before the "B" because B is a hex digit
    // and would otherwise be read as part of the escape.
    const struct {
        const char *module;
        uint32_t flags;
        bytes in;
    } cases[] = {
        {"UCS-4BE%HZ-GB2312", CB_NON_ID_REPLACE_HEX, ucs4be({0x41, 0x4E2D, 0x20AC, 0x42})},
        {"UCS-4BE%HZ-GB2312", CB_ILLEGAL_REPLACE_HEX, ucs4be({0x41, 0xD800, 0x42})},
        {"UCS-4BE%HZ-GB2312", CB_NON_ID_TRANSLITERATE, ucs4be({0x41, 0x4E2D, 0x20AC, 0x42})},
        {"UTF-8%HZ-GB2312", CB_NON_ID_REPLACE_HEX, as_bytes("A" + zhong + euro + "B")},
        {"UTF-8%HZ-GB2312", CB_ILLEGAL_REPLACE_HEX, as_bytes("A\xE4\xB8" "B")},
        {"HZ-GB2312%UCS-4BE", CB_ILLEGAL_REPLACE_HEX, as_bytes("A~{VP~}~x*B")},
        {"HZ-GB2312%UTF-8", CB_ILLEGAL_REPLACE_HEX, as_bytes("A~{VP*!~}B")},
        {"UCS-4BE%UTF-8", CB_NON_ID_REPLACE_HEX, ucs4be({0x41, 0x110000, 0x42})},
        {"UTF-8%UCS-4BE", CB_ILLEGAL_REPLACE_HEX, as_bytes("A\xF0\x9F" "B")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " flags " + std::to_string(c.flags));
        loaded_module m(module_path(c.module));
        generic_iconv_state *cd = m.open_attr(static_cast<int>(c.flags), nullptr);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        // The reference output, made with ample room; its size is the need that the rooms below
        // fall short of. All input must be consumed, so the replacement really took place.
        const call_result whole = convert_once(m, cd, c.in, 4096);
        ASSERT_EQ(whole.in_left, 0u);
        m.close(cd);
        for (size_t room = 1; room < whole.out.size(); ++room) {
            // Opened anew for each room, since a call that stopped with E2BIG may leave a run
            // open.
            cd = m.open_attr(static_cast<int>(c.flags), nullptr);
            // convert_once throws when anything past the reported output changed.
            const call_result r = convert_once(m, cd, c.in, room);
            EXPECT_EQ(r.ret, FAILED) << room;
            EXPECT_EQ(r.err, E2BIG) << room;
            // Whatever was written must be a prefix of the reference output; how long a prefix is
            // not fixed here.
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), whole.out.begin())) << room;
            m.close(cd);
        }
    }
}

}  // namespace
