// Binds the engine to HZ-GB2312 input and UCS-4BE output.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<hz_codec, ucs4_codec>(&hzgb2312_desc, &ucs4be_desc);
}
