// HZ's writer (from UCS-4 in either byte order, and from UTF-8) and reader
// (into UCS-4BE and into UTF-8) on 64-byte vectors, ASCII and GB2312 mixed
// with the shifts between them, and long GB2312 runs as a plain gather.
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

#define ICV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

namespace ascii {
namespace {

// A block of plain ASCII in ASCII mode this many times in a row hands the
// rest to the ASCII kernel, which takes 64 characters a step.
constexpr int ASCII_BLOCKS = 2;

ICV_AVX512 inline __m512i bswap32(__m512i v) {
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

// ---- GB2312 runs ------------------------------------------------------
// Inside a run every character is a pair: gather the codes, put the lead
// byte first and narrow, sixteen at a time.

template <bool Host>
ICV_AVX512 gb_run gather_from_ucs4(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const size_t most = std::min(n, room / 2);
    // Of each code (trail, lead, -, -) the lead and then the trail, in the
    // low half of each 128-bit lane; then the four low halves together.
    const __m512i pick = _mm512_set4_epi32(-1, -1, 0x0C0D0809, 0x04050001);
    const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
    size_t i = 0;
    while (i < most) {
        const __mmask16 live = first_lanes16(most - i);
        const __m512i raw = _mm512_maskz_loadu_epi32(live, in + 4 * i);
        const __m512i v = Host ? raw : bswap32(raw);
        const __mmask16 wide = _mm512_mask_cmpge_epu32_mask(live, v, _mm512_set1_epi32(0x80)) &
                               _mm512_cmple_epu32_mask(v, _mm512_set1_epi32(0xFFFF));
        const __m512i code = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), wide, v, gb2312_codes, 2);
        const __mmask16 ok = _mm512_mask_test_epi32_mask(wide, code, _mm512_set1_epi32(0xFFFF));
        const __m256i pairs =
            _mm512_castsi512_si256(_mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(code, pick)));
        if (ok != 0xFFFF) {
            const size_t k = static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(ok)));
            _mm256_mask_storeu_epi16(out + 2 * i, first_lanes16(k), pairs);
            i += k;
            return {i, 4 * i, 2 * i};
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i), pairs);
        i += 16;
    }
    return {most, 4 * most, 2 * most};
}

// Sixteen pairs a step: the 7-bit bytes make the index, the table says
// whether it is a character.
ICV_AVX512 gb_run gather_to_ucs4be(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const size_t most = std::min(n / 2, room / 4);
    // The value's two bytes last, most significant first, zeros in front.
    const __m512i be16 = _mm512_set4_epi32(0x0C0D8080, 0x08098080, 0x04058080, 0x00018080);
    size_t i = 0;
    while (i < most) {
        const __mmask16 live = first_lanes16(most - i);
        const __m512i d = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(live, in + 2 * i));
        const __mmask16 seven = _mm512_mask_testn_epi32_mask(live, d, _mm512_set1_epi32(0x8080));
        const __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(0x7F)), 7),
                                              _mm512_srli_epi32(d, 8));
        const __m512i val = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), seven, index, gb2312_pair_values, 2);
        const __mmask16 ok = _mm512_mask_test_epi32_mask(seven, val, _mm512_set1_epi32(0xFFFF));
        const __m512i be = _mm512_shuffle_epi8(val, be16);
        if (ok != 0xFFFF) {
            const size_t k = static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(ok)));
            _mm512_mask_storeu_epi32(out + 4 * i, first_lanes16(k), be);
            i += k;
            return {i, 2 * i, 4 * i};
        }
        _mm512_storeu_si512(out + 4 * i, be);
        i += 16;
    }
    return {most, 2 * most, 4 * most};
}

// ---- the writer ---------------------------------------------------------

struct written {
    __mmask16 take;  // the lanes written: a prefix of live
    __mmask16 g;     // the lanes that are GB2312 pairs
    size_t bytes;
    unsigned gb;     // the mode after them
};

