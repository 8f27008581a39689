// Binds the engine to UTF-8 input and HZ-GB2312 output.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<utf8_codec, hz_codec>(&utf8_desc, &hzgb2312_desc);
}
