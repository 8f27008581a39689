// Binds the engine to UTF-8 input and UCS-4BE output.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<utf8_codec, ucs4_codec>(&utf8_desc, &ucs4be_desc);
}