// Up to 16 characters (host-order values in the live lanes) into at most
// 64 bytes at out, in front of the first one the writer does not take.
ICV_AVX512 inline written write_block(__m512i v, __mmask16 live, unsigned gb, unsigned char *out) {
    const __m512i byte0 = _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000);
    const __m512i byte_no = _mm512_set1_epi32(0x03020100);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i two = _mm512_set1_epi32(2);
    // "~{" in front of a GB2312 pair, "~}" in front of ASCII, low byte first.
    const __m512i to_gb = _mm512_set1_epi32(hz::TILDE | hz::SHIFT_IN << 8);
    const __m512i to_ascii = _mm512_set1_epi32(hz::TILDE | hz::SHIFT_OUT << 8);

    // ASCII but NUL; "~" is written "~~".
    const __mmask16 plain = _mm512_cmplt_epu32_mask(_mm512_sub_epi32(v, one), _mm512_set1_epi32(0x7F));
    const __mmask16 tilde = _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(hz::TILDE));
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
        if (take == 0) return {0, g, 0, gb};
    }
    const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(take));
    const __mmask16 prev = static_cast<__mmask16>(g << 1 | gb);  // the mode in front of each lane
    const __mmask16 sw = (g ^ prev) & take;
    // A pair high byte first.
    const __m512i pair = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi32(code, 8), _mm512_slli_epi32(code, 8)),
                                          _mm512_set1_epi32(0xFFFF));
    const __m512i body = _mm512_mask_mov_epi32(_mm512_mask_blend_epi32(g, v, pair), tilde,
                                               _mm512_set1_epi32(hz::TILDE << 8 | hz::TILDE));
    const __m512i shift = _mm512_mask_blend_epi32(g, to_ascii, to_gb);
    const __m512i word = _mm512_mask_or_epi32(body, sw, shift, _mm512_slli_epi32(body, 16));
    __m512i len = _mm512_maskz_mov_epi32(take, one);
    len = _mm512_mask_add_epi32(len, (g | tilde) & take, len, one);
    len = _mm512_mask_add_epi32(len, sw, len, two);
    const __mmask64 keep = _mm512_cmplt_epu8_mask(byte_no, _mm512_shuffle_epi8(len, byte0));
    const size_t bytes = static_cast<size_t>(_mm_popcnt_u64(keep));
    const __m512i packed = _mm512_maskz_compress_epi8(keep, word);
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, static_cast<unsigned>(bytes)), packed);
    return {take, g, bytes, (g >> last) & 1u};
}

template <bool Host>
ICV_AVX512 hz_step write_ucs4(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    size_t i = 0, o = 0;
    int ascii_blocks = 0;
    // A block writes at most 64 bytes.
    while (i < n && room - o >= 64) {
        const __mmask16 live = first_lanes16(n - i);
        const __m512i raw = _mm512_maskz_loadu_epi32(live, in + 4 * i);
        const written w = write_block(Host ? raw : bswap32(raw), live, gb, out + o);
        if (w.take == 0) break;
        ascii_blocks = (w.g == 0 && gb == 0 && w.take == 0xFFFF) ? ascii_blocks + 1 : 0;
        o += w.bytes;
        gb = w.gb;
        if (w.take != live) {
            i += static_cast<size_t>(_mm_popcnt_u32(w.take));
            break;
        }
        // Not counted from take: the next block's loads would wait for this
        // block's gather.
        i += n - i < 16 ? n - i : 16;
        if (w.g == 0xFFFF) {
            // A block all GB2312: the run goes on as a plain gather, which
            // hands back at whatever ends it.
            const gb_run r = gather_from_ucs4<Host>(in + 4 * i, n - i, out + o, room - o);
            i += r.chars;
            o += r.out;
        }
        if (ascii_blocks == ASCII_BLOCKS) break;
    }
    return {i, o, gb};
}

