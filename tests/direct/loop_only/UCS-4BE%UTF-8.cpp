// The UCS-4BE%UTF-8 module without kernels: its pair loop alone, to compare
// the kernels against.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_codecs<ucs4_codec, utf8_codec>(&ucs4be_desc, &utf8_desc, false);
}
