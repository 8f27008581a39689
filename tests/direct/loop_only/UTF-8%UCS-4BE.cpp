// The UTF-8%UCS-4BE module without kernels: its pair loop alone, to compare
// the kernels against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<utf8_codec, ucs4_codec>(&utf8_desc, &ucs4be_desc, false);
}
