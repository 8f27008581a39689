// The fast runs of the codec pairs this project binds, one file each.  A
// binding hands its pair's run to the engine through the state.  The plain
// name is the run at the widest kernels the processor runs; the _at form
// gives the same run at a fixed width the processor runs, for tests.
#ifndef ICVHZ_PAIR_RUNS_H
#define ICVHZ_PAIR_RUNS_H

#include "ascii_kernels.h"
#include "icvhz/iconv_module.h"

void ucs4be_to_hzgb2312_run(generic_iconv_state *st, icv_span *span);
void hzgb2312_to_ucs4be_run(generic_iconv_state *st, icv_span *span);
void utf8_to_hzgb2312_run(generic_iconv_state *st, icv_span *span);
void hzgb2312_to_utf8_run(generic_iconv_state *st, icv_span *span);
void utf8_to_ucs4be_run(generic_iconv_state *st, icv_span *span);
void ucs4be_to_utf8_run(generic_iconv_state *st, icv_span *span);
void ucs4host_to_hzgb2312_run(generic_iconv_state *st, icv_span *span);

icv_run_fn ucs4be_to_hzgb2312_run_at(ascii::width w);
icv_run_fn hzgb2312_to_ucs4be_run_at(ascii::width w);
icv_run_fn utf8_to_hzgb2312_run_at(ascii::width w);
icv_run_fn hzgb2312_to_utf8_run_at(ascii::width w);
icv_run_fn utf8_to_ucs4be_run_at(ascii::width w);
icv_run_fn ucs4be_to_utf8_run_at(ascii::width w);
icv_run_fn ucs4host_to_hzgb2312_run_at(ascii::width w);

#endif
