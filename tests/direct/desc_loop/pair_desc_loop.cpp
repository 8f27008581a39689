// A module that pairs its two descriptors as a foreign module would: no loop
// of its own and no kernels, so _generic_iconv runs the loop over the
// descriptors.  It must answer every call as the pair's own loop does.
// Compiled once per pair: ICV_FROM_DESC and ICV_TO_DESC name the descriptors.

#include "icv_binding.h"

extern "C" generic_iconv_state *_icv_open(void) {
    return icv_open_pair(&ICV_FROM_DESC, &ICV_TO_DESC, nullptr, nullptr);
}
