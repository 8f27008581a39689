// The HZ reader driven through the slots of hzgb2312_desc on a hand-made
// state: what each input gives from each mode, what it consumes, where the
// parse position ends up and which raw bytes it keeps for a hex string.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "HZ-GB2312.h"
#include "icvhz/iconv_module.h"

namespace {

using hz_udata = codec_udata<hz_codec>;
// G0 and SHIFT_ASCII are the same value, and so are G2 and SHIFT_GB2312. The tables below compare
// both of their mode columns with the one field `reading`, so the two entries of a row must agree.
constexpr hz::mode G0 = hz::mode::ascii, G2 = hz::mode::gb2312;
constexpr hz::mode SHIFT_ASCII = hz::mode::ascii, SHIFT_GB2312 = hz::mode::gb2312;

using bytes = std::vector<unsigned char>;

// Preloaded into *inc before a read, so finding it afterwards shows that the reader stored
// nothing.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;
// Stored by a read that succeeds but takes only escapes. It differs from UNTOUCHED because here
// the reader did write *inc.
constexpr uint32_t NO_CHAR = 0xFFFFFFFF;

// The starting mode of a test case. It is separate from hz::mode, and the constructor of reader
// translates it.
enum class mode { ascii, gb };

// A literal passed here ends at its first NUL, so inputs containing 0x00 have to be written as
// byte lists. The conversion to unsigned char keeps "\x80" as 0x80 even where char is signed.
bytes b(const std::string &s) { return bytes(s.begin(), s.end()); }

// Gives hex text so that a failed comparison prints readable bytes: 0x7E 0x7B becomes "7E 7B ".
// Each byte takes exactly three characters, so two strings are equal just when the byte vectors
// are. The trailing space is part of the result, which matters when comparing with a literal such
// as "99 ".
std::string show(const bytes &v) {
    std::string s;
    // Two digits, the space and the terminating NUL.
    char buf[4];
    for (unsigned char c : v) {
        snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// What one read reports: the return value of read_char, the _errno it left (0 on success) and the
// character code, or one of the two marker values above.
struct read_result {
    int consumed;
    int err;
    uint32_t inc;
};

// A source-side state holding only what the reader touches.
class reader {
public:
    // init_udata comes before the mode is set because it puts the state back to ASCII. Only the
    // live state is changed here; the snapshot catches up when read() saves it.
    explicit reader(mode m = mode::ascii, uint32_t flags = 0) {
        st_.from_enc = &hzgb2312_desc;
        st_.to_enc = &ucs4be_desc;
        st_.flags = flags;
        EXPECT_EQ(hzgb2312_desc.init_udata(&st_.from_enc_udata), 1);
        if (m == mode::gb) u()->live.reading = hz::mode::gb2312;
    }
    // The reader owns the block that init_udata stored in from_enc_udata and releases it with
    // free. That is why copying is deleted: two copies would free the same block.
    ~reader() { free(st_.from_enc_udata); }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    hz_udata *u() { return static_cast<hz_udata *>(st_.from_enc_udata); }
    // Returns a reference to the live state, not the snapshot, so a caller who needs the state
    // before a read must copy it first.
    hz_codec::state &cur() { return u()->live; }
    generic_iconv_state &st() { return st_; }
    // Copies just the first saved_len bytes; whatever lies behind them in saved_bytes is not part
    // of the recording.
    bytes recorded() const { return bytes(st_.saved_bytes, st_.saved_bytes + st_.saved_len); }

    // One character, with the snapshot the engine takes before each read.
    read_result read(const bytes &in) {
        // The snapshot must be taken before read_char, so that restore_udata after a failure goes
        // back to the mode in front of this read. _errno is cleared as well, or an error from an
        // earlier read could be taken for one of this read.
        hzgb2312_desc.save_udata(st_.from_enc_udata);
        st_._errno = 0;
        uint32_t inc = UNTOUCHED;
        int k = hzgb2312_desc.read_char(&st_, in.data(), in.size(), &inc);
        return {k, st_._errno, inc};
    }
    // Reads as the engine does: bytes that give no character are consumed
    // and the next read starts after them.  Returns the last read, with
    // everything consumed counted.
    read_result read_past_escapes(const bytes &in) {
        // For "~{~x" the first read takes the shift alone (2 bytes, NO_CHAR) and the second fails
        // on "~x" (2 bytes), so the result carries EILSEQ with 4 consumed. The loop ends at an
        // error, at a character or at the end of input, and relies on a NO_CHAR read consuming
        // something.
        size_t pos = 0;
        read_result got{};
        do {
            got = read(bytes(in.begin() + static_cast<long>(pos), in.end()));
            pos += static_cast<size_t>(got.consumed);
        } while (got.err == 0 && got.inc == NO_CHAR && pos < in.size());
        // Replaces the count of the last read by the total; err and inc remain those of the last
        // read.
        got.consumed = static_cast<int>(pos);
        return got;
    }
    // What the engine does after a converted character.
    void converted() { st_.saved_len = 0; }

private:
    // Value-initialised before the constructor body runs, so from_enc_udata is null when
    // init_udata first sees it and saved_len starts at 0.
    generic_iconv_state st_{};
};

// One read from a fresh reader. In the rows, EILSEQ goes with a count that includes the offending
// bytes, while EINVAL goes with 0 because the incomplete character has to come again with more
// input.
struct common_case {
    const char *name;
    mode from;
    bytes in;
    int err;
    int consumed;
    uint32_t inc;  // UNTOUCHED: *inc must not be written
    hz::mode gstate_after;
    hz::mode shift_after;
};

// A hanzi code is the byte pair with both high bits set: 0x56 0x50 gives 0xD6D0. A tilde in trail
// position belongs to the pair, so "V~}" gives 0xD6FE and leaves "}" unread. Tilde LF is an escape
// without a character in ASCII mode but yields 0x0A in GB2312 mode. The limit of eight escapes
// shows in the counts: eight take 16 bytes and end the read before the letter, seven take 14 and
// leave room for the letter, giving 15.
const common_case COMMON_CASES[] = {
    // ASCII mode
    {"tilde tilde", mode::ascii, b("~~"), 0, 2, 0x7E, G0, SHIFT_ASCII},
    {"shift in then hanzi", mode::ascii, b("~{VP"), 0, 4, 0xD6D0, G2, SHIFT_GB2312},
    {"redundant shift out", mode::ascii, b("~}A"), 0, 3, 0x41, G0, SHIFT_ASCII},
    {"line continuation", mode::ascii, b("~\nA"), 0, 3, 0x41, G0, SHIFT_ASCII},
    {"line continuation at end", mode::ascii, b("~\n"), 0, 2, NO_CHAR, G0, SHIFT_ASCII},
    {"tilde other", mode::ascii, b("~xA"), EILSEQ, 2, UNTOUCHED, G0, SHIFT_ASCII},
    {"tilde at end", mode::ascii, b("~"), EINVAL, 0, UNTOUCHED, G0, SHIFT_ASCII},
    {"LF", mode::ascii, b("\nA"), 0, 1, 0x0A, G0, SHIFT_ASCII},
    {"space", mode::ascii, b(" A"), 0, 1, 0x20, G0, SHIFT_ASCII},
    {"DEL", mode::ascii, {0x7F, 0x41}, 0, 1, 0x7F, G0, SHIFT_ASCII},
    {"NUL", mode::ascii, {0x00, 0x41}, 0, 1, 0x00, G0, SHIFT_ASCII},
    {"56 50 is two letters", mode::ascii, b("VP"), 0, 1, 0x56, G0, SHIFT_ASCII},
    {"shift in at end", mode::ascii, b("~{"), 0, 2, NO_CHAR, G2, SHIFT_GB2312},
    {"redundant shift out at end", mode::ascii, b("~}"), 0, 2, NO_CHAR, G0, SHIFT_ASCII},
    {"shift in twice", mode::ascii, b("~{~{VP"), 0, 6, 0xD6D0, G2, SHIFT_GB2312},
    // A read stops after eight escapes, so its length stays small.
    {"nine escapes", mode::ascii, b("~}~}~}~}~}~}~}~}~}A"), 0, 16, NO_CHAR, G0, SHIFT_ASCII},
    {"eight escapes then a letter", mode::ascii, b("~{~}~{~}~{~}~{~}A"), 0, 16, NO_CHAR, G0,
     SHIFT_ASCII},
    {"seven escapes then a letter", mode::ascii, b("~{~}~{~}~{~}~\nA"), 0, 15, 0x41, G0,
     SHIFT_ASCII},
    {"shift in and out then letter", mode::ascii, b("~{~}A"), 0, 5, 0x41, G0, SHIFT_ASCII},
    {"shift in then tilde tilde", mode::ascii, b("~{~~"), 0, 4, 0x7E, G2, SHIFT_GB2312},
    // Escapes in front of an offence go on their own, so that where a
    // reading stops does not depend on how the input is split.
    {"escape then high byte", mode::ascii, {0x7E, 0x7B, 0x7E, 0x7D, 0xB0}, 0, 4, NO_CHAR, G0, SHIFT_ASCII},
    // GB2312 mode
    {"GB tilde tilde", mode::gb, b("~~VP"), 0, 2, 0x7E, G2, SHIFT_GB2312},
    {"GB redundant shift in", mode::gb, b("~{VP"), 0, 4, 0xD6D0, G2, SHIFT_GB2312},
    {"GB shift out then letter", mode::gb, b("~}B"), 0, 3, 0x42, G0, SHIFT_ASCII},
    {"GB tilde LF", mode::gb, b("~\nVP"), 0, 2, 0x0A, G2, SHIFT_GB2312},
    {"GB tilde other", mode::gb, b("~xVP"), EILSEQ, 2, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB tilde at end", mode::gb, b("~"), EINVAL, 0, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB LF", mode::gb, b("\nVP"), EILSEQ, 1, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB space", mode::gb, b(" VP"), EILSEQ, 1, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB 56 50", mode::gb, b("VPVP"), 0, 2, 0xD6D0, G2, SHIFT_GB2312},
    {"GB first code", mode::gb, b("!!"), 0, 2, 0xA1A1, G2, SHIFT_GB2312},
    {"GB last lead, tilde trail", mode::gb, b("w~"), 0, 2, 0xF7FE, G2, SHIFT_GB2312},
    {"GB tilde trail then shift out", mode::gb, b("V~}"), 0, 2, 0xD6FE, G2, SHIFT_GB2312},
    {"GB lead above 0x77", mode::gb, b("xP"), EILSEQ, 1, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB lead 0x7F", mode::gb, {0x7F, 0x50}, EILSEQ, 1, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB lead at end", mode::gb, b("V"), EINVAL, 0, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB trail space", mode::gb, b("V P"), EILSEQ, 2, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB trail 0x7F", mode::gb, {0x56, 0x7F}, EILSEQ, 2, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB trail high", mode::gb, {0x56, 0xD0}, EILSEQ, 2, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB redundant shift in at end", mode::gb, b("~{"), 0, 2, NO_CHAR, G2, SHIFT_GB2312},
    // A code GB2312 leaves unassigned is illegal input.
    {"GB unassigned pair", mode::gb, b("*!"), EILSEQ, 2, UNTOUCHED, G2, SHIFT_GB2312},
    {"GB shift out at end", mode::gb, b("~}"), 0, 2, NO_CHAR, G0, SHIFT_ASCII},
    {"GB shift out then high byte", mode::gb, {0x7E, 0x7D, 0xC1}, 0, 2, NO_CHAR, G0, SHIFT_ASCII},
};

// Each row gets its own reader with no flags, so neither a mode nor a recording can carry over
// from the row before.
TEST(HzReader, CommonInputsInBothModes) {
    for (const common_case &c : COMMON_CASES) {
        SCOPED_TRACE(c.name);
        reader r(c.from);
        read_result got = r.read(c.in);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.consumed, c.consumed);
        EXPECT_EQ(got.inc, c.inc);
        EXPECT_EQ(r.cur().reading, c.gstate_after);
        // Between characters the recovery point is the mode itself.
        EXPECT_EQ(r.cur().reading, c.gstate_after);
        EXPECT_EQ(r.cur().reading, c.shift_after);
        EXPECT_EQ(r.st().saved_len, 0u) << "recorded without a hex flag";
    }
}

TEST(HzReader, EveryHighByteIsIllegalAloneInBothModes) {
    for (mode m : {mode::ascii, mode::gb}) {
        for (unsigned v = 0x80; v <= 0xFF; ++v) {
            reader r(m);
            // The two 0x41 bytes would make a valid trail byte in GB2312 mode. A count of 1
            // therefore proves that the high byte is rejected on its own, without waiting for or
            // swallowing its successor.
            read_result got = r.read({static_cast<unsigned char>(v), 0x41, 0x41});
            ASSERT_EQ(got.err, EILSEQ) << std::hex << v;
            ASSERT_EQ(got.consumed, 1) << std::hex << v;
            ASSERT_EQ(r.cur().reading, m == mode::gb ? G2 : G0) << std::hex << v;
        }
    }
}

// Walks the lead bytes first with a fixed trail, then the trail bytes with a fixed lead, so a
// wrong range limit on either side shows at the exact byte value.
TEST(HzReader, EveryLeadAndTrailByteOfGbMode) {
    for (unsigned lead = 0x00; lead <= 0x7F; ++lead) {
        if (lead == 0x7E) continue;  // an escape, covered above
        reader r(mode::gb);
        read_result got = r.read({static_cast<unsigned char>(lead), 0x50});
        const bool is_lead = lead >= 0x21 && lead <= 0x77;
        // A lead in range is not enough, as the pair must also have a character. Lead 0x2A is in
        // range but its row is unassigned, so the read fails with EILSEQ and still consumes 2
        // bytes, whereas 0x20 fails as a lead and consumes 1.
        const bool assigned = is_lead && hz::pair_ucs4(static_cast<unsigned char>(lead), 0x50) != 0;
        ASSERT_EQ(got.err, assigned ? 0 : EILSEQ) << std::hex << lead;
        ASSERT_EQ(got.consumed, is_lead ? 2 : 1) << std::hex << lead;
    }
    for (unsigned trail = 0x00; trail <= 0xFF; ++trail) {
        reader r(mode::gb);
        // The row of lead 0x30 has a character at each of its 94 positions, so the trail range
        // alone decides the outcome and no table lookup is needed. The third byte must stay
        // unread, whether or not the trail is good.
        read_result got = r.read({0x30, static_cast<unsigned char>(trail), 0x21});
        const bool ok = trail >= 0x21 && trail <= 0x7E;
        ASSERT_EQ(got.err, ok ? 0 : EILSEQ) << std::hex << trail;
        ASSERT_EQ(got.consumed, 2) << std::hex << trail;
        if (ok) {
            // For trail 0x21 this is 0x3021 | 0x8080 = 0xB0A1.
            ASSERT_EQ(got.inc, (0x3000u | trail) | 0x8080u);
        }
        ASSERT_EQ(r.cur().reading, G2);
    }
}

// Failures with recording on: the bytes kept are what a hex string spells.
struct failure_case {
    // The rows here are run through read_past_escapes, so the count and the recording cover all
    // the reads up to the failure, not just the failing one.
    const char *name;
    mode from;
    bytes in;
    int err;
    int consumed;
    // Includes the shifts taken in front of the offence: they stay in effect although the
    // character behind them is illegal.
    hz::mode gstate_after;
    bytes recorded;
};

// No row has more than eight escapes, so each recording equals the entire input. In "~{~}~x" one
// read takes both shifts (4 bytes) and the next fails on "~x" (2 bytes), which makes 6 consumed
// and 6 recorded.
const failure_case FAILURE_CASES[] = {
    {"high byte, ASCII", mode::ascii, {0x80}, EILSEQ, 1, G0, {0x80}},
    {"high byte, GB", mode::gb, {0xFF}, EILSEQ, 1, G2, {0xFF}},
    {"tilde other, ASCII", mode::ascii, b("~x"), EILSEQ, 2, G0, b("~x")},
    {"line continuation then high byte", mode::ascii, {0x7E, 0x0A, 0x80}, EILSEQ, 3, G0,
     {0x7E, 0x0A, 0x80}},
    {"shift in then tilde other", mode::ascii, b("~{~x"), EILSEQ, 4, G2, b("~{~x")},
    {"redundant shift out then tilde other", mode::ascii, b("~}~x"), EILSEQ, 4, G0, b("~}~x")},
    {"shift in then control byte", mode::ascii, {0x7E, 0x7B, 0x10}, EILSEQ, 3, G2, {0x7E, 0x7B, 0x10}},
    {"shift in and out then tilde other", mode::ascii, b("~{~}~x"), EILSEQ, 6, G0, b("~{~}~x")},
    {"lead byte due, space", mode::gb, b(" "), EILSEQ, 1, G2, b(" ")},
    {"bad trail", mode::gb, b("V "), EILSEQ, 2, G2, b("V ")},
    {"shift out then high byte", mode::gb, {0x7E, 0x7D, 0x80}, EILSEQ, 3, G0, {0x7E, 0x7D, 0x80}},
    {"shift out and in then bad trail", mode::gb, {0x7E, 0x7D, 0x7E, 0x7B, 0x56, 0x0A}, EILSEQ, 6, G2,
     {0x7E, 0x7D, 0x7E, 0x7B, 0x56, 0x0A}},
};

TEST(HzReader, FailuresConsumeThroughTheOffendingByteAndRecordItsBytes) {
    for (const failure_case &c : FAILURE_CASES) {
        SCOPED_TRACE(c.name);
        // This flag is what switches recording on; with flags of 0 the recording would stay empty.
        reader r(c.from, CB_ILLEGAL_REPLACE_HEX);
        read_result got = r.read_past_escapes(c.in);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.consumed, c.consumed);
        // read() sets the marker again for each call, so this speaks of the failing read only, not
        // of the NO_CHAR stored by an escape read before it.
        EXPECT_EQ(got.inc, UNTOUCHED);
        EXPECT_EQ(r.cur().reading, c.gstate_after);
        EXPECT_EQ(r.cur().reading, c.gstate_after);
        EXPECT_EQ(show(r.recorded()), show(c.recorded));
    }
}

TEST(HzReader, IncompleteInputConsumesAndRecordsNothing) {
    const struct {
        const char *name;
        mode from;
        bytes in;
        hz::mode gstate_after;
        hz::mode shift_after;
    } cases[] = {
        {"tilde, ASCII", mode::ascii, b("~"), G0, SHIFT_ASCII},
        {"tilde, GB", mode::gb, b("~"), G2, SHIFT_GB2312},
        {"lead byte", mode::gb, b("V"), G2, SHIFT_GB2312},
        // Escapes in front of the incomplete character are consumed on
        // their own and stay in effect.
        {"shift in then lead byte", mode::ascii, b("~{V"), G2, SHIFT_GB2312},
        {"shift in then tilde", mode::ascii, b("~{~"), G2, SHIFT_GB2312},
        {"shift out then tilde", mode::gb, b("~}~"), G0, SHIFT_ASCII},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags that cause recording are set, so an empty change in the recording below is
        // due to the input being incomplete and not to recording being off.
        reader r(c.from, CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX);
        size_t pos = 0;
        // Takes the leading escapes off one at a time, leaving the incomplete character for the
        // read under test. For "~{V" one pass consumes 2 bytes and stops with a single byte left.
        // "~~" is excluded because it is a character, not an escape.
        for (read_result e; c.in.size() - pos >= 2 && c.in[pos] == 0x7E && c.in[pos + 1] != 0x7E; pos += 2) {
            e = r.read(bytes(c.in.begin() + static_cast<long>(pos), c.in.end()));
            ASSERT_EQ(e.err, 0);
            ASSERT_EQ(e.consumed, 2);
            ASSERT_EQ(e.inc, NO_CHAR);
        }
        // A copy of the state behind the escapes but in front of the incomplete character. For
        // "~}~" from GB2312 mode it is already ASCII, and that is what the restore further down
        // must return to.
        const hz_codec::state before = r.cur();
        // A leftover recording must survive untouched.
        r.st().saved_bytes[0] = 0x99;
        // A read that gets through replaces such leftovers, but an incomplete one is repeated
        // later with more input and so must not disturb what is recorded.
        r.st().saved_len = 1;
        read_result got = r.read(bytes(c.in.begin() + static_cast<long>(pos), c.in.end()));
        EXPECT_EQ(got.err, EINVAL);
        EXPECT_EQ(got.consumed, 0);
        EXPECT_EQ(got.inc, UNTOUCHED);
        EXPECT_EQ(r.cur().reading, c.gstate_after);
        EXPECT_EQ(r.cur().reading, c.gstate_after);
        EXPECT_EQ(r.cur().reading, c.shift_after);
        EXPECT_EQ(show(r.recorded()), "99 ");
        // read() took its snapshot after the escapes had been consumed, so restoring undoes only
        // the failed read and keeps the shifts.
        hzgb2312_desc.restore_udata(r.u());
        EXPECT_EQ(r.cur().reading, before.reading);
        EXPECT_EQ(r.cur().reading, before.reading);
    }
}

// The counts 1, 4 and 3 add up to the 8 bytes of the text: "~{" is counted with the hanzi and "~}"
// with the B. A caller advancing by the count thus never has to look at escapes itself.
TEST(HzReader, ShiftSequencesAreCountedWithTheFollowingCharacter) {
    reader r;
    const bytes text = b("A~{VP~}B");
    const struct {
        uint32_t inc;
        int consumed;
    } want[] = {{0x41, 1}, {0xD6D0, 4}, {0x42, 3}};
    size_t pos = 0;
    for (const auto &w : want) {
        read_result got = r.read(bytes(text.begin() + static_cast<long>(pos), text.end()));
        ASSERT_EQ(got.err, 0);
        EXPECT_EQ(got.inc, w.inc);
        EXPECT_EQ(got.consumed, w.consumed);
        pos += static_cast<size_t>(got.consumed);
    }
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(r.cur().reading, SHIFT_ASCII);
}

TEST(HzReader, ShiftInAloneCarriesTheModeIntoTheNextCall) {
    reader r;
    read_result got = r.read(b("~{"));
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.consumed, 2);
    EXPECT_EQ(got.inc, NO_CHAR);
    EXPECT_EQ(r.cur().reading, SHIFT_GB2312);
    // The mode is kept in the live state between calls, and the snapshot taken in front of this
    // read copies it without resetting it. Otherwise 0x56 would come out as the letter V.
    got = r.read(b("VP"));
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.consumed, 2);
    EXPECT_EQ(got.inc, 0xD6D0u);
}

