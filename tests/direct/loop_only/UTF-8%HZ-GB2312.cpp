// The UTF-8%HZ-GB2312 module without kernels: its pair loop alone, to compare
// the kernels against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<utf8_codec, hz_codec>(&utf8_desc, &hzgb2312_desc, false);
}
