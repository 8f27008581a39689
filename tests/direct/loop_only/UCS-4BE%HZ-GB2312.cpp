// The UCS-4BE%HZ-GB2312 module without its pair's run: the descriptor loop alone, to
// compare the run against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) { return icv_open_pair(&ucs4be_desc, &hzgb2312_desc, nullptr); }
