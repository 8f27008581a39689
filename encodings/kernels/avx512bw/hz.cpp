// HZ's writer (from UCS-4 in either byte order) and reader (into UCS-4BE)
// on 64-byte vectors, ASCII and GB2312 mixed with the shifts between them.
// Real text switches every few characters, so the kind of a character
// never decides a branch.  The writer makes each character one 4-byte lane
// (shift in front, then its one or two bytes) and closes the gaps with
// VBMI2's byte compress; the reader works on bit masks of a 64-byte block.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <algorithm>
#include <cstring>

#include "avx512bw/avx512_common.h"
#include "gb2312_index.h"
#include "HZ-GB2312.h"

#define ICV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt")))

namespace ascii {
namespace {

// A block of plain ASCII in ASCII mode this many times in a row hands the
// rest to the ASCII kernel, which takes 64 characters a step.
constexpr int ASCII_BLOCKS = 2;

template <bool Host>
ICV_AVX512 hz_step write_ucs4(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    const __m512i bswap = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    const __m512i byte0 = _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000);
    const __m512i byte_no = _mm512_set1_epi32(0x03020100);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i two = _mm512_set1_epi32(2);
    // "~{" in front of a GB2312 pair, "~}" in front of ASCII, low byte first.
    const __m512i to_gb = _mm512_set1_epi32(hz::TILDE | hz::SHIFT_IN << 8);
    const __m512i to_ascii = _mm512_set1_epi32(hz::TILDE | hz::SHIFT_OUT << 8);

    size_t i = 0, o = 0;
    int ascii_blocks = 0;
    // A block writes at most 64 bytes.
    while (i < n && room - o >= 64) {
        const __mmask16 live = first_lanes16(n - i);
        const __m512i raw = _mm512_maskz_loadu_epi32(live, in + 4 * i);
        const __m512i v = Host ? raw : _mm512_shuffle_epi8(raw, bswap);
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
    return {i, o, gb};
}

}  // namespace

ICV_AVX512 hz_step hz_write_ucs4be_avx512(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                             unsigned gb) {
    return write_ucs4<false>(in, n, out, room, gb);
}

ICV_AVX512 hz_step hz_write_ucs4host_avx512(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                               unsigned gb) {
    return write_ucs4<true>(in, n, out, room, gb);
}

namespace {


// Bit i: the parity of the bits at i and below.
inline uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

constexpr uint64_t EVEN = 0x5555555555555555ull;

// The UCS-4BE values of up to 16 pairs (0: no assigned code).
ICV_AVX512 inline __m512i pair_values(__m128i leads, __m128i trails, __mmask16 live) {
    const __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_cvtepu8_epi32(leads), 7), _mm512_cvtepu8_epi32(trails));
    const __m512i v = _mm512_and_si512(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, index, gb2312_pair_values, 2), _mm512_set1_epi32(0xFFFF));
    return _mm512_shuffle_epi8(v, _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203));
}

ICV_AVX512 inline __m128i quarter(__m512i v, unsigned q) {
    switch (q) {
    case 0: return _mm512_castsi512_si128(v);
    case 1: return _mm512_extracti32x4_epi32(v, 1);
    case 2: return _mm512_extracti32x4_epi32(v, 2);
    default: return _mm512_extracti32x4_epi32(v, 3);
    }
}

}  // namespace

