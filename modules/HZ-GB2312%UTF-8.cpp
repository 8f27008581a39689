// Binds the engine to HZ-GB2312 input and UTF-8 output.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<hz_codec, utf8_codec>(&hzgb2312_desc, &utf8_desc);
}
