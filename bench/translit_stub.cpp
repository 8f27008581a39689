// A transliteration library with the real entry point and a single entry
// (U+20AC -> "EUR"): just enough for the benchmarks to measure what loading
// one at every open costs.

#include <stddef.h>
#include <stdint.h>

#include "icvhz/translit.h"

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, size_t *out_len,
                                                                    const uint32_t *in, size_t in_len) {
    if (in_len != sizeof(uint32_t) || in[0] != 0x20AC) return 0;
    out[0] = 'E';
    out[1] = 'U';
    out[2] = 'R';
    *out_len = 3 * sizeof(uint32_t);
    return 1;
}
