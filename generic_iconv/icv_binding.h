// What a module's binding gives the engine: its pair of encodings with the
// pair's fast run, and, from a small source of each module target, the
// transliteration library that module loads.
#ifndef ICVHZ_ICV_BINDING_H
#define ICVHZ_ICV_BINDING_H

#include "icvhz/iconv_module.h"

// Allocates a zeroed state bound to the two descriptors and the run (null
// for none) and opens the engine on it; the all-ones pointer (errno ENOMEM)
// when that fails.
generic_iconv_state *icv_open_pair(const enc_desc *from, const enc_desc *to, icv_run_fn run);

// The absolute path of the transliteration library an open loads; defined
// once in every program or module that links the engine.
extern const char icv_translit_path[];

#endif