// A GB2312 run from UTF-8: sixteen three-byte sequences a step (lead E1 to
// EF but ED, so that no range needs checking), looked up and written as
// pairs, while every one is a GB2312 character.
ICV_AVX512 gb_run gather_from_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const __m512i spread = _mm512_set_epi32(0x2F2E2D, 0x2C2B2A, 0x292827, 0x262524, 0x232221, 0x201F1E, 0x1D1C1B,
                                            0x1A1918, 0x171615, 0x141312, 0x11100F, 0x0E0D0C, 0x0B0A09, 0x080706,
                                            0x050403, 0x020100);
    const __m512i pick = _mm512_set4_epi32(-1, -1, 0x0C0D0809, 0x04050001);
    const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    size_t i = 0, o = 0;
    for (; n - i >= 48 && room - o >= 32; i += 48, o += 32) {
        const __m512i d = _mm512_maskz_permutexvar_epi8(0x7777777777777777ull, spread,
                                                        _mm512_maskz_loadu_epi8((uint64_t{1} << 48) - 1, in + i));
        const __m512i lead = _mm512_and_si512(d, _mm512_set1_epi32(0xFF));
        const __mmask16 form = _mm512_cmpeq_epi32_mask(_mm512_and_si512(d, _mm512_set1_epi32(0xC0C0F0)),
                                                       _mm512_set1_epi32(0x8080E0)) &
                               _mm512_cmpneq_epi32_mask(lead, _mm512_set1_epi32(0xE0)) &
                               _mm512_cmpneq_epi32_mask(lead, _mm512_set1_epi32(0xED));
        if (form != 0xFFFF) break;
        const __m512i v = _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(0x0F)), 12),
                            _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(d, 8), low6), 6)),
            _mm512_and_si512(_mm512_srli_epi32(d, 16), low6));
        const __m512i code = _mm512_i32gather_epi32(v, gb2312_codes, 2);
        if (_mm512_test_epi32_mask(code, _mm512_set1_epi32(0xFFFF)) != 0xFFFF) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o),
                            _mm512_castsi512_si256(_mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(code, pick))));
    }
    return {i / 3, i, o};
}

// ---- UTF-8 to HZ ----------------------------------------------------------
// A 64-byte block is checked in masks: every byte a one-, two- or three-byte
// lead or the continuation it expects (the second byte in range after E0
// and ED), up to the first that is not.  Four-byte forms lie outside
// GB2312 and end it like anything else the writer does not take.  The
// lead bytes and the one or two after each are packed, decoded sixteen
// characters at a time and written as from UCS-4.

