// Which kernels the processor runs: the tests of tiers.h.

#include "ascii_kernels.h"

namespace ascii {

bool processor_runs(width w) {
    switch (w) {
#define ICV_TIER_TEST(name, hz, runs) \
    case width::name: return runs;
        ICV_KERNEL_TIERS(ICV_TIER_TEST)
#undef ICV_TIER_TEST
    }
    return false;
}

width widest_width() {
    for (size_t i = sizeof WIDTHS / sizeof WIDTHS[0] - 1; i > 0; --i)
        if (processor_runs(WIDTHS[i])) return WIDTHS[i];
    return width::scalar;
}

}  // namespace ascii
