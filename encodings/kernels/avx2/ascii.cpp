// The kernels on 32-byte vectors.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

#include "scalar/ascii_tail.h"

// Converts runs of ASCII between bytes and UCS-4BE, or copies them, 32 characters a step. Each
// loop tests a whole block before it stores any of it and stops at the first block that fails. The
// scalar tail then takes the characters in front of the offending one, or the short end, and its
// count is added to the loop's.
#define ICV_AVX2 __attribute__((target("avx2")))

namespace ascii {
namespace {

template <bool Plain>
ICV_AVX2 __m256i in_set32(__m256i b) {
    // The compare is signed: 0x80 to 0xFF count as negative and NUL is not above zero, so just 1
    // to 0x7F pass.
    const __m256i ok = _mm256_cmpgt_epi8(b, _mm256_setzero_si256());
    if (!Plain) return ok;
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(static_cast<char>(TILDE))), ok);
}

// Eight bytes to eight big-endian 32-bit values.
ICV_AVX2 __m256i widen8(const unsigned char *p) {
    // The shift puts the byte last in memory: 0x41 becomes 0x41000000, stored as 00 00 00 41.
    return _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))), 24);
}

// A long run into a large output, past the caches (see STREAM_CHARS):
// from the first 32-byte line of the output on, while the run lasts.
template <bool Plain>
ICV_AVX2 size_t widen_streaming(const unsigned char *in, size_t n, unsigned char *out) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(out);
    // From such an address no whole number of characters reaches a 32-byte line, which the
    // streaming stores need; widen's ordinary loop takes the run instead.
    if (at & 3) return 0;
    // Characters up to the next line: with at & 31 equal to 20, 12 bytes are left, so lead is 3.
    const size_t lead = ((32 - (at & 31)) & 31) / 4;
    size_t i = widen_tail<Plain>(in, lead, out);
    if (i != lead) return i;
    for (; i + 32 <= n; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(in_set32<Plain>(b)) != -1) break;
        __m256i *o = reinterpret_cast<__m256i *>(out + 4 * i);
        for (int j = 0; j < 4; ++j) _mm256_stream_si256(o + j, widen8(in + i + 8 * j));
    }
    // Streaming stores are weakly ordered; the fence keeps them ahead of any later store that
    // announces the output.
    _mm_sfence();
    return i;
}

template <bool Plain>
ICV_AVX2 size_t widen(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = n >= STREAM_CHARS ? widen_streaming<Plain>(in, n, out) : 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(in_set32<Plain>(b)) != -1) break;
        __m256i *o = reinterpret_cast<__m256i *>(out + 4 * i);
        for (int j = 0; j < 4; ++j) _mm256_storeu_si256(o + j, widen8(in + i + 8 * j));
    }
    return i + widen_tail<Plain>(in + i, n - i, out + 4 * i);
}

template <bool Plain>
ICV_AVX2 size_t narrow(const unsigned char *in, size_t n, unsigned char *out) {
    // As loaded, a value's low byte sits in the top 8 bits, so this mask finds anything above
    // 0x7F. Without the test, 0x141 would lose its upper bytes in the shift by 24 and pass as
    // 0x41.
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0x80FFFFFFu));
    // The packs work within 128-bit halves; this puts the 4-byte groups back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i *p = reinterpret_cast<const __m256i *>(in + 4 * i);
        const __m256i a = _mm256_loadu_si256(p), b = _mm256_loadu_si256(p + 1);
        const __m256i c = _mm256_loadu_si256(p + 2), d = _mm256_loadu_si256(p + 3);
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)), high)) break;
        const __m256i ab = _mm256_packs_epi32(_mm256_srli_epi32(a, 24), _mm256_srli_epi32(b, 24));
        const __m256i cd = _mm256_packs_epi32(_mm256_srli_epi32(c, 24), _mm256_srli_epi32(d, 24));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        if (_mm256_movemask_epi8(in_set32<Plain>(bytes)) != -1) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), bytes);
    }
    return i + narrow_tail<Plain>(in + 4 * i, n - i, out + i);
}

ICV_AVX2 size_t copy(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(in_set32<true>(b)) != -1) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), b);
    }
    return i + copy_tail(in + i, n - i, out + i);
}

}  // namespace

const kernels avx2_kernels = {widen<true>, widen<false>, narrow<true>, narrow<false>, copy};

}  // namespace ascii

#endif