ICV_AVX512 hz_move write_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    hz_move r{0, 0, 0, gb};
    while (r.in < n && room - r.out >= 64) {
        const unsigned char *p = in + r.in;
        const size_t avail = n - r.in;
        const __mmask64 live = first_lanes64(avail);
        const __m512i b = _mm512_maskz_loadu_epi8(live, p);
        const __m512i b1 = _mm512_maskz_loadu_epi8(first_lanes64(avail - 1), p + 1);
        const __m512i b2 = _mm512_maskz_loadu_epi8(first_lanes64(avail > 2 ? avail - 2 : 0), p + 2);
        const uint64_t ascii = live & ~_mm512_movepi8_mask(b);
        const uint64_t cont = live & _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, _mm512_set1_epi8(char(0xC0))),
                                                            _mm512_set1_epi8(char(0x80)));
        const uint64_t l2 =
            live & _mm512_cmple_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8(char(0xC2))), _mm512_set1_epi8(0x1D));
        const uint64_t l3 =
            live & _mm512_cmple_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8(char(0xE0))), _mm512_set1_epi8(0x0F));
        const uint64_t low_second = _mm512_cmplt_epu8_mask(b1, _mm512_set1_epi8(char(0xA0)));
        const uint64_t range = (_mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(char(0xE0))) & low_second) |
                               (_mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(char(0xED))) & ~low_second);
        const uint64_t expected = l2 << 1 | l3 << 1 | l3 << 2;
        const uint64_t bad = (live & ~(ascii | cont | l2 | l3)) | (cont ^ expected) | range | ~live;
        const size_t f = bad ? static_cast<size_t>(__builtin_ctzll(bad)) : 64;
        // Whole characters in front of the first fault.
        const uint64_t ends = (ascii | l2 << 1 | l3 << 2) & first_lanes64(f);
        const size_t t = ends ? 64 - static_cast<size_t>(__builtin_clzll(ends)) : 0;
        if (t == 0) break;
        uint64_t leads = (ascii | l2 | l3) & first_lanes64(t);
        constexpr uint64_t EVERY_THIRD = 0x249249249249ull;  // 16 leads in 48 bytes
        if (t >= 48 && (leads & 0xFFFFFFFFFFFFull) == EVERY_THIRD && (l3 & EVERY_THIRD) == EVERY_THIRD &&
            room - r.out >= 64) {
            // Sixteen three-byte sequences, most of Chinese text: their bytes
            // straight into the lanes by one byte permute.
            const __m512i spread = _mm512_set_epi32(0x2F2E2D, 0x2C2B2A, 0x292827, 0x262524, 0x232221, 0x201F1E,
                                                    0x1D1C1B, 0x1A1918, 0x171615, 0x141312, 0x11100F, 0x0E0D0C,
                                                    0x0B0A09, 0x080706, 0x050403, 0x020100);
            const __m512i d = _mm512_maskz_permutexvar_epi8(0x7777777777777777ull, spread, b);
            const __m512i low6 = _mm512_set1_epi32(0x3F);
            const __m512i v = _mm512_or_si512(
                _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(0x0F)), 12),
                                _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(d, 8), low6), 6)),
                _mm512_and_si512(_mm512_srli_epi32(d, 16), low6));
            const written w = write_block(v, 0xFFFF, r.gb, out + r.out);
            r.out += w.bytes;
            r.gb = w.gb;
            // Not counted from take but branched on: the next block's loads
            // would wait for this block's gather.
            if (w.take != 0xFFFF) {
                const size_t done = static_cast<size_t>(_mm_popcnt_u32(w.take));
                r.chars += done;
                r.in += 3 * done;
                break;
            }
            r.chars += 16;
            r.in += 48;
            if (w.g == 0xFFFF) {
                // A run: on as a plain gather while it lasts.
                const gb_run g = gather_from_utf8(in + r.in, n - r.in, out + r.out, room - r.out);
                r.chars += g.chars;
                r.in += g.in;
                r.out += g.out;
            }
            continue;
        }
        size_t count = static_cast<size_t>(_mm_popcnt_u64(leads));
        size_t cut = t;
        if (count > 16 && count % 16) {
            // Whole groups of sixteen; the rest starts the next block.
            count -= count % 16;
            cut = static_cast<size_t>(__builtin_ctzll(_pdep_u64(uint64_t{1} << count, leads)));
            leads &= first_lanes64(cut);
        }
        const __m512i c0 = _mm512_maskz_compress_epi8(leads, b);
        const __m512i c1 = _mm512_maskz_compress_epi8(leads, b1);
        const __m512i c2 = _mm512_maskz_compress_epi8(leads, b2);
        size_t done = 0;
        bool stop = false;
        __mmask16 any_gb = 0;
        const unsigned gb_before = r.gb;
        for (unsigned q = 0; 16 * q < count; ++q) {
            if (room - r.out < 64) {
                stop = true;
                break;
            }
            const __m512i x0 = _mm512_cvtepu8_epi32(quarter(c0, q));
            const __m512i x1 = _mm512_and_si512(_mm512_cvtepu8_epi32(quarter(c1, q)), _mm512_set1_epi32(0x3F));
            const __m512i x2 = _mm512_and_si512(_mm512_cvtepu8_epi32(quarter(c2, q)), _mm512_set1_epi32(0x3F));
            const __m512i v2 =
                _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(x0, _mm512_set1_epi32(0x1F)), 6), x1);
            const __m512i v3 = _mm512_or_si512(
                _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(x0, _mm512_set1_epi32(0x0F)), 12),
                                _mm512_slli_epi32(x1, 6)),
                x2);
            const __mmask16 two = _mm512_cmpge_epu32_mask(x0, _mm512_set1_epi32(0xC0));
            const __mmask16 three = _mm512_cmpge_epu32_mask(x0, _mm512_set1_epi32(0xE0));
            const __m512i v = _mm512_mask_blend_epi32(three, _mm512_mask_blend_epi32(two, x0, v2), v3);
            const __mmask16 lanes = first_lanes16(count - 16 * q);
            const written w = write_block(v, lanes, r.gb, out + r.out);
            r.out += w.bytes;
            r.gb = w.gb;
            any_gb |= w.g;
            done += static_cast<size_t>(_mm_popcnt_u32(w.take));
            if (w.take != lanes) {
                stop = true;
                break;
            }
        }
        r.chars += done;
        if (done != count) {
            r.in += static_cast<size_t>(__builtin_ctzll(_pdep_u64(uint64_t{1} << done, leads)));
            break;
        }
        r.in += cut;
        if (stop || (f < 64 && cut == t)) break;
        // Plain ASCII goes faster as a copy.
        if (count == 64 && any_gb == 0 && gb_before == 0) break;
    }
    return r;
}

