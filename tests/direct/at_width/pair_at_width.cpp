// A module whose pair run works at the vector width the test last chose
// (see direct_runs_test.cpp), so that every width the processor has is
// compared with the loop.  Compiled once per pair: ICV_FROM, ICV_TO and
// ICV_RUN_AT name the descriptors and the run.

#include "icv_binding.h"
#include "pair_runs.h"

namespace {
// Test modules only: read at each open, so a handle keeps its width.
ascii::width chosen = ascii::width::scalar;
}  // namespace

extern "C" __attribute__((visibility("default"))) int icv_test_set_width(int w) {
    if (w < 0 || w > static_cast<int>(ascii::width::avx512bw) || !ascii::processor_runs(static_cast<ascii::width>(w)))
        return -1;
    chosen = static_cast<ascii::width>(w);
    return 0;
}

extern "C" generic_iconv_state *_icv_open(void) { return icv_open_pair(&ICV_FROM, &ICV_TO, ICV_RUN_AT(chosen)); }
