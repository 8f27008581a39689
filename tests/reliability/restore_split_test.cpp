// Hex restoration across calls, the cases that decide where a caller may
// split its input (the fuzz harnesses split only where no possible string is
// open).  A string split between calls is restored as in one call; held
// characters that prove no string are written, and the first character of
// the call that proves it is read without a look for a string there, so a
// string starting at it stays text.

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
        {{"N", "NI--41"}, "NNI--41"},   // held "N" proves no string: "NI--41" stays text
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

}  // namespace