// ---- the reader -----------------------------------------------------------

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

// The values of up to 16 pairs (0: no assigned code).
ICV_AVX512 inline __m512i pair_values(__m128i leads, __m128i trails, __mmask16 live) {
    const __m512i index =
        _mm512_or_si512(_mm512_slli_epi32(_mm512_cvtepu8_epi32(leads), 7), _mm512_cvtepu8_epi32(trails));
    return _mm512_and_si512(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, index, gb2312_pair_values, 2),
                            _mm512_set1_epi32(0xFFFF));
}

// Up to 16 values (the first n lanes) as UTF-8 at out: how many bytes.
ICV_AVX512 inline size_t put_utf8(__m512i v, size_t n, unsigned char *out) {
    const __m512i byte0 = _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000);
    const __m512i byte_no = _mm512_set1_epi32(0x03020100);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    const __m512i cont = _mm512_set1_epi32(0x80);
    const __mmask16 lanes = first_lanes16(n);
    const __mmask16 two = _mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x80));
    const __mmask16 three = _mm512_cmpge_epu32_mask(v, _mm512_set1_epi32(0x800));
    const __m512i last = _mm512_or_si512(cont, _mm512_and_si512(v, low6));
    const __m512i w2 = _mm512_or_si512(_mm512_or_si512(_mm512_set1_epi32(0xC0), _mm512_srli_epi32(v, 6)),
                                       _mm512_slli_epi32(last, 8));
    const __m512i mid = _mm512_or_si512(cont, _mm512_and_si512(_mm512_srli_epi32(v, 6), low6));
    const __m512i w3 = _mm512_or_si512(_mm512_or_si512(_mm512_set1_epi32(0xE0), _mm512_srli_epi32(v, 12)),
                                       _mm512_or_si512(_mm512_slli_epi32(mid, 8), _mm512_slli_epi32(last, 16)));
    const __m512i word = _mm512_mask_blend_epi32(three, _mm512_mask_blend_epi32(two, v, w2), w3);
    __m512i len = _mm512_maskz_mov_epi32(lanes, one);
    len = _mm512_mask_add_epi32(len, two & lanes, len, one);
    len = _mm512_mask_add_epi32(len, three & lanes, len, one);
    const __mmask64 keep = _mm512_cmplt_epu8_mask(byte_no, _mm512_shuffle_epi8(len, byte0));
    const size_t bytes = static_cast<size_t>(_mm_popcnt_u64(keep));
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, static_cast<unsigned>(bytes)), _mm512_maskz_compress_epi8(keep, word));
    return bytes;
}

