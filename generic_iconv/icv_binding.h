// What a module's binding gives the engine: its pair of encodings, the pair's
// own loop and the kernels of the processor's tier, and, from a small source
// of each module target, where that module finds its transliteration library.
#ifndef ICVHZ_ICV_BINDING_H
#define ICVHZ_ICV_BINDING_H

#include "icvhz/iconv_module.h"

// Allocates a zeroed state bound to the two descriptors, the loop and the
// kernels (null for none) and opens the engine on it; the all-ones pointer
// (errno ENOMEM) when that fails.
generic_iconv_state *icv_open_pair(const enc_desc *from, const enc_desc *to, icv_loop_fn loop,
                                   const void *kernels);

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

#ifdef __cplusplus
#include <type_traits>

#include "loop.h"

// A pair of codec classes as a module: the loop instantiated over them and
// the kernels of tier w (the widest the processor runs unless given).
template <class A, class B>
generic_iconv_state *icv_open_codecs(const enc_desc *from, const enc_desc *to, bool with_kernels = true,
                                     ascii::width w = ascii::widest_width()) {
    constexpr bool HZ = std::is_same_v<A, hz_codec> || std::is_same_v<B, hz_codec>;
    return icv_open_pair(from, to, icv::pair_loop<A, B>, with_kernels ? pair_kernels_at<HZ>(w) : nullptr);
}
#endif

#endif
