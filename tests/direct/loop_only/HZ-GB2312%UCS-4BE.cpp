// The HZ-GB2312%UCS-4BE module without its pair's run: the descriptor loop alone, to
// compare the run against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) { return icv_open_pair(&hzgb2312_desc, &ucs4be_desc, nullptr); }
