// Binds the engine to UCS-4BE input and HZ-GB2312 output.

#include "icv_binding.h"
#include "pair_runs.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_pair(&ucs4be_desc, &hzgb2312_desc, ucs4be_to_hzgb2312_run);
}
