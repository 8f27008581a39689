// The scalar ASCII loops: the kernels of processors without vectors, and
// the end of every vector kernel, where a block holds the first character
// outside the set.  Internal linkage, so that a copy compiled for one
// instruction set is never picked by the linker for another.
#ifndef ICVHZ_ASCII_TAIL_H
#define ICVHZ_ASCII_TAIL_H

#include <cstddef>
#include <cstdint>

#include "HZ-GB2312.h"
#include "ucs_common.h"

namespace ascii {

using hz::TILDE;

// The two sets: what HZ writes and reads as itself outside a run, and ASCII
// but NUL.
template <bool Plain>
static inline bool in_set(uint32_t v) {
    return Plain ? hz::plain_ascii(v) : ascii_char(v);
}

template <bool Plain>
static inline size_t widen_tail(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i < n && in_set<Plain>(in[i]); ++i) store_be32(out + 4 * i, in[i]);
    return i;
}

template <bool Plain>
static inline size_t narrow_tail(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (uint32_t v; i < n && in_set<Plain>(v = load_be32(in + 4 * i)); ++i)
        out[i] = static_cast<unsigned char>(v);
    return i;
}

static inline size_t copy_tail(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i < n && in_set<true>(in[i]); ++i) out[i] = in[i];
    return i;
}

}  // namespace ascii

#endif
