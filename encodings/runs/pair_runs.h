// The fast runs of the codec pairs this project binds, one file each.  A
// binding hands its pair's run to the engine through the state.
#ifndef ICVHZ_PAIR_RUNS_H
#define ICVHZ_PAIR_RUNS_H

#include "icvhz/iconv_module.h"

void ucs4be_to_hzgb2312_run(generic_iconv_state *st, icv_span *span);
void hzgb2312_to_ucs4be_run(generic_iconv_state *st, icv_span *span);

#endif
