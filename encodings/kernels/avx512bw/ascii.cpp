// The kernels on 64-byte vectors with AVX-512BW's compares into masks and
// its masked loads and stores.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include "scalar/ascii_tail.h"  // TILDE
#include "avx512_common.h"

#define ICV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace ascii {
namespace {

// Each block is read with a mask of the characters still to come and ends
// the kernel at its first character outside the set, found from the mask of
// the others: in text where runs of ASCII are short (Chinese, every few
// characters) a kernel call costs one block, and nothing past the run is
// written or read.

inline size_t leading(__mmask16 ok) { return static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(ok))); }

template <bool Plain>
ICV_AVX512 __mmask16 bytes_in_set(__m128i b) {
    const __mmask16 ok = _mm_cmpgt_epi8_mask(b, _mm_setzero_si128());  // 1..0x7F, as signed bytes
    if (!Plain) return ok;
    return ok & static_cast<__mmask16>(~_mm_cmpeq_epi8_mask(b, _mm_set1_epi8(static_cast<char>(TILDE))));
}

// 64 bytes of input to 256 of output: each byte into the top of its lane
// with one byte permute (a widening move and a shift would be two).
ICV_AVX512 inline __m512i widen16(__m512i w, int j) {
    const __mmask64 tops = 0x8888888888888888ull;
    const __m512i at = _mm512_set_epi32(15 << 24, 14 << 24, 13 << 24, 12 << 24, 11 << 24, 10 << 24, 9 << 24, 8 << 24,
                                        7 << 24, 6 << 24, 5 << 24, 4 << 24, 3 << 24, 2 << 24, 1 << 24, 0);
    return _mm512_maskz_permutexvar_epi8(tops, _mm512_add_epi32(at, _mm512_set1_epi32((16 * j) << 24)), w);
}

template <bool Plain>
ICV_AVX512 __mmask64 bytes_in_set64(__m512i w) {
    __mmask64 ok = _mm512_cmpgt_epi8_mask(w, _mm512_setzero_si512());
    if (Plain) ok &= ~_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8(static_cast<char>(TILDE)));
    return ok;
}

// A run into an output this large goes past the caches: what it would
// evict is worth more than the output, which would not stay in them
// anyway, and stores that read no line first move a fifth less.  From the
// first 64-byte line of the output on, whole lines while the run lasts;
// how many characters it took.
template <bool Plain>
ICV_AVX512 size_t widen_streaming(const unsigned char *in, size_t n, unsigned char *out) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(out);
    if (at & 3) return 0;
    const size_t lead = ((64 - (at & 63)) & 63) / 4;
    const __m512i first = _mm512_maskz_loadu_epi8(first_lanes64(lead), in);
    if ((bytes_in_set64<Plain>(first) & first_lanes64(lead)) != first_lanes64(lead)) return 0;
    _mm512_mask_storeu_epi32(out, first_lanes16(lead), widen16(first, 0));
    size_t i = lead;
    for (; i + 64 <= n; i += 64) {
        const __m512i w = _mm512_loadu_si512(in + i);
        if (bytes_in_set64<Plain>(w) != ~__mmask64{0}) break;
        for (int j = 0; j < 4; ++j) _mm512_stream_si512(reinterpret_cast<__m512i *>(out + 4 * i + 64 * j), widen16(w, j));
    }
    _mm_sfence();
    return i;
}

template <bool Plain>
ICV_AVX512 size_t widen(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    while (i < n) {
        const __mmask16 live = first_lanes16(n - i);
        const __m128i b = _mm_maskz_loadu_epi8(live, in + i);
        const __mmask16 ok = bytes_in_set<Plain>(b) & live;
        const __m512i v = _mm512_slli_epi32(_mm512_cvtepu8_epi32(b), 24);
        if (ok != 0xFFFF) {
            const size_t k = leading(ok);
            _mm512_mask_storeu_epi32(out + 4 * i, first_lanes16(k), v);
            return i + k;
        }
        _mm512_storeu_si512(out + 4 * i, v);
        i += 16;
        if (n - i >= STREAM_CHARS) i += widen_streaming<Plain>(in + i, n - i, out + 4 * i);
        // A long run: whole 64-byte blocks while they last.
        for (; i + 64 <= n; i += 64) {
            const __m512i w = _mm512_loadu_si512(in + i);
            if (bytes_in_set64<Plain>(w) != ~__mmask64{0}) break;
            for (int j = 0; j < 4; ++j) _mm512_storeu_si512(out + 4 * i + 64 * j, widen16(w, j));
        }
    }
    return n;
}