// 64 bytes a step, in masks with a bit per byte: where the shifts are, the
// mode after each byte (a prefix parity of the shifts), which bytes of a
// GB2312 run are lead bytes (each run alternates from its first byte),
// and the first byte where anything the kernel does not take begins.  The
// characters in front of it are packed together, and the values of the
// pairs among them gathered and expanded into their places.
ICV_AVX512 hz_step hz_read_ucs4be_avx512(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                         unsigned gb) {
    hz_step r{0, 0, gb};
    const __m512i IOTA = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // A block writes at most 64 characters.
    while (r.bytes < n && room - 4 * r.chars >= 256) {
        const unsigned char *p = in + r.bytes;
        const size_t avail = n - r.bytes;
        const uint64_t live = first_lanes64(avail);
        const __m512i b = _mm512_maskz_loadu_epi8(live, p);
        const __m512i nb = _mm512_maskz_loadu_epi8(first_lanes64(avail - 1), p + 1);  // the byte after each
        const uint64_t tilde = _mm512_mask_cmpeq_epi8_mask(live, b, _mm512_set1_epi8(hz::TILDE));
        const uint64_t s_in = tilde & _mm512_cmpeq_epi8_mask(nb, _mm512_set1_epi8(hz::SHIFT_IN));
        const uint64_t s_out = tilde & _mm512_cmpeq_epi8_mask(nb, _mm512_set1_epi8(hz::SHIFT_OUT));
        const uint64_t shifts = s_in | s_out;
        // A "~" that starts no shift can be the second byte of a pair.
        const uint64_t content = live & ~shifts & ~(shifts << 1);
        const uint64_t mode = prefix_xor(shifts) ^ (r.gb ? ~0ull : 0);  // 1: GB2312 after the byte
        const uint64_t g = content & mode;
        const uint64_t a = content & ~mode;
        const uint64_t starts = g & ~(g << 1);
        const uint64_t even_runs = g & ~(g + (starts & EVEN));
        const uint64_t lead = (even_runs & EVEN) | (g & ~even_runs & ~EVEN);
        const uint64_t run_ends = g & ~(g >> 1);
        const uint64_t high = _mm512_movepi8_mask(b);
        const uint64_t nul = _mm512_testn_epi8_mask(b, b);
        const uint64_t bad = (tilde & ~shifts & ~(g & ~lead))     // "~~", "~" + line feed, "~" + other
                             | (s_in & ~mode) | (s_out & mode)    // a shift into the mode it is in
                             | (shifts & ~(content >> 2))         // a shift without a character after it
                             | (a & (high | nul))                 // no ASCII character
                             | (lead & (run_ends | high | high >> 1))  // half a pair, or bytes no pair has
                             | ~live;
        size_t take = bad ? static_cast<size_t>(__builtin_ctzll(bad)) : 64;
        // A shift goes with the character after it.
        if (take >= 2 && ((shifts >> (take - 2)) & 1)) take -= 2;
        if (take == 0) break;
        uint64_t chars = (a | lead) & first_lanes64(take);
        // The pairs, packed, looked up by gather: lead << 7 | trail.
        const uint64_t leads = lead & chars;
        const __m512i lb = _mm512_maskz_compress_epi8(leads, b);
        const __m512i tb = _mm512_maskz_compress_epi8(leads, nb);
        const size_t npairs = static_cast<size_t>(_mm_popcnt_u64(leads));
        __m512i v0 = _mm512_setzero_si512(), v1 = _mm512_setzero_si512();
        bool cut = false;
        if (npairs) {
            v0 = pair_values(_mm512_castsi512_si128(lb), _mm512_castsi512_si128(tb), first_lanes16(npairs));
            if (npairs > 16)
                v1 = pair_values(_mm512_extracti32x4_epi32(lb, 1), _mm512_extracti32x4_epi32(tb, 1),
                                 first_lanes16(npairs - 16));
            const uint32_t zero = (static_cast<uint32_t>(_mm512_testn_epi32_mask(v1, v1)) << 16 |
                                   _mm512_testn_epi32_mask(v0, v0)) &
                                  static_cast<uint32_t>(first_lanes64(npairs));
            if (zero) {  // no assigned code: stop in front of its unit
                const size_t i = static_cast<size_t>(
                    __builtin_ctzll(_pdep_u64(uint64_t{1} << __builtin_ctz(zero), leads)));
                take = i >= 2 && ((shifts >> (i - 2)) & 1) ? i - 2 : i;
                chars &= first_lanes64(take);
                cut = true;
            }
        }
        const size_t count = static_cast<size_t>(_mm_popcnt_u64(chars));
        const uint64_t pairs = _pext_u64(lead, chars);  // which packed characters are pairs
        // Every character as if ASCII, with the pairs' values expanded into
        // their places.
        const __m512i packed = _mm512_maskz_compress_epi8(chars, b);
        unsigned char *o = out + 4 * r.chars;
        size_t before = 0;  // pairs in front of the group
        for (unsigned q = 0; q < 4 && 16 * q < count; ++q) {
            const __m512i ascii = _mm512_slli_epi32(_mm512_cvtepu8_epi32(quarter(packed, q)), 24);
            const __m512i from =
                _mm512_permutex2var_epi32(v0, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(before)), IOTA), v1);
            const __mmask16 here = static_cast<__mmask16>(pairs >> (16 * q));
            _mm512_mask_storeu_epi32(o + 64 * q, first_lanes16(count - 16 * q),
                                     _mm512_mask_expand_epi32(ascii, here, from));
            before += static_cast<size_t>(_mm_popcnt_u32(here));
        }
        if (count == 0) break;
        r.chars += count;
        if (cut || take != 64) {
            r.gb = static_cast<unsigned>((mode >> (take - 1)) & 1);
            r.bytes += take;
            break;
        }
        // From the shifts alone, so that the next block need not wait for
        // this one's masks.
        r.gb ^= static_cast<unsigned>(_mm_popcnt_u64(shifts) & 1);
        r.bytes += 64;
        if (shifts == 0 && r.gb) break;  // a long GB2312 run: the pair loop takes it faster
    }
    return r;
}

}  // namespace ascii

#endif
