// The kernels on 64-byte vectors with AVX-512BW's byte compares into masks.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 takes the deliberately undefined start value inside some 512-bit
// intrinsics for a use before initialisation; the header is not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "ascii_scalar.h"

// Converts runs of ASCII 64 characters at a time, between bytes and big-endian UCS-4 or from bytes
// to bytes. Each loop tests a whole block before storing any of it, and leaves at the first block
// that fails. The scalar tail then takes what remains and finds the exact stopping point, so the
// count returned is that of the longest valid prefix. The instructions are enabled per function,
// so a caller must first know that the processor runs them.
#define ICV_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace ascii {
namespace {

template <bool Plain>
ICV_AVX512 __mmask64 in_set64(__m512i b) {
    // The compare is signed: 0x80 to 0xFF count as negative and fail together with NUL.
    const __mmask64 ok = _mm512_cmpgt_epi8_mask(b, _mm512_setzero_si512());
    if (!Plain) return ok;
    return ok & ~_mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(static_cast<char>(TILDE)));
}

template <bool Plain>
ICV_AVX512 size_t widen(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i b = _mm512_loadu_si512(in + i);
        if (in_set64<Plain>(b) != ~__mmask64{0}) break;
        for (int j = 0; j < 4; ++j) {
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16 * j));
            // Shifting left by 24 puts the character in the last byte in memory: 0x41 becomes
            // 0x41000000, stored as 00 00 00 41.
            _mm512_storeu_si512(out + 4 * i + 64 * j, _mm512_slli_epi32(_mm512_cvtepu8_epi32(q), 24));
        }
    }
    // With n = 100 and the first bad byte at 70, the loop takes 64 and the tail 6.
    return i + widen_tail<Plain>(in + i, n - i, out + 4 * i);
}

// Sixteen values at once, as 32-bit lanes: a mask of those in the set.
template <bool Plain>
ICV_AVX512 __mmask16 values_in_set(__m512i v) {
    // Lanes load little-endian, so U+0141 reads as 0x41010000 and its 0x01 byte hits the mask.
    const __mmask16 small = _mm512_testn_epi32_mask(v, _mm512_set1_epi32(static_cast<int>(0x80FFFFFFu)));
    __mmask16 bad = _mm512_cmpeq_epi32_mask(v, _mm512_setzero_si512());
    if (Plain) bad |= _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(static_cast<int>(uint32_t{TILDE} << 24)));
    return small & ~bad;
}

template <bool Plain>
ICV_AVX512 size_t narrow(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const unsigned char *p = in + 4 * i;
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
        const __m512i c = _mm512_loadu_si512(p + 128), d = _mm512_loadu_si512(p + 192);
        if ((values_in_set<Plain>(a) & values_in_set<Plain>(b) & values_in_set<Plain>(c) &
             values_in_set<Plain>(d)) != 0xFFFF)
            break;
        __m128i *o = reinterpret_cast<__m128i *>(out + i);
        // The shifted values are at most 0x7F, so truncating to bytes loses nothing.
        _mm_storeu_si128(o, _mm512_cvtepi32_epi8(_mm512_srli_epi32(a, 24)));
        _mm_storeu_si128(o + 1, _mm512_cvtepi32_epi8(_mm512_srli_epi32(b, 24)));
        _mm_storeu_si128(o + 2, _mm512_cvtepi32_epi8(_mm512_srli_epi32(c, 24)));
        _mm_storeu_si128(o + 3, _mm512_cvtepi32_epi8(_mm512_srli_epi32(d, 24)));
    }
    return i + narrow_tail<Plain>(in + 4 * i, n - i, out + i);
}

ICV_AVX512 size_t copy(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i b = _mm512_loadu_si512(in + i);
        if (in_set64<true>(b) != ~__mmask64{0}) break;
        _mm512_storeu_si512(out + i, b);
    }
    return i + copy_tail(in + i, n - i, out + i);
}

}  // namespace

// The order must follow the struct's fields: these all have one type, so the compiler would accept
// a swap.
const kernels avx512bw_kernels = {widen<true>, widen<false>, narrow<true>, narrow<false>, copy};

}  // namespace ascii

#endif
