// The two codecs through their exported descriptors.

#include <gtest/gtest.h>

#include <cstring>

#include "HZ-GB2312.h"
#include "icvhz/iconv_module.h"

namespace {

using hz_udata = codec_udata<hz_codec>;
constexpr hz::mode G0 = hz::mode::ascii, G2 = hz::mode::gb2312;
constexpr hz::mode SHIFT_ASCII = hz::mode::ascii, SHIFT_GB2312 = hz::mode::gb2312;

// Both descriptors are asked the same question, since each fills its own hex_to_int slot and one
// could go wrong without the other.
TEST(Ucs4Codec, HexDigits) {
    // The values are the ends of the three digit ranges and the neighbours just outside them, such
    // as 0x2F and 0x3A around '0' to '9'. 0x130 and 0xFFFFFF30 end in the byte 0x30, so a version
    // that cut its argument down to one byte would take them for '0'.
    const struct { uint32_t v; int expect; } cases[] = {
        {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
        {0x2F, -1}, {0x3A, -1}, {0x40, -1}, {0x47, -1}, {0x60, -1}, {0x67, -1},
        {0xFF10, -1}, {0x130, -1}, {0xFFFFFF30u, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(ucs4be_desc.hex_to_int(c.v), c.expect) << std::hex << c.v;
        EXPECT_EQ(hzgb2312_desc.hex_to_int(c.v), c.expect) << std::hex << c.v;
    }
}

TEST(Ucs4Codec, NoCharacterIncHasNoUcs4Form) {
    // The odd starting values 7 and 99 show that the failing call writes neither the buffer nor
    // the length. On success the length is set to 4 bytes, not added to the 99.
    uint32_t buf[4] = {7, 7, 7, 7};
    size_t len = 99;
    EXPECT_EQ(ucs4be_desc.inc_to_ucs4(buf, &len, 0xFFFFFFFFu), -1);
    EXPECT_EQ(buf[0], 7u);
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(ucs4be_desc.inc_to_ucs4(buf, &len, 0x4E2D), 4);
    EXPECT_EQ(buf[0], 0x4E2Du);
    EXPECT_EQ(len, 4u);
}

TEST(Ucs4Codec, WriterNeedsFourBytes) {
    generic_iconv_state st{};
    // init_udata allocates when the pointer it is given is null, as it is in this zeroed state.
    // The test owns the result and frees it at the end.
    ASSERT_EQ(ucs4be_desc.init_udata(&st.to_enc_udata), 1);
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ucs4be_desc.output_char(&st, 0x4E2D, out, 3), 0);
    EXPECT_EQ(st._errno, E2BIG);
    // The marker byte is still there, so a writer short of room writes nothing at all rather than
    // the first three bytes.
    EXPECT_EQ(out[0], 0xAA);
    st._errno = 0;
    EXPECT_EQ(ucs4be_desc.output_char(&st, 0x4E2D, out, 4), 4);
    // The expected bytes start with zeros, so they need memcmp with a length; a string comparison
    // would stop at once.
    EXPECT_EQ(std::memcmp(out, "\x00\x00\x4E\x2D", 4), 0);
    free(st.to_enc_udata);
}

TEST(HzEncoder, UnicodeToInc) {
    // A return of 4 means mapped and 0 means no code. Only the return value tells them apart,
    // because U+0000 maps to the valid code 0. The mapping is not one to one: 0x00B7 and 0x30FB
    // both give 0xA1A4, and 0x2014 and 0x2015 both give 0xA1AA.
    const struct { uint32_t ucs4; int ret; uint32_t inc; } cases[] = {
        {0x41, 4, 0x41},     {0x00, 4, 0x00},     {0x7E, 4, 0x7E},     {0x00B7, 4, 0xA1A4},
        {0x2014, 4, 0xA1AA}, {0x3000, 4, 0xA1A1}, {0x4E2D, 4, 0xD6D0}, {0xFFE5, 4, 0xA3A4},
        {0xE810, 4, 0xD7FA}, {0x80, 0, 0},        {0xA3, 0, 0},        {0x30FB, 4, 0xA1A4},
        {0x2015, 4, 0xA1AA}, {0xFFFF, 0, 0},      {0xFFE6, 0, 0},      {0x110000, 0, 0}};
    for (const auto &c : cases) {
        // The marker must survive each row that returns 0, so a failed lookup leaves the caller's
        // variable alone.
        uint32_t inc = 0xDEADBEEF;
        EXPECT_EQ(hzgb2312_desc.ucs4_to_inc(&inc, &c.ucs4, 4), c.ret) << std::hex << c.ucs4;
        EXPECT_EQ(inc, c.ret ? c.inc : 0xDEADBEEF) << std::hex << c.ucs4;
    }
}

class HzWriter : public ::testing::Test {
protected:
    generic_iconv_state st{};
    void SetUp() override { ASSERT_EQ(hzgb2312_desc.init_udata(&st.to_enc_udata), 1); }
    void TearDown() override { free(st.to_enc_udata); }
    // Gives the tests the writer's private data, so they can read the live and saved states and
    // also set them without converting anything.
    hz_udata *u() { return static_cast<hz_udata *>(st.to_enc_udata); }
};

// In ASCII mode a GB2312 character costs four bytes: "~{" and then the two code bytes with their
// high bits cleared, so 0xD6D0 becomes 0x56 0x50, "VP". With room for three, neither the shift nor
// the mode change may happen, or the next call would start in the wrong mode.
TEST_F(HzWriter, GbCharacterNeedsShiftRoomOrNothing) {
    unsigned char out[8] = {};
    EXPECT_EQ(hzgb2312_desc.output_char(&st, 0xD6D0, out, 3), 0);
    EXPECT_EQ(st._errno, E2BIG);
    EXPECT_EQ(u()->live.writing, SHIFT_ASCII);
    EXPECT_EQ(out[0], 0);
    st._errno = 0;
    EXPECT_EQ(hzgb2312_desc.output_char(&st, 0xD6D0, out, 4), 4);
    EXPECT_EQ(u()->live.writing, SHIFT_GB2312);
    EXPECT_EQ(hzgb2312_desc.output_char(&st, 0xD6D0, out, 2), 2) << "inside a run: two bytes";
    EXPECT_EQ(hzgb2312_desc.output_char(&st, 0x7E, out, 3), 0) << "~}~~ needs four";
    st._errno = 0;
    EXPECT_EQ(hzgb2312_desc.output_char(&st, 0x7E, out, 4), 4);
    EXPECT_EQ(std::memcmp(out, "~}~~", 4), 0);
}

TEST_F(HzWriter, Reset) {
    unsigned char out[4] = {};
    EXPECT_EQ(hzgb2312_desc.reset_shift_state(&st, out, 0), 0) << "ASCII mode: nothing owed";
    EXPECT_EQ(st._errno, 0);
    // Setting the mode directly opens a run without writing its "~{", so the reset calls below are
    // judged on the closing "~}" alone.
    u()->live.writing = SHIFT_GB2312;
    st._errno = EILSEQ;
    EXPECT_EQ(hzgb2312_desc.reset_shift_state(&st, out, 4), 0) << "an error already set wins";
    st._errno = 0;
    EXPECT_EQ(hzgb2312_desc.reset_shift_state(&st, out, 1), 0);
    EXPECT_EQ(st._errno, E2BIG);
    // The mode must stay as it was after E2BIG, since the "~}" is still owed and the next call has
    // to write it.
    EXPECT_EQ(u()->live.writing, SHIFT_GB2312);
    st._errno = 0;
    EXPECT_EQ(hzgb2312_desc.reset_shift_state(&st, out, 2), 2);
    EXPECT_EQ(std::memcmp(out, "~}", 2), 0);
    EXPECT_EQ(u()->live.writing, SHIFT_ASCII);
}

// A reset puts the snapshot back too: a flush after it restores the source
// to its snapshot, which must not bring back what came before the reset.
TEST_F(HzWriter, InitOnExistingDataResetsStateAndSnapshot) {
    u()->live.writing = hz::mode::gb2312;
    u()->saved.writing = hz::mode::gb2312;
    u()->saved.escapes.len = 2;
    void *before = st.to_enc_udata;
    // The pointer is no longer null, so this call must reuse the allocation instead of replacing
    // it, which the comparison with the old address checks.
    EXPECT_EQ(hzgb2312_desc.init_udata(&st.to_enc_udata), 1);
    EXPECT_EQ(st.to_enc_udata, before);
    for (const hz_codec::state *s : {&u()->live, &u()->saved}) {
        EXPECT_EQ(s->reading, G0);
        EXPECT_EQ(s->writing, SHIFT_ASCII);
        EXPECT_EQ(s->escapes.len, 0);
    }
}

// The snapshot is valid before the first save, so a restore that comes early lands in the initial
// state and not in leftover memory.
TEST_F(HzWriter, FreshDataHasInitialSnapshot) {
    EXPECT_EQ(u()->saved.writing, SHIFT_ASCII);
    EXPECT_EQ(u()->saved.reading, G0);
    EXPECT_EQ(u()->saved.escapes.len, 0);
}

TEST_F(HzWriter, SaveAndRestoreRoundTrip) {
    hzgb2312_desc.save_udata(st.to_enc_udata);
    unsigned char out[8];
    // Three calls open a run, close it for 'A' and open it again, taking 4, 3 and 4 bytes. Each
    // one writes at the start of the buffer, as only the mode they leave behind matters here.
    hzgb2312_desc.output_char(&st, 0xD6D0, out, 8);
    hzgb2312_desc.output_char(&st, 0x41, out, 8);
    hzgb2312_desc.output_char(&st, 0xD6D0, out, 8);
    ASSERT_EQ(u()->live.writing, SHIFT_GB2312);
    hzgb2312_desc.restore_udata(st.to_enc_udata);
    EXPECT_EQ(u()->live.writing, SHIFT_ASCII);
}

}  // namespace
