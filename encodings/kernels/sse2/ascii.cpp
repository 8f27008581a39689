// The kernels on 16-byte vectors: the baseline of x86-64.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "scalar/ascii_tail.h"

#define ICV_SSE2 __attribute__((target("sse2")))

namespace ascii {
namespace {

// 0xFF in each byte of b that lies in the set.
template <bool Plain>
ICV_SSE2 __m128i in_set16(__m128i b) {
    const __m128i ok = _mm_cmpgt_epi8(b, _mm_setzero_si128());  // 1..0x7F, as signed bytes
    if (!Plain) return ok;
    return _mm_andnot_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(TILDE))), ok);
}

template <bool Plain>
ICV_SSE2 size_t widen(const unsigned char *in, size_t n, unsigned char *out) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        if (_mm_movemask_epi8(in_set16<Plain>(b)) != 0xFFFF) break;
        // Zero bytes in front of each: big-endian 32-bit values.
        const __m128i lo = _mm_unpacklo_epi8(zero, b), hi = _mm_unpackhi_epi8(zero, b);
        __m128i *o = reinterpret_cast<__m128i *>(out + 4 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(zero, lo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(zero, lo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(zero, hi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(zero, hi));
    }
    return i + widen_tail<Plain>(in + i, n - i, out + 4 * i);
}

template <bool Plain>
ICV_SSE2 size_t narrow(const unsigned char *in, size_t n, unsigned char *out) {
    // Of each value read little-endian, the three high bytes of the
    // big-endian value and the top bit of its low byte.
    const __m128i high = _mm_set1_epi32(static_cast<int>(0x80FFFFFFu));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i *p = reinterpret_cast<const __m128i *>(in + 4 * i);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
        const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) break;
        // Every value is below 0x80 now, so the saturating packs keep it.
        const __m128i ab = _mm_packs_epi32(_mm_srli_epi32(a, 24), _mm_srli_epi32(b, 24));
        const __m128i cd = _mm_packs_epi32(_mm_srli_epi32(c, 24), _mm_srli_epi32(d, 24));
        const __m128i bytes = _mm_packus_epi16(ab, cd);
        if (_mm_movemask_epi8(in_set16<Plain>(bytes)) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), bytes);
    }
    return i + narrow_tail<Plain>(in + 4 * i, n - i, out + i);
}

ICV_SSE2 size_t copy(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        if (_mm_movemask_epi8(in_set16<true>(b)) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), b);
    }
    return i + copy_tail(in + i, n - i, out + i);
}

}  // namespace

const kernels sse2_kernels = {widen<true>, widen<false>, narrow<true>, narrow<false>, copy};

}  // namespace ascii

#endif
