// The guarded call itself: every breach of the calling rules a fake module
// commits is named, and a well-behaved call passes untouched.  Under
// AddressSanitizer a stray write into a guard area stops the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guarded_call.h"

namespace {

using icvtest::guarded_iconv;
using icvtest::guarded_args;

enum class misdeed { none, one_past, one_before, far_past, pointer_ahead, input_ahead, input_written };
misdeed g_misdeed = misdeed::none;

// Copies what fits, then commits the chosen misdeed.
size_t fake_iconv(generic_iconv_state *, char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
    // With the test's 8 input bytes and room 5, n is 5: the window ends up full and 3 input bytes
    // remain. The indexes below count from these advanced pointers.
    const size_t n = std::min(*inleft, *outleft);
    std::memcpy(*outbuf, *inbuf, n);
    *inbuf += n;
    *inleft -= n;
    *outbuf += n;
    *outleft -= n;
    switch (g_misdeed) {
    case misdeed::none: break;
    // The pointer now stands at the next free byte with *outleft bytes of room after it, so this
    // index is the first byte outside the window.
    case misdeed::one_past: (*outbuf)[*outleft] = 'X'; break;
    // Steps back over the n copied bytes and one more: index -6 when n is 5.
    case misdeed::one_before: (*outbuf)[-static_cast<long>(n) - 1] = 'X'; break;
    case misdeed::far_past: (*outbuf)[*outleft + icvtest::GUARD - 1] = 'X'; break;
    case misdeed::pointer_ahead: ++*outbuf; break;
    // The pointer moved 5 bytes but the count falls by 6, from 8 to 2.
    case misdeed::input_ahead: --*inleft; break;
    // Changes the last byte already consumed, leaving pointers and counts in agreement, so a
    // comparison of the input bytes has to find it.
    case misdeed::input_written: (*inbuf)[-1] = 'X'; break;
    }
    return 0;
}

// Picks the misdeeds that AddressSanitizer stops at the write itself. Its one caller is compiled
// under ICVTEST_ASAN, hence the attribute for other builds.
[[maybe_unused]] bool writes_into_guard(misdeed m) {
    return m == misdeed::one_past || m == misdeed::one_before || m == misdeed::far_past;
}

struct misdeed_case {
    misdeed m;
    const char *fault;  // null: the call is clean
};

const misdeed_case CASES[] = {
    {misdeed::none, nullptr},
    {misdeed::one_past, "module wrote past the offered output room"},
    {misdeed::far_past, "module wrote past the offered output room"},
    {misdeed::one_before, "module wrote before the output window"},
    {misdeed::pointer_ahead, "output pointer and count disagree"},
    {misdeed::input_ahead, "input pointer and count disagree"},
    {misdeed::input_written, "the input was written to"},
};

TEST(GuardedCall, NamesEveryBreach) {
    const std::string text = "abcdefgh";
    for (const misdeed_case &c : CASES) {
        SCOPED_TRACE(static_cast<int>(c.m));
        guarded_args s;
        s.in = reinterpret_cast<const unsigned char *>(text.data());
        s.in_len = text.size();
        // Less than the 8 bytes of input, so a clean call must stop with 5 consumed, 3 left and no
        // room over.
        s.room = 5;
        g_misdeed = c.m;
#ifdef ICVTEST_ASAN
        if (writes_into_guard(c.m)) {
            // The death test runs the call in a child process, so this process survives to try the
            // next case. No outcome comes back, hence the continue.
            EXPECT_DEATH(guarded_iconv(fake_iconv, nullptr, s), "use-after-poison");
            continue;
        }
#endif
        const icvtest::guarded_outcome r = guarded_iconv(fake_iconv, nullptr, s);
        if (!c.fault) {
            EXPECT_EQ(r.fault, nullptr);
            EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "abcde");
            EXPECT_EQ(r.consumed, 5u);
            EXPECT_EQ(r.in_left, 3u);
            EXPECT_EQ(r.out_left, 0u);
        } else {
            ASSERT_NE(r.fault, nullptr);
            EXPECT_STREQ(r.fault, c.fault);
        }
    }
    // The selector is a global shared by tests in this file, so it goes back to the harmless
    // value.
    g_misdeed = misdeed::none;
}

}  // namespace
