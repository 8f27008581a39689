// The UTF-8%UCS-4BE module without its pair's run: the descriptor loop alone, to
// compare the run against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) { return icv_open_pair(&utf8_desc, &ucs4be_desc, nullptr); }
