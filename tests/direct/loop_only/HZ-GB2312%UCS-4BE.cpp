// The HZ-GB2312%UCS-4BE module without kernels: its pair loop alone, to compare
// the kernels against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<hz_codec, ucs4_codec>(&hzgb2312_desc, &ucs4be_desc, false);
}
