// HZ's writer from UCS-4BE on 64-byte vectors: sixteen characters at a
// time, ASCII and GB2312 mixed, with the shifts between them.  Real text
// switches every few characters, so the kind of a character never decides
// a branch: each character becomes one 4-byte lane (shift in front, then
// its one or two bytes), and VBMI2's byte compress closes the gaps.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include "gb2312_index.h"
#include "hz_format.h"

#define ICV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt")))

namespace ascii {
namespace {

inline __mmask16 first_lanes16(size_t k) { return static_cast<__mmask16>(k >= 16 ? 0xFFFF : (1u << k) - 1); }

// A block of plain ASCII in ASCII mode this many times in a row hands the
// rest to the ASCII kernel, which takes 64 characters a step.
constexpr int ASCII_BLOCKS = 2;

}  // namespace

ICV_AVX512 hz_written hz_write_ucs4be_avx512(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                             unsigned &gb_mode) {
    const __m512i bswap = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    const __m512i byte0 = _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000);
    const __m512i byte_no = _mm512_set1_epi32(0x03020100);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i two = _mm512_set1_epi32(2);
    // "~{" in front of a GB2312 pair, "~}" in front of ASCII, low byte first.
    const __m512i to_gb = _mm512_set1_epi32(hz::TILDE | hz::SHIFT_IN << 8);
    const __m512i to_ascii = _mm512_set1_epi32(hz::TILDE | hz::SHIFT_OUT << 8);

    unsigned gb = gb_mode;
    size_t i = 0, o = 0;
    int ascii_blocks = 0;
    // A block writes at most 64 bytes.
    while (i < n && room - o >= 64) {
        const __mmask16 live = first_lanes16(n - i);
        const __m512i v = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi32(live, in + 4 * i), bswap);
        const __mmask16 plain =
            _mm512_cmplt_epu32_mask(_mm512_sub_epi32(v, one), _mm512_set1_epi32(0x7F)) &
            _mm512_cmpneq_epi32_mask(v, _mm512_set1_epi32(hz::TILDE));
        const __mmask16 wide = _mm512_mask_cmpge_epu32_mask(live, v, _mm512_set1_epi32(0x80)) &
                               _mm512_cmple_epu32_mask(v, _mm512_set1_epi32(0xFFFF));
        const __m512i code = _mm512_and_si512(
            _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), wide, v, gb2312_codes, 2), _mm512_set1_epi32(0xFFFF));
        const __mmask16 g = _mm512_test_epi32_mask(code, code);
        __mmask16 take = live;
        const __mmask16 ok = (plain | g) & live;
        if (ok != live) {
            const unsigned k = ok;
            take = static_cast<__mmask16>((~k & (k + 1)) - 1);  // the lanes in front of the first other
            if (take == 0) break;
        }
        const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(take));
        ascii_blocks = (g == 0 && gb == 0 && take == 0xFFFF) ? ascii_blocks + 1 : 0;
        const __mmask16 prev = static_cast<__mmask16>(g << 1 | gb);  // the mode in front of each lane
        const __mmask16 sw = (g ^ prev) & take;
        // A pair high byte first.
        const __m512i pair = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi32(code, 8), _mm512_slli_epi32(code, 8)),
                                              _mm512_set1_epi32(0xFFFF));
        const __m512i body = _mm512_mask_blend_epi32(g, v, pair);
        const __m512i shift = _mm512_mask_blend_epi32(g, to_ascii, to_gb);
        const __m512i word =
            _mm512_mask_or_epi32(body, sw, shift, _mm512_slli_epi32(body, 16));
        __m512i len = _mm512_maskz_mov_epi32(take, one);
        len = _mm512_mask_add_epi32(len, g & take, len, one);
        len = _mm512_mask_add_epi32(len, sw, len, two);
        const __mmask64 keep = _mm512_cmplt_epu8_mask(byte_no, _mm512_shuffle_epi8(len, byte0));
        const size_t bytes = static_cast<size_t>(_mm_popcnt_u64(keep));
        const __m512i packed = _mm512_maskz_compress_epi8(keep, word);
        _mm512_mask_storeu_epi8(out + o, _bzhi_u64(~0ull, static_cast<unsigned>(bytes)), packed);
        o += bytes;
        gb = (g >> last) & 1;
        if (take != live) {
            i += static_cast<size_t>(_mm_popcnt_u32(take));
            break;
        }
        // Not counted from take: the next block's loads would wait for this
        // block's gather.
        i += n - i < 16 ? n - i : 16;
        if (ascii_blocks == ASCII_BLOCKS) break;
    }
    gb_mode = gb;
    return {i, o};
}

}  // namespace ascii

#endif
