// Hex restoration across calls: wherever the input is split, and however
// little room a call has, the bytes are those of one call with ample room.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

bytes ascii_ucs4(const std::string &s) {
    bytes b;
    for (unsigned char c : s) b.insert(b.end(), {0, 0, 0, c});
    return b;
}

TEST(RestoreSplit, HeldCharactersAcrossCalls) {
    struct split_case {
        std::vector<std::string> calls;
        std::string out;  // all calls and the flush
    };
    const split_case cases[] = {
        {{"NI--41"}, "A"},
        {{"NI", "--41"}, "A"},          // a string split between calls
        {{"NNI--41"}, "NA"},
        {{"N", "NI--41"}, "NA"},        // held "N" proves no string, "NI--41" is one
        {{"NI-", "X"}, "NI-X"},
        {{"NI--4"}, "NI--4"},           // the flush writes what is held
        {{"N", "", "I--41"}, "A"},      // an empty call changes nothing
    };
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    for (const split_case &c : cases) {
        generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_NON_ID_RESTORE_HEX), nullptr);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        std::string out;
        for (const std::string &piece : c.calls) {
            call_result r = convert_once(m, cd, ascii_ucs4(piece), 64);
            EXPECT_EQ(r.ret, 0u) << piece;
            EXPECT_EQ(r.in_left, 0u) << piece;
            out += as_text(r.out);
        }
        out += as_text(flush_once(m, cd, 16).out);
        EXPECT_EQ(out, c.out) << c.calls.size() << " calls, first " << c.calls[0];
        m.close(cd);
    }
}

TEST(RestoreSplit, RetryAfterFullOutputContinuesExactly) {
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_NON_ID_RESTORE_HEX), nullptr);
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    EXPECT_EQ(convert_once(m, cd, ascii_ucs4("N"), 64).out.size(), 0u);
    const bytes rest = ascii_ucs4("NI--41");
    call_result tight = convert_once(m, cd, rest, 1);
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_EQ(as_text(tight.out), "N");
    bytes left(rest.end() - static_cast<long>(tight.in_left), rest.end());
    call_result more = convert_once(m, cd, left, 64);
    EXPECT_EQ(more.ret, 0u);
    EXPECT_EQ(as_text(tight.out) + as_text(more.out), "NA");
    m.close(cd);
}

}  // namespace
