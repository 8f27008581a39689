// Binds the engine to UCS-4BE input and HZ-GB2312 output.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<ucs4_codec, hz_codec>(&ucs4be_desc, &hzgb2312_desc);
}