// A GB2312 run into UTF-8: sixteen pairs a step, at most 48 bytes.
ICV_AVX512 gb_run gather_to_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    while (n - i >= 2 && room - o >= 48) {
        const size_t pairs = std::min<size_t>(16, (n - i) / 2);
        const __mmask16 live = first_lanes16(pairs);
        const __m512i d = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(live, in + i));
        const __mmask16 seven = _mm512_mask_testn_epi32_mask(live, d, _mm512_set1_epi32(0x8080));
        const __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(0x7F)), 7),
                                              _mm512_srli_epi32(d, 8));
        const __m512i val = _mm512_and_si512(
            _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), seven, index, gb2312_pair_values, 2), _mm512_set1_epi32(0xFFFF));
        const __mmask16 ok = _mm512_mask_test_epi32_mask(seven, val, val);
        const size_t k = ok == live ? pairs : static_cast<size_t>(__builtin_ctz(~static_cast<unsigned>(ok)));
        o += put_utf8(val, k, out + o);
        i += 2 * k;
        if (k != 16) break;
    }
    return {i / 2, i, o};
}

// 64 bytes a step, in masks with a bit per byte: where the shifts are, the
// mode after each byte (a prefix parity of the shifts), which bytes of a
// GB2312 run are lead bytes (each run alternates from its first byte),
// and the first byte where anything the kernel does not take begins.  The
// characters in front of it are packed together, and the values of the
// pairs among them gathered and expanded into their places.
template <bool Utf8>
ICV_AVX512 hz_move read_hz(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    hz_move r{0, 0, 0, gb};
    const __m512i IOTA = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // A block writes at most 64 characters: 256 bytes of UCS-4, 192 of UTF-8.
    while (r.in < n && room - r.out >= (Utf8 ? 192 : 256)) {
        const unsigned char *p = in + r.in;
        const size_t avail = n - r.in;
        const uint64_t live = first_lanes64(avail);
        const __m512i b = _mm512_maskz_loadu_epi8(live, p);
        const __m512i nb = _mm512_maskz_loadu_epi8(first_lanes64(avail - 1), p + 1);  // the byte after each
        const uint64_t tilde = _mm512_mask_cmpeq_epi8_mask(live, b, _mm512_set1_epi8(hz::TILDE));
        const uint64_t s_in_all = tilde & _mm512_cmpeq_epi8_mask(nb, _mm512_set1_epi8(hz::SHIFT_IN));
        const uint64_t s_out_all = tilde & _mm512_cmpeq_epi8_mask(nb, _mm512_set1_epi8(hz::SHIFT_OUT));
        // Outside a run (by the shifts as first read) a "~" takes the one
        // after it: each run of them is "~~" pairs from its first, and an
        // odd last one begins a shift.  Inside one a "~" can be a trail byte.
        const uint64_t first_read = s_in_all | s_out_all;
        const uint64_t outside = tilde & ~(prefix_xor(first_read) ^ first_read ^ (r.gb ? ~0ull : 0));
        const uint64_t run_starts = outside & ~(outside << 1);
        const uint64_t even_tildes = outside & ~(outside + (run_starts & EVEN));
        const uint64_t firsts = (even_tildes & EVEN) | (outside & ~even_tildes & ~EVEN);
        const uint64_t twice = firsts & (outside >> 1);
        const uint64_t s_in = s_in_all & ~(outside & ~firsts), s_out = s_out_all & ~(outside & ~firsts);
        const uint64_t shifts = s_in | s_out;
        // A "~" that starts no shift can be the second byte of a pair.
        const uint64_t content = live & ~shifts & ~(shifts << 1) & ~(twice << 1);
        const uint64_t mode = prefix_xor(shifts) ^ (r.gb ? ~0ull : 0);  // 1: GB2312 after the byte
        const uint64_t g = content & mode;
        const uint64_t a = content & ~mode;
        const uint64_t starts = g & ~(g << 1);
        const uint64_t even_runs = g & ~(g + (starts & EVEN));
        const uint64_t lead = (even_runs & EVEN) | (g & ~even_runs & ~EVEN);
        const uint64_t run_ends = g & ~(g >> 1);
        const uint64_t high = _mm512_movepi8_mask(b);
        const uint64_t nul = _mm512_testn_epi8_mask(b, b);
        const uint64_t bad = (tilde & ~shifts & ~twice & ~(twice << 1) & ~(g & ~lead))  // "~" + line feed, "~" + other
                             | (twice & mode)                          // "~~" inside a run
                             | (s_in & ~mode) | (s_out & mode)         // a shift into the mode it is in
                             | (shifts & ~(content >> 2))              // a shift without a character after it
                             | (a & (high | nul))                      // no ASCII character
                             | (lead & (run_ends | high | high >> 1))  // half a pair, or bytes no pair has
                             | ~live;
        size_t take = bad ? static_cast<size_t>(__builtin_ctzll(bad)) : 64;
        // Never half a pair (a "~~" taken for one can end at a trail byte).
        if (take > 0 && take < 64 && ((lead >> (take - 1)) & 1)) take -= 1;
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
        size_t before = 0;  // pairs in front of the group
        for (unsigned q = 0; q < 4 && 16 * q < count; ++q) {
            const __m512i ascii = _mm512_cvtepu8_epi32(quarter(packed, q));
            const __m512i from =
                _mm512_permutex2var_epi32(v0, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(before)), IOTA), v1);
            const __mmask16 here = static_cast<__mmask16>(pairs >> (16 * q));
            const __m512i v = _mm512_mask_expand_epi32(ascii, here, from);
            const size_t lanes = std::min<size_t>(16, count - 16 * q);
            if (Utf8) {
                r.out += put_utf8(v, lanes, out + r.out);
            } else {
                _mm512_mask_storeu_epi32(out + r.out, first_lanes16(lanes), bswap32(v));
                r.out += 4 * lanes;
            }
            before += static_cast<size_t>(_mm_popcnt_u32(here));
        }
        if (count == 0) break;
        r.chars += count;
        if (cut || take != 64) {
            r.gb = static_cast<unsigned>((mode >> (take - 1)) & 1);
            r.in += take;
            if (cut) break;
            // The next block starts at what ended this one, and stops there
            // if it is anything the kernel does not take.
            continue;
        }
        // From the shifts alone, so that the next block need not wait for
        // this one's masks.
        r.gb ^= static_cast<unsigned>(_mm_popcnt_u64(shifts) & 1);
        r.in += 64;
        // A long GB2312 run: the gather takes it faster; a block of plain
        // ASCII, the ASCII kernel.
        if (shifts == 0 && (r.gb || tilde == 0)) break;
    }
    return r;
}

}  // namespace

ICV_AVX512 hz_step hz_write_ucs4be_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                          unsigned gb) {
    return write_ucs4<false>(in, n, out, room, gb);
}

ICV_AVX512 hz_step hz_write_ucs4host_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                            unsigned gb) {
    return write_ucs4<true>(in, n, out, room, gb);
}

ICV_AVX512 hz_step hz_read_ucs4be_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                         unsigned gb) {
    const hz_move m = read_hz<false>(in, n, out, room, gb);
    return {m.chars, m.in, m.gb};
}

ICV_AVX512 hz_move hz_write_utf8_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                        unsigned gb) {
    return write_utf8(in, n, out, room, gb);
}

ICV_AVX512 hz_move hz_read_utf8_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                       unsigned gb) {
    return read_hz<true>(in, n, out, room, gb);
}

ICV_AVX512 gb_run gb_from_ucs4be_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    return gather_from_ucs4<false>(in, n, out, room);
}

ICV_AVX512 gb_run gb_to_ucs4be_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    return gather_to_ucs4be(in, n, out, room);
}

ICV_AVX512 gb_run gb_to_utf8_avx512bw(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    return gather_to_utf8(in, n, out, room);
}

}  // namespace ascii

#endif
