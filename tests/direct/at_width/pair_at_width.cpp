// A module whose kernels are those of the tier the test last chose, so that
// every tier the processor runs is compared with the loop alone.  Compiled
// once per pair: ICV_FROM and ICV_TO name the codec classes, ICV_FROM_DESC
// and ICV_TO_DESC their descriptors.

#include <iterator>

#include "icv_binding.h"

namespace {
// Test modules only: read at each open, so a handle keeps its tier.
ascii::width chosen = ascii::width::scalar;
}  // namespace

extern "C" __attribute__((visibility("default"))) int icv_test_set_width(int w) {
    if (w < 0 || w >= static_cast<int>(std::size(ascii::WIDTHS)) || !ascii::processor_runs(static_cast<ascii::width>(w)))
        return -1;
    chosen = static_cast<ascii::width>(w);
    return 0;
}

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<ICV_FROM, ICV_TO>(&ICV_FROM_DESC, &ICV_TO_DESC, true, chosen);
}
