// The HZ-GB2312%UTF-8 module without kernels: its pair loop alone, to compare
// the kernels against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<hz_codec, utf8_codec>(&hzgb2312_desc, &utf8_desc, false);
}
