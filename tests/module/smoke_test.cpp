/*
 * Converts "A", one hanzi and "B" through a loaded module in a single call, checking that the run
 * closes before the "B".
 */
#include <gtest/gtest.h>

#include "module_loader.h"

using namespace icvtest;

TEST(ModuleSmoke, TypicalCallConvertsAsciiAndHanzi) {
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    generic_iconv_state *cd = m.open();
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    call_result r = convert_once(m, cd, ucs4be({0x41, 0x4E2D, 0x42}), 64);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.in_left, 0u);
    EXPECT_EQ(as_text(r.out), "A~{VP~}B");
    m.close(cd);
}
