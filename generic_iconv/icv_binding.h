// What a module's binding file needs to name its pair of encodings.
#ifndef ICVHZ_ICV_BINDING_H
#define ICVHZ_ICV_BINDING_H

#include "icvhz/iconv_module.h"

// Allocates a zeroed state bound to the two descriptors and opens the engine
// on it; the all-ones pointer (errno ENOMEM) when that fails.
generic_iconv_state *icv_open_pair(const enc_desc *from, const enc_desc *to);

#endif
