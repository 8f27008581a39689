// What a module's binding gives the engine: its pair of encodings with the
// pair's fast run, and, from a small source of each module target, where
// that module finds its transliteration library.
#ifndef ICVHZ_ICV_BINDING_H
#define ICVHZ_ICV_BINDING_H

#include "icvhz/iconv_module.h"

// Allocates a zeroed state bound to the two descriptors and the run (null
// for none) and opens the engine on it; the all-ones pointer (errno ENOMEM)
// when that fails.
generic_iconv_state *icv_open_pair(const enc_desc *from, const enc_desc *to, icv_run_fn run);

// Where the transliteration library is looked for, defined once in every
// program or module that links the engine (cmake/icv_module.cmake): the
// path relative to the directory of the object itself ("" for none), tried
// first, and the configured absolute path.
extern const char icv_translit_beside[];
extern const char icv_translit_path[];

// A reference of the caller's own on the transliteration library, found by
// that rule; null when there is none.  Release it with dlclose.
void *icv_translit_open(void);

// Drops the reference the object keeps from its load on (its destructor
// does this at unload).  Afterwards every open maps the library itself.
void icv_translit_release_own(void);

#endif
