// The engine with codecs of the test's own, reached only through descriptors.

#include <gtest/gtest.h>

#include <string>

#include "test_codec.h"

using namespace testcodec;

// The engine library's shared entry points open through the module binding.
extern "C" generic_iconv_state *_icv_open(void) { return ICV_INVALID_HANDLE; }

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);

struct engine_run {
    // Holds what one call did: errno is kept only when the call failed and is 0 otherwise, and
    // in_left is the number of input bytes not consumed.
    size_t ret;
    int err;
    std::string out;
    size_t in_left;
};

class Engine : public ::testing::Test {
protected:
    generic_iconv_state st{};
    void open(const enc_desc *from, const enc_desc *to, uint32_t flags = 0) {
        st = generic_iconv_state{};
        st.from_enc = from;
        st.to_enc = to;
        st.flags = flags;
        ASSERT_EQ(_generic_iconv_open(&st), 1);
        // Cleared after the open, so that a test counts only the codec calls made by its own
        // conversions.
        calls = counters{};
    }
    void TearDown() override { _generic_iconv_close(&st); }
    // The engine moves the local pointers and lowers both counts, so room - ol is the number of
    // bytes written. The braced return is evaluated from left to right, which reads errno before
    // substr can allocate and disturb it.
    engine_run run(const std::string &in, size_t room = 64) {
        std::string buf(room, '\0');
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char *op = buf.data();
        size_t ol = room;
        errno = 0;
        size_t r = _generic_iconv(&st, &ip, &il, &op, &ol);
        return {r, r == FAILED ? errno : 0, buf.substr(0, room - ol), il};
    }
};

TEST_F(Engine, CodecsWithoutOptionalSlotsConvertAndFlush) {
    open(&bare_a, &bare_b);
    EXPECT_EQ(st.from_enc_udata, nullptr);
    EXPECT_EQ(st.to_enc_udata, nullptr);
    engine_run r = run("hello");
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.out, "hello");
    std::string buf(4, '\0');
    char *op = buf.data();
    size_t ol = 0;
    // A null input asks for a flush. It succeeds even with no output room, because this target has
    // no shift state to close.
    EXPECT_EQ(_generic_iconv(&st, nullptr, nullptr, &op, &ol), 0u) << "no reset slot: nothing to write";
}

TEST_F(Engine, NothingIsCalledWithoutInputOrOutput) {
    open(&bare_a, &bare_b);
    engine_run empty = run("");
    EXPECT_EQ(empty.ret, 0u);
    EXPECT_EQ(empty.err, 0);
    engine_run full = run("a", 0);
    EXPECT_EQ(full.ret, FAILED);
    EXPECT_EQ(full.err, E2BIG);
    // The counters run on across both calls, so the zero sum covers the empty input and the full
    // buffer alike. E2BIG is therefore decided before the reader is called.
    EXPECT_EQ(calls.read + calls.output + calls.to_ucs4 + calls.from_ucs4, 0);
}

// The two bare descriptors have equal contents, so what counts here is that source and target are
// the same object. The character codes then go straight from reader to writer, without the two
// mapping functions.
TEST_F(Engine, SameDescriptorPassesIncsWithoutUcs4) {
    open(&bare_a, &bare_a);
    engine_run r = run("xy");
    EXPECT_EQ(r.out, "xy");
    EXPECT_EQ(calls.to_ucs4 + calls.from_ucs4, 0);
}

TEST_F(Engine, NoUcs4FormIsIllegalInputNotNonIdentical) {
    // to_ucs4 returns 0 for 'x', which the engine treats like a malformed sequence. It stops in
    // front of that character, so "xb" is left: 2 bytes.
    open(&bare_a, &bare_b);
    engine_run r = run("axb");
    EXPECT_EQ(r.ret, FAILED);
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.in_left, 2u);
    open(&bare_a, &bare_b, CB_ILLEGAL_REPLACE_CHAR);
    engine_run replaced = run("axb");
    EXPECT_EQ(replaced.ret, 0u) << "illegal input is never counted";
    EXPECT_EQ(replaced.out, "a?b");
}

TEST_F(Engine, NoIdenticalCodeIsCountedNotAnError) {
    // from_ucs4 returns 0 for 'y', so the character is valid but the target lacks it. Without any
    // flags it becomes the target's "?" and adds to the return value, here once for each of the
    // two.
    open(&bare_a, &bare_b);
    engine_run r = run("ayby");
    EXPECT_EQ(r.ret, 2u);
    EXPECT_EQ(r.out, "a?b?");
}

TEST_F(Engine, NullStateIsReported) {
    errno = 0;
    EXPECT_EQ(_generic_iconv(nullptr, nullptr, nullptr, nullptr, nullptr), FAILED);
    EXPECT_EQ(errno, EBADF);
}

TEST(EngineOpen, FailedSourceInitSkipsTargetInit) {
    enc_desc with_init = bare();
    with_init.init_udata = init;
    generic_iconv_state st{};
    st.from_enc = &with_init;
    st.to_enc = &with_init;
    calls = counters{};
    // One descriptor serves both sides, so an init count of 1 proves that the target was never
    // tried after the source failed.
    fail_init = 1;
    EXPECT_EQ(_generic_iconv_open(&st), 0);
    // This variable is shared by the whole test program and has to be cleared again, or later
    // opens that use init would fail too.
    fail_init = 0;
    EXPECT_EQ(calls.init, 1);
    EXPECT_EQ(st.from_enc_udata, nullptr);
    EXPECT_EQ(st.to_enc_udata, nullptr);
    // Closing must also cope with a state whose open failed and which has no codec data on either
    // side.
    _generic_iconv_close(&st);
}

}  // namespace