// Sixteen values at once, as 32-bit lanes: a mask of those in the set.
template <bool Plain>
ICV_AVX512 __mmask16 values_in_set(__m512i v) {
    // Of each value read little-endian, the three high bytes of the
    // big-endian value and the top bit of its low byte must be clear.
    const __mmask16 small = _mm512_testn_epi32_mask(v, _mm512_set1_epi32(static_cast<int>(0x80FFFFFFu)));
    __mmask16 bad = _mm512_cmpeq_epi32_mask(v, _mm512_setzero_si512());
    if (Plain) bad |= _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(static_cast<int>(uint32_t{TILDE} << 24)));
    return small & static_cast<__mmask16>(~bad);
}

template <bool Plain>
ICV_AVX512 size_t narrow(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    while (i < n) {
        const __mmask16 live = first_lanes16(n - i);
        const __m512i v = _mm512_maskz_loadu_epi32(live, in + 4 * i);
        const __mmask16 ok = values_in_set<Plain>(v) & live;
        const __m512i low = _mm512_srli_epi32(v, 24);
        if (ok != 0xFFFF) {
            const size_t k = leading(ok);
            _mm_mask_storeu_epi8(out + i, first_lanes16(k), _mm512_cvtepi32_epi8(low));
            return i + k;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm512_cvtepi32_epi8(low));
        i += 16;
        // A long run: 64 values at a time while they last.
        for (; i + 64 <= n; i += 64) {
            const unsigned char *p = in + 4 * i;
            const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
            const __m512i c = _mm512_loadu_si512(p + 128), d = _mm512_loadu_si512(p + 192);
            // The three high bytes and the top bit of the low byte of every
            // big-endian value clear, then NUL and "~" among the bytes.
            const __m512i any = _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d));
            if (_mm512_test_epi32_mask(any, _mm512_set1_epi32(static_cast<int>(0x80FFFFFFu)))) break;
            // Saturating packs (every value is below 0x80), not four
            // narrowing moves of two operations each; the packs work within
            // 128-bit lanes, and a permute puts the groups in order.
            const __m512i ab = _mm512_packs_epi32(_mm512_srli_epi32(a, 24), _mm512_srli_epi32(b, 24));
            const __m512i cd = _mm512_packs_epi32(_mm512_srli_epi32(c, 24), _mm512_srli_epi32(d, 24));
            const __m512i bytes = _mm512_permutexvar_epi32(
                _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), _mm512_packus_epi16(ab, cd));
            __mmask64 all = _mm512_test_epi8_mask(bytes, bytes);
            if (Plain) all &= ~_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(TILDE)));
            if (all != ~__mmask64{0}) break;
            _mm512_storeu_si512(out + i, bytes);
        }
    }
    return n;
}

ICV_AVX512 size_t copy(const unsigned char *in, size_t n, unsigned char *out) {
    for (size_t i = 0; i < n; i += 64) {
        const __mmask64 live = first_lanes64(n - i);
        const __m512i b = _mm512_maskz_loadu_epi8(live, in + i);
        __mmask64 ok = _mm512_cmpgt_epi8_mask(b, _mm512_setzero_si512());
        ok &= ~_mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(static_cast<char>(TILDE))) & live;
        if (ok != ~__mmask64{0}) {
            const size_t k = static_cast<size_t>(__builtin_ctzll(~ok));
            _mm512_mask_storeu_epi8(out + i, first_lanes64(k), b);
            return i + k;
        }
        _mm512_storeu_si512(out + i, b);
    }
    return n;
}

}  // namespace

const kernels avx512bw_kernels = {widen<true>, widen<false>, narrow<true>, narrow<false>, copy};

}  // namespace ascii

#endif
