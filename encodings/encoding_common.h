// Helpers shared by the codecs.
#ifndef ICVHZ_ENCODING_COMMON_H
#define ICVHZ_ENCODING_COMMON_H

#include <cstddef>
#include <cstdint>

#include "icv_assert.h"

// The "no character" inc: bytes that were consumed but give nothing to write.
constexpr uint32_t ICV_NO_CHAR = 0xFFFFFFFFu;

// Packs up to four bytes, most significant first, into one inc.
inline uint32_t mb_to_inc(const unsigned char *mb, size_t len) {
    ICV_ASSERT(len <= 4);
    uint32_t inc = 0;
    for (size_t i = 0; i < len; ++i) inc = inc * 256u + mb[i];
    return inc;
}

#endif
