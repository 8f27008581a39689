// What the AVX-512 kernels share: the intrinsics header and masks of the
// first lanes of a vector.  Only the x86 kernel files include it.
#ifndef ICVHZ_AVX512_COMMON_H
#define ICVHZ_AVX512_COMMON_H

#include <cstddef>

// GCC 12 takes the deliberately undefined start value inside some 512-bit
// intrinsics for a use before initialisation; the header is not ours.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace ascii {

// The first k lanes (all of them from 16 or 64 on).
static inline __mmask16 first_lanes16(size_t k) {
    return static_cast<__mmask16>(k >= 16 ? 0xFFFF : (1u << k) - 1);
}
static inline __mmask64 first_lanes64(size_t k) { return k >= 64 ? ~__mmask64{0} : (__mmask64{1} << k) - 1; }

}  // namespace ascii

#endif
