// Binds the engine to UCS-4BE input and UTF-8 output.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<ucs4_codec, utf8_codec>(&ucs4be_desc, &utf8_desc);
}
