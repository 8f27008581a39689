// A minimal 7-bit codec for engine tests: one byte per character, with call
// counters, and descriptors with and without the optional slots.
#ifndef ICVHZ_TESTS_TEST_CODEC_H
#define ICVHZ_TESTS_TEST_CODEC_H

#include <errno.h>
#include <stdlib.h>

#include "icvhz/iconv_module.h"

namespace testcodec {

struct counters {
    int read = 0, output = 0, save = 0, restore = 0, init = 0, to_ucs4 = 0, from_ucs4 = 0;
};
inline counters calls;
inline int fail_init = 0;  // nonzero: init_udata fails

inline int read7(generic_iconv_state *st, const unsigned char *in, size_t, uint32_t *inc) {
    ++calls.read;
    if (in[0] >= 0x80) {
        st->_errno = EILSEQ;
        return 1;
    }
    *inc = in[0];
    return 1;
}
inline int write7(generic_iconv_state *st, uint32_t inc, unsigned char *out, size_t left) {
    ++calls.output;
    if (left < 1) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = static_cast<unsigned char>(inc);
    return 1;
}
// 'x' has no UCS-4 form; 'y' has no identical code in the target.
inline int to_ucs4(uint32_t *u, size_t *len, uint32_t inc) {
    ++calls.to_ucs4;
    if (inc == 'x') return 0;
    *u = inc;
    *len = 4;
    return 4;
}
inline int from_ucs4(uint32_t *inc, const uint32_t *u, size_t) {
    ++calls.from_ucs4;
    if (u[0] >= 0x80 || u[0] == 'y') return 0;
    *inc = u[0];
    return 4;
}
inline int init(void **udata) {
    ++calls.init;
    if (fail_init) {
        errno = ENOMEM;
        return -1;
    }
    if (!*udata) *udata = malloc(sizeof(int));
    return 1;
}
inline void save(void *) { ++calls.save; }
inline void restore(void *) { ++calls.restore; }

inline const uint32_t QUESTION[1] = {'?'};
inline const uint32_t NI[4] = {'N', 'I', '-', '-'};
inline const uint32_t IL[4] = {'I', 'L', '-', '-'};

constexpr enc_desc bare() {
    return enc_desc{QUESTION, 4, NI, 16, IL, 16, nullptr, nullptr, nullptr, nullptr,
                    read7, nullptr, write7, nullptr, nullptr, to_ucs4, from_ucs4};
}
inline const enc_desc bare_a = bare();
inline const enc_desc bare_b = bare();

}  // namespace testcodec

#endif
