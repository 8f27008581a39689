// More than 2 GiB of shift sequences in front of one character, in one call:
// no read may grow past what its int result and a hex string can hold.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "module_loader.h"

using namespace icvtest;

namespace {

TEST(LongEscapeRun, ShiftPairsPastTwoGibibytesThenALetter) {
    // The count that once overflowed a read's length.
    const size_t pairs = 536870928;
    const size_t len = pairs * 4 + 1;
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "no room for " << len << " bytes";
    unsigned char *in = static_cast<unsigned char *>(map);
    for (size_t i = 0; i < pairs; ++i) std::memcpy(in + 4 * i, "~{~}", 4);
    in[len - 1] = 'A';

    loaded_module m(module_path("HZ-GB2312%UCS-4BE"));
    generic_iconv_state *cd = m.open();
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    unsigned char out[16];
    char *ip = reinterpret_cast<char *>(in), *op = reinterpret_cast<char *>(out);
    size_t il = len, ol = sizeof out;
    EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(il, 0u);
    ASSERT_EQ(sizeof out - ol, 4u);
    EXPECT_EQ(std::memcmp(out, "\0\0\0A", 4), 0);
    m.close(cd);
    munmap(map, len);
}

}  // namespace