TEST(HzReader, ShiftInTwiceIsRedundantAndStaysInGbMode) {
    reader r;
    read_result got = r.read(b("~{~{"));
    // The second shift changes no mode but is still consumed, and both fit into one read, hence 4
    // bytes.
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.inc, NO_CHAR);
    EXPECT_EQ(got.consumed, 4);
    EXPECT_EQ(r.cur().reading, G2);
    EXPECT_EQ(r.cur().reading, SHIFT_GB2312);
    // The reader goes on in GB2312 mode from there.
    got = r.read(b("VP"));
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.inc, 0xD6D0u);
}

// Successful reads with recording on: the raw bytes, behind the escapes read
// in front of them.
TEST(HzReader, RecordingOfCharacters) {
    // Either of the two hex replacement flags is enough to record. The last row shows that
    // character replacement and hex restoration do not record by themselves.
    const struct {
        const char *name;
        mode from;
        bytes in;
        uint32_t flags;
        bytes recorded;
    } cases[] = {
        {"letter", mode::ascii, b("A"), CB_ILLEGAL_REPLACE_HEX, b("A")},
        {"tilde", mode::ascii, b("~~"), CB_ILLEGAL_REPLACE_HEX, b("~~")},
        {"hanzi after shift in", mode::ascii, b("~{VP"), CB_NON_ID_REPLACE_HEX, b("~{VP")},
        {"hanzi", mode::gb, b("VP"), CB_ILLEGAL_REPLACE_HEX, b("VP")},
        {"letter after shift out", mode::gb, b("~}A"), CB_ILLEGAL_REPLACE_HEX, b("~}A")},
        {"tilde LF", mode::gb, b("~\n"), CB_ILLEGAL_REPLACE_HEX, b("~\n")},
        {"tilde in a run", mode::gb, b("~~"), CB_ILLEGAL_REPLACE_HEX, b("~~")},
        {"shift in alone", mode::ascii, b("~{"), CB_ILLEGAL_REPLACE_HEX, b("~{")},
        {"shift out alone", mode::gb, b("~}"), CB_ILLEGAL_REPLACE_HEX, b("~}")},
        {"round trip of modes", mode::ascii, b("~{~}A"), CB_ILLEGAL_REPLACE_HEX, b("~{~}A")},
        {"round trip of modes, GB", mode::gb, b("~}~{VP"), CB_ILLEGAL_REPLACE_HEX, b("~}~{VP")},
        {"no hex flag", mode::ascii, b("~{VP"), CB_ILLEGAL_REPLACE_CHAR | CB_ILLEGAL_RESTORE_HEX, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reader r(c.from, c.flags);
        read_result got = r.read(c.in);
        ASSERT_EQ(got.err, 0);
        // The whole input must go in a single read; otherwise the recording checked next would
        // cover only part of it.
        ASSERT_EQ(static_cast<size_t>(got.consumed), c.in.size());
        EXPECT_EQ(show(r.recorded()), show(c.recorded));
    }
}

TEST(HzReader, ShiftSequenceLeftByAnEscapeOnlyReadPrefixesTheNextCharacter) {
    // ASCII: "~{" ends a buffer; the next character is recorded behind "~{"
    // although its own call did not change the mode.
    {
        // The recording has to outlive the call that read only "~{", since a hex string for the
        // next character must spell the shift that gave its bytes their meaning.
        reader r(mode::ascii, CB_ILLEGAL_REPLACE_HEX);
        ASSERT_EQ(r.read(b("~{")).inc, NO_CHAR);
        read_result got = r.read(b("VP"));
        ASSERT_EQ(got.err, 0);
        EXPECT_EQ(show(r.recorded()), show(b("~{VP")));
        // Once a character is converted the shift in front of it is used up, so the same two bytes
        // are now recorded alone.
        r.converted();
        got = r.read(b("VP"));
        EXPECT_EQ(show(r.recorded()), show(b("VP")));
    }
    // GB2312: the same with "~}", for an illegal byte.
    {
        reader r(mode::gb, CB_ILLEGAL_REPLACE_HEX);
        ASSERT_EQ(r.read(b("~}")).inc, NO_CHAR);
        read_result got = r.read({0x90});
        ASSERT_EQ(got.err, EILSEQ);
        EXPECT_EQ(show(r.recorded()), show({0x7E, 0x7D, 0x90}));
    }
    // Something else left behind is dropped, not prefixed.
    {
        // These two bytes are put there by hand and no escape-only read precedes them, so the next
        // read must start its recording afresh.
        reader r(mode::ascii, CB_ILLEGAL_REPLACE_HEX);
        r.st().saved_bytes[0] = 0x41;
        r.st().saved_bytes[1] = 0x42;
        r.st().saved_len = 2;
        r.read(b("C"));
        EXPECT_EQ(show(r.recorded()), show(b("C")));
    }
}

// However many escapes stand in front of a character, a recording keeps the
// last eight behind the shift sequence of the mode before them, so a hex
// string spells it whole; where the reads end does not matter.
TEST(HzReader, RecordingKeepsTheLastEightEscapes) {
    // Ten escapes and the high byte make 21 bytes. The first two escapes are folded into "~}", the
    // shift for the ASCII mode they end in, and the last eight are kept: 2 + 16 + 1 = 19 bytes
    // recorded.
    const bytes text = b("~{~}~{~}~{~}~{~}~{~}\x80");
    const bytes want = b("~}~{~}~{~}~{~}~{~}\x80");
    // Cuts the text into pieces of each length from one byte up to the whole, because the
    // recording must not depend on where the buffers end.
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        SCOPED_TRACE(piece);
        reader r(mode::ascii, CB_ILLEGAL_REPLACE_HEX);
        size_t pos = 0;
        read_result got{};
        while (pos < text.size()) {
            const size_t end = std::min(text.size(), pos + piece);
            got = r.read(bytes(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(end)));
            // With pieces of one byte the first "~" is incomplete. The retry gets the rest of the
            // text, takes escapes up to the limit (16 bytes), and the loop goes on from there: 16,
            // then 4, then the high byte.
            if (got.err == EINVAL) {
                // As the engine does: the cut character comes again with more input.
                hzgb2312_desc.restore_udata(r.u());
                got = r.read(bytes(text.begin() + static_cast<long>(pos), text.end()));
            }
            ASSERT_TRUE(got.err == 0 || got.err == EILSEQ);
            pos += static_cast<size_t>(got.consumed);
        }
        EXPECT_EQ(got.err, EILSEQ);
        EXPECT_EQ(show(r.recorded()), show(want));
    }
}

