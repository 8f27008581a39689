// Binds the engine to HZ-GB2312 input and UCS-4BE output.

#include "icv_binding.h"
#include "pair_runs.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_pair(&hzgb2312_desc, &ucs4be_desc, hzgb2312_to_ucs4be_run);
}