TEST(HzReader, RecordingOfTheSpecimenIllegalShiftIn) {
    reader r(mode::ascii, CB_ILLEGAL_REPLACE_HEX);
    // After the shift, 0x10 lies below the first lead byte 0x21, so it is illegal as a single
    // byte: 2 + 1 = 3 consumed.
    read_result got = r.read_past_escapes({0x7E, 0x7B, 0x10});
    EXPECT_EQ(got.err, EILSEQ);
    EXPECT_EQ(got.consumed, 3);
    EXPECT_EQ(show(r.recorded()), show({0x7E, 0x7B, 0x10}));
}

// Codes below 0x80 map to themselves and two-byte codes go through the GB2312 table. Values just
// outside the code area, such as 0xF7FF and 0xF8A1, are refused like the unassigned ones within
// it.
TEST(HzReader, IncToUcs4) {
    const struct {
        uint32_t inc;
        int ret;
        uint32_t ucs4;  // UNTOUCHED when nothing is stored
    } cases[] = {
        {0xD6D0, 4, 0x4E2D},     {0x41, 4, 0x41},         {0, 4, 0},
        {0x7E, 4, 0x7E},         {0x7F, 4, 0x7F},         {0xA1A1, 4, 0x3000},
        {0xA1A4, 4, 0x00B7},     {0xA1AA, 4, 0x2014},     {0xF7FE, 4, 0x9F44},
        {0xA0A0, 0, UNTOUCHED},  {0xF7FF, 0, UNTOUCHED},  {0xF8A1, 0, UNTOUCHED},
        // Codes GB2312 leaves unassigned have no value.
        {0xAAA1, 0, UNTOUCHED},  {0xA2A1, 0, UNTOUCHED},  {0xA9A1, 0, UNTOUCHED},
    };
    for (const auto &c : cases) {
        uint32_t ucs4 = UNTOUCHED;
        // An arbitrary value other than 4, so that a refused code can be seen to leave the length
        // alone as well as the output.
        size_t len = 99;
        int ret = hzgb2312_desc.inc_to_ucs4(&ucs4, &len, c.inc);
        EXPECT_EQ(ret, c.ret) << std::hex << c.inc;
        EXPECT_EQ(ucs4, c.ucs4) << std::hex << c.inc;
        EXPECT_EQ(len, c.ret == 4 ? 4u : 99u) << std::hex << c.inc;
    }
}

TEST(HzReader, FreshStateAndSnapshotAreInitial) {
    generic_iconv_state st{};
    ASSERT_EQ(hzgb2312_desc.init_udata(&st.from_enc_udata), 1);
    hz_udata *u = static_cast<hz_udata *>(st.from_enc_udata);
    // The snapshot is checked too, because a restore before the first save would otherwise bring
    // in an undefined mode.
    for (const hz_codec::state *s : {&u->live, &u->saved}) {
        EXPECT_EQ(s->reading, G0);
        EXPECT_EQ(s->escapes.len, 0);
    }
    // Re-initialising puts both back.
    u->live.reading = hz::mode::gb2312;
    // Copies the GB2312 mode into the snapshot, so both states are dirty and the second init_udata
    // has to reset each of them.
    hzgb2312_desc.save_udata(u);
    void *same = st.from_enc_udata;
    ASSERT_EQ(hzgb2312_desc.init_udata(&st.from_enc_udata), 1);
    // The existing block is reused rather than replaced, so pointers to it such as `u` stay valid
    // and the single free at the end is enough.
    EXPECT_EQ(st.from_enc_udata, same);
    EXPECT_EQ(u->live.reading, SHIFT_ASCII);
    EXPECT_EQ(u->saved.reading, SHIFT_ASCII);
    free(st.from_enc_udata);
}

}  // namespace
