// HZ's writer (from UCS-4 in either byte order, and from UTF-8) and reader
// (into UCS-4BE and into UTF-8) on 32-byte vectors: the AVX-512 kernels'
// method without compress and expand.  The writer makes each character
// one 4-byte lane and closes the gaps with a byte shuffle per 128-bit half
// from a table indexed by the lanes' lengths; the reader works on bit
// masks of a 32-byte block, makes a value at every byte position and packs
// the characters' lanes with a lane permute from a table.  Long GB2312
// runs are a plain gather both ways.

#include "ascii_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "gb2312_index.h"
#include "HZ-GB2312.h"
#include "ucs_common.h"

#define ICV_AVX2 __attribute__((target("avx2,bmi,popcnt")))

namespace ascii {
namespace {

// ---- tables ---------------------------------------------------------------

// For four 4-byte lanes whose lengths less one are the 2-bit fields of the
// index: the shuffle that puts their first bytes one after another.
constexpr std::array<std::array<unsigned char, 16>, 256> make_squeeze() {
    std::array<std::array<unsigned char, 16>, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned o = 0;
        for (unsigned lane = 0; lane < 4; ++lane)
            for (unsigned b = 0; b <= ((i >> (2 * lane)) & 3); ++b) t[i][o++] = static_cast<unsigned char>(4 * lane + b);
        while (o < 16) t[i][o++] = 0x80;
    }
    return t;
}
alignas(16) constexpr auto SQUEEZE = make_squeeze();

// Bit j of a nibble to bit 2j.
constexpr unsigned char SPREAD[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                      0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

// For each byte of set bits, the positions of the bits in order, a byte each.
constexpr std::array<uint64_t, 256> make_positions() {
    std::array<uint64_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned o = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i >> bit & 1) t[i] |= uint64_t{bit} << (8 * o++);
    }
    return t;
}
constexpr auto POSITIONS = make_positions();

inline uint32_t first_bits(size_t k) { return k >= 32 ? ~0u : (1u << k) - 1; }

ICV_AVX2 inline unsigned popcount(uint32_t x) { return static_cast<unsigned>(_mm_popcnt_u32(x)); }

// A lane mask of the low eight bits of m.
ICV_AVX2 inline __m256i lanes_of(uint32_t m) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(m)), bit), bit);
}

ICV_AVX2 inline uint32_t bits_of(__m256i lanes) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)));
}

ICV_AVX2 inline __m256i bswap32(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                                   0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// Eight 4-byte lanes, each with its length less one (2 bits a lane in
// codes), as their bytes one after another at out: 32 bytes are written,
// the sum of the lengths is what counts.
ICV_AVX2 inline void squeeze(__m256i word, uint32_t codes, size_t bytes_lo, unsigned char *out) {
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(word),
                                        _mm_load_si128(reinterpret_cast<const __m128i *>(SQUEEZE[codes & 0xFF].data())));
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(word, 1),
                                        _mm_load_si128(reinterpret_cast<const __m128i *>(SQUEEZE[codes >> 8].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + bytes_lo), hi);
}

inline uint32_t spread8(uint32_t m) { return SPREAD[m & 0xF] | uint32_t{SPREAD[(m >> 4) & 0xF]} << 8; }

// ---- GB2312 runs ------------------------------------------------------------

template <bool Host>
inline uint32_t load_ucs4(const unsigned char *p) {
    if (Host) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    return load_be32(p);
}

template <bool Host>
ICV_AVX2 gb_run gather_from_ucs4(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const size_t most = std::min(n, room / 2);
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9,
                                          8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    size_t i = 0;
    for (; i + 8 <= most; i += 8) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i));
        const __m256i v = Host ? raw : bswap32(raw);
        const __m256i wide =
            _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_srli_epi32(v, 7), zero), _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 16), zero));
        const __m256i code = _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int *>(gb2312_codes), v, wide, 2);
        const __m256i none = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_and_si256(code, low16), zero),
                                             _mm256_cmpeq_epi32(wide, zero));
        if (!_mm256_testz_si256(none, none)) break;
        const __m256i pairs = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(code, pick), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm256_castsi256_si128(pairs));
    }
    // The block that holds the end, one pair at a time.
    for (uint32_t v, gb; i < most && (v = load_ucs4<Host>(in + 4 * i)) >= 0x80 && (gb = gb2312_lookup(v)) != 0; ++i) {
        out[2 * i] = static_cast<unsigned char>(gb >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(gb);
    }
    return {i, 4 * i, 2 * i};
}

ICV_AVX2 gb_run gather_to_ucs4be(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const size_t most = std::min(n / 2, room / 4);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i be16 = _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1, 1, 0, -1,
                                          -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12);
    size_t i = 0;
    for (; i + 8 <= most; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i));
        if (_mm_movemask_epi8(b)) break;
        const __m256i d = _mm256_cvtepu16_epi32(b);
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x7F)), 7),
                                              _mm256_srli_epi32(d, 8));
        const __m256i val = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), index, 2), _mm256_set1_epi32(0xFFFF));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(val, zero))) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_shuffle_epi8(val, be16));
    }
    const gb_run rest = gb_to_ucs4be(in + 2 * i, n - 2 * i, out + 4 * i, room - 4 * i);
    return {i + rest.chars, 2 * i + rest.in, 4 * i + rest.out};
}

// ---- the writer ---------------------------------------------------------------

struct written {
    uint32_t take;  // the lanes written: a prefix of live
    uint32_t g;     // the lanes that are GB2312 pairs
    uint32_t wide;  // the live lanes beyond ASCII, known before the lookup
    size_t bytes;
    unsigned gb;    // the mode after them
};

// Up to 8 characters (host-order values in the live lanes) into at most 32
// bytes at out, in front of the first one the writer does not take.
ICV_AVX2 inline __attribute__((always_inline)) written write_block(__m256i v, uint32_t live, unsigned gb,
                                                                   unsigned char *out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i v1 = _mm256_sub_epi32(v, _mm256_set1_epi32(1));
    // ASCII but NUL; "~" is written "~~".
    const __m256i plain =
        _mm256_and_si256(_mm256_cmpgt_epi32(v1, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7F), v1));
    const __m256i tilde = _mm256_cmpeq_epi32(v, _mm256_set1_epi32(hz::TILDE));
    const __m256i wide = _mm256_and_si256(
        lanes_of(live),
        _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_srli_epi32(v, 7), zero), _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 16), zero)));
    const __m256i code = _mm256_and_si256(
        _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int *>(gb2312_codes), v, wide, 2), _mm256_set1_epi32(0xFFFF));
    const __m256i is_gb = _mm256_xor_si256(_mm256_cmpeq_epi32(code, zero), _mm256_set1_epi32(-1));
    const uint32_t g = bits_of(is_gb);
    const uint32_t ok = (bits_of(plain) | g) & live;
    const uint32_t wide_lanes = bits_of(wide);
    uint32_t take = live;
    if (ok != live) {
        take = (~ok & (ok + 1)) - 1;  // the lanes in front of the first other
        if (take == 0) return {0, g, wide_lanes, 0, gb};
    }
    const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(take));
    const uint32_t sw = (g ^ (g << 1 | gb)) & take;  // a shift in front of the lane
    const uint32_t gt = (g | bits_of(tilde)) & take;  // two bytes
    const __m256i pair = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi32(code, 8), _mm256_slli_epi32(code, 8)),
                                          _mm256_set1_epi32(0xFFFF));
    const __m256i body =
        _mm256_blendv_epi8(_mm256_blendv_epi8(v, pair, is_gb), _mm256_set1_epi32(hz::TILDE << 8 | hz::TILDE), tilde);
    // "~{" in front of a GB2312 pair, "~}" in front of ASCII, low byte first.
    const __m256i shift = _mm256_blendv_epi8(_mm256_set1_epi32(hz::TILDE | hz::SHIFT_OUT << 8),
                                             _mm256_set1_epi32(hz::TILDE | hz::SHIFT_IN << 8), is_gb);
    const __m256i word = _mm256_blendv_epi8(body, _mm256_or_si256(shift, _mm256_slli_epi32(body, 16)), lanes_of(sw));
    const size_t lo = popcount(take & 0xF) + popcount(gt & 0xF) + 2 * popcount(sw & 0xF);
    const size_t bytes = popcount(take) + popcount(gt) + 2 * popcount(sw);
    squeeze(word, spread8(gt) | spread8(sw) << 1, lo, out);
    return {take, g, wide_lanes, bytes, (g >> last) & 1u};
}

// A block of plain ASCII in ASCII mode this many times in a row hands the
// rest to the ASCII kernel, which takes 32 characters a step.
constexpr int ASCII_BLOCKS = 4;

template <bool Host>
ICV_AVX2 hz_step write_ucs4(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    size_t i = 0, o = 0;
    int ascii_blocks = 0;
    // A block writes at most 32 bytes.
    while (i < n && room - o >= 32) {
        const size_t left = n - i;
        const uint32_t live = left >= 8 ? 0xFF : first_bits(left);
        const __m256i raw = left >= 8 ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i))
                                      : _mm256_maskload_epi32(reinterpret_cast<const int *>(in + 4 * i), lanes_of(live));
        const written w = write_block(Host ? raw : bswap32(raw), live, gb, out + o);
        if (w.take == 0) break;
        // What follows is chosen from the input alone (a whole block taken
        // with no lane beyond ASCII has no pair, one with all of them has
        // only pairs): a branch on the lookup would wait for the gather
        // whenever it is mispredicted, and in mixed text it often is.
        ascii_blocks = w.wide == 0 ? ascii_blocks + 1 : 0;
        o += w.bytes;
        gb = w.gb;
        if (w.take != live) {
            i += popcount(w.take);
            break;
        }
        i += left < 8 ? left : 8;
        if (w.wide == 0xFF) {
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

// The three-byte sequences of eight characters, a lane each.
ICV_AVX2 inline __m256i three_bytes(const unsigned char *p) {
    return _mm256_shuffle_epi8(_mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                               _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3,
                                                4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}

ICV_AVX2 inline __m256i decode_three(__m256i d) {
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x0F)), 12),
                                           _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(d, 8), low6), 6)),
                           _mm256_and_si256(_mm256_srli_epi32(d, 16), low6));
}

// A GB2312 run from UTF-8: eight three-byte sequences a step (lead E1 to
// EF but ED, so that no range needs checking), looked up and written as
// pairs, while every one is a GB2312 character.
ICV_AVX2 gb_run gather_from_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9,
                                          8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0, o = 0;
    // The loads reach 4 bytes past the 24.
    for (; n - i >= 28 && room - o >= 16; i += 24, o += 16) {
        const __m256i d = three_bytes(in + i);
        const __m256i lead = _mm256_and_si256(d, _mm256_set1_epi32(0xFF));
        const __m256i bad = _mm256_or_si256(
            _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0xC0C0F0)), _mm256_set1_epi32(0x8080E0)),
                             _mm256_set1_epi32(-1)),
            _mm256_or_si256(_mm256_cmpeq_epi32(lead, _mm256_set1_epi32(0xE0)), _mm256_cmpeq_epi32(lead, _mm256_set1_epi32(0xED))));
        if (!_mm256_testz_si256(bad, bad)) break;
        const __m256i code = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_codes), decode_three(d), 2), _mm256_set1_epi32(0xFFFF));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(code, zero))) break;
        const __m256i pairs = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(code, pick), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(pairs));
    }
    return {i / 3, i, o};
}

// ---- UTF-8 to HZ ------------------------------------------------------------------
// As on AVX-512: a 32-byte block checked in masks, then the characters in
// front of the first fault, eight at a time, each read by a gather of the
// four bytes at its lead and decoded in its lane.

// Bytes whose value less lo is at most span, as a mask.
ICV_AVX2 inline uint32_t in_range(__m256i b, unsigned char lo, unsigned char span) {
    const __m256i d = _mm256_sub_epi8(b, _mm256_set1_epi8(static_cast<char>(lo)));
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(static_cast<char>(span))), d)));
}

ICV_AVX2 hz_move write_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    hz_move r{0, 0, 0, gb};
    // The gathers read four bytes at a lead up to the block's last byte.
    while (n - r.in >= 35 && room - r.out >= 32) {
        const unsigned char *p = in + r.in;
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        const uint32_t ascii = ~static_cast<uint32_t>(_mm256_movemask_epi8(b));
        const uint32_t cont = in_range(b, 0x80, 0x3F);
        const uint32_t l2 = in_range(b, 0xC2, 0x1D);
        const uint32_t l3 = in_range(b, 0xE0, 0x0F);
        const uint32_t low_second = in_range(b1, 0x80, 0x1F);  // 80..9F
        const uint32_t e0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(char(0xE0)))));
        const uint32_t ed = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(char(0xED)))));
        const uint32_t expected = l2 << 1 | l3 << 1 | l3 << 2;
        const uint32_t bad = ~(ascii | cont | l2 | l3) | (cont ^ expected) | (e0 & low_second) | (ed & ~low_second);
        const size_t f = bad ? static_cast<size_t>(__builtin_ctz(bad)) : 32;
        const uint32_t ends = (ascii | l2 << 1 | l3 << 2) & first_bits(f);
        const size_t t = ends ? 32 - static_cast<size_t>(__builtin_clz(ends)) : 0;
        if (t == 0) break;
        const uint32_t leads = (ascii | l2 | l3) & first_bits(t);
        if ((leads & 0xFFFFFF) == 0x249249 && (l3 & 0x249249) == 0x249249 && t >= 24) {
            // Eight three-byte sequences, most of Chinese text: their bytes
            // straight into the lanes.
            const __m256i d = _mm256_shuffle_epi8(
                _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7,
                                 8, -1, 9, 10, 11, -1));
            const __m256i low6 = _mm256_set1_epi32(0x3F);
            const __m256i v = _mm256_or_si256(
                _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x0F)), 12),
                                _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(d, 8), low6), 6)),
                _mm256_and_si256(_mm256_srli_epi32(d, 16), low6));
            const written w = write_block(v, 0xFF, r.gb, out + r.out);
            r.out += w.bytes;
            r.gb = w.gb;
            // Not counted from take but branched on: the next block's loads
            // would wait for this block's gather.
            if (w.take != 0xFF) {
                const size_t done = popcount(w.take);
                r.chars += done;
                r.in += 3 * done;
                break;
            }
            r.chars += 8;
            r.in += 24;
            if (w.g == 0xFF) {
                // A run: on as a plain gather while it lasts.
                const gb_run g = gather_from_utf8(in + r.in, n - r.in, out + r.out, room - r.out);
                r.chars += g.chars;
                r.in += g.in;
                r.out += g.out;
            }
            continue;
        }
        // The leads' positions, a byte each.
        alignas(8) unsigned char pos[40] = {};
        size_t count = 0;
        for (unsigned j = 0; j < 4; ++j) {
            const uint32_t m = (leads >> (8 * j)) & 0xFF;
            const uint64_t at = POSITIONS[m] + 0x0808080808080808ull * j;
            std::memcpy(pos + count, &at, 8);
            count += popcount(m);
        }
        size_t cut = t;
        if (count > 8 && count % 8) {
            // Whole groups of eight; the rest starts the next block.
            count -= count % 8;
            cut = pos[count];
        }
        size_t done = 0;
        bool stop = false;
        uint32_t any_gb = 0;
        const unsigned gb_before = r.gb;
        for (size_t q = 0; 8 * q < count; ++q) {
            if (room - r.out < 32) {
                stop = true;
                break;
            }
            const uint32_t lanes = first_bits(std::min<size_t>(8, count - 8 * q));
            const __m256i at = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pos + 8 * q)));
            const __m256i d = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int *>(p), at,
                                                          lanes_of(lanes), 1);
            const __m256i low6 = _mm256_set1_epi32(0x3F);
            const __m256i x0 = _mm256_and_si256(d, _mm256_set1_epi32(0xFF));
            const __m256i x1 = _mm256_and_si256(_mm256_srli_epi32(d, 8), low6);
            const __m256i x2 = _mm256_and_si256(_mm256_srli_epi32(d, 16), low6);
            const __m256i v2 = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x0, _mm256_set1_epi32(0x1F)), 6), x1);
            const __m256i v3 = _mm256_or_si256(
                _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x0, _mm256_set1_epi32(0x0F)), 12), _mm256_slli_epi32(x1, 6)), x2);
            const __m256i two = _mm256_cmpgt_epi32(x0, _mm256_set1_epi32(0xBF));
            const __m256i three = _mm256_cmpgt_epi32(x0, _mm256_set1_epi32(0xDF));
            const __m256i v = _mm256_blendv_epi8(_mm256_blendv_epi8(x0, v2, two), v3, three);
            const written w = write_block(v, lanes, r.gb, out + r.out);
            r.out += w.bytes;
            r.gb = w.gb;
            any_gb |= w.g;
            done += popcount(w.take);
            if (w.take != lanes) {
                stop = true;
                break;
            }
        }
        r.chars += done;
        if (done != count) {
            r.in += pos[done];
            break;
        }
        r.in += cut;
        if (stop || (f < 32 && cut == t)) break;
        // Plain ASCII goes faster as a copy.
        if (count == 32 && any_gb == 0 && gb_before == 0) break;
    }
    return r;
}

// ---- the reader -----------------------------------------------------------------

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

inline uint64_t first_bits64(size_t k) { return k >= 64 ? ~0ull : (uint64_t{1} << k) - 1; }

// For each byte of set bits, the shuffle that puts the 16-bit words at
// those bits one after another.
constexpr std::array<std::array<unsigned char, 16>, 256> make_word_squeeze() {
    std::array<std::array<unsigned char, 16>, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned o = 0;
        for (unsigned w = 0; w < 8; ++w)
            if (i >> w & 1) {
                t[i][o++] = static_cast<unsigned char>(2 * w);
                t[i][o++] = static_cast<unsigned char>(2 * w + 1);
            }
        while (o < 16) t[i][o++] = 0x80;
    }
    return t;
}
alignas(16) constexpr auto WORD_SQUEEZE = make_word_squeeze();

// 0xFFFF in the 16-bit words of the set bits of m.
ICV_AVX2 inline __m256i word_lanes(uint32_t m) {
    const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                          static_cast<short>(0x8000));
    return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<short>(m)), bit), bit);
}

// Eight values (the first n lanes) as UTF-8 at out: 32 bytes are written,
// how many count is returned.
ICV_AVX2 inline size_t put_utf8(__m256i v, size_t n, unsigned char *out) {
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    const __m256i cont = _mm256_set1_epi32(0x80);
    const uint32_t lanes = first_bits(n);
    const __m256i two = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(0x7F));
    const __m256i three = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(0x7FF));
    const __m256i last = _mm256_or_si256(cont, _mm256_and_si256(v, low6));
    const __m256i w2 = _mm256_or_si256(_mm256_or_si256(_mm256_set1_epi32(0xC0), _mm256_srli_epi32(v, 6)),
                                       _mm256_slli_epi32(last, 8));
    const __m256i mid = _mm256_or_si256(cont, _mm256_and_si256(_mm256_srli_epi32(v, 6), low6));
    const __m256i w3 = _mm256_or_si256(_mm256_or_si256(_mm256_set1_epi32(0xE0), _mm256_srli_epi32(v, 12)),
                                       _mm256_or_si256(_mm256_slli_epi32(mid, 8), _mm256_slli_epi32(last, 16)));
    const __m256i word = _mm256_blendv_epi8(_mm256_blendv_epi8(v, w2, two), w3, three);
    const uint32_t m2 = bits_of(two) & lanes, m3 = bits_of(three) & lanes;
    const size_t lo = popcount(lanes & 0xF) + popcount(m2 & 0xF) + popcount(m3 & 0xF);
    squeeze(word, spread8(m2) + spread8(m3), lo, out);
    return popcount(lanes) + popcount(m2) + popcount(m3);
}

// A GB2312 run into UTF-8: eight pairs a step, at most 24 bytes and a
// spill of 8.
ICV_AVX2 gb_run gather_to_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0, o = 0;
    for (; n - i >= 16 && room - o >= 32; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        if (_mm_movemask_epi8(b)) break;
        const __m256i d = _mm256_cvtepu16_epi32(b);
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x7F)), 7),
                                              _mm256_srli_epi32(d, 8));
        const __m256i val = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), index, 2), _mm256_set1_epi32(0xFFFF));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(val, zero))) break;
        o += put_utf8(val, 8, out + o);
    }
    const gb_run rest = gb_to_utf8(in + i, n - i, out + o, room - o);
    return {i / 2 + rest.chars, i + rest.in, o + rest.out};
}

ICV_AVX2 inline uint64_t eq(__m256i x0, __m256i x1, unsigned char c) {
    const __m256i k = _mm256_set1_epi8(static_cast<char>(c));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, k))) |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, k)))} << 32;
}

// 64 bytes a step, in masks with a bit per byte (as on AVX-512): where the
// shifts are, the mode after each byte, which bytes of a GB2312 run are
// lead bytes, and the first byte of anything the kernel does not take.
// Each character in front of it becomes one 16-bit index into the pairs'
// table (lead << 7 | trail for a pair, the byte itself for ASCII, whose row
// of the table is empty), packed together with a shuffle per eight bytes;
// eight indexes a gather give the values, ASCII's put back in.
template <bool Utf8>
ICV_AVX2 hz_move read_hz(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    hz_move r{0, 0, 0, gb};
    alignas(32) unsigned char tail[128];
    alignas(32) uint16_t index[64 + 8] = {};
    // A block writes at most 64 characters: 256 bytes of UCS-4, fewer of UTF-8.
    while (r.in < n && room - r.out >= 256) {
        const size_t avail = n - r.in;
        const unsigned char *p = in + r.in;
        if (avail < 65) {
            // The end: from a copy, with NULs after it.
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, p, avail);
            p = tail;
        }
        const uint64_t live = first_bits64(avail);
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const __m256i n0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        const __m256i n1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 33));
        const uint64_t tilde = eq(b0, b1, hz::TILDE) & live;
        const uint64_t s_in_all = tilde & eq(n0, n1, hz::SHIFT_IN);
        const uint64_t s_out_all = tilde & eq(n0, n1, hz::SHIFT_OUT);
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
        const uint64_t content = live & ~shifts & ~(shifts << 1) & ~(twice << 1);
        const uint64_t mode = prefix_xor(shifts) ^ (r.gb ? ~0ull : 0);
        const uint64_t g = content & mode;
        const uint64_t a = content & ~mode;
        const uint64_t starts = g & ~(g << 1);
        const uint64_t even_runs = g & ~(g + (starts & EVEN));
        const uint64_t lead = (even_runs & EVEN) | (g & ~even_runs & ~EVEN);
        const uint64_t run_ends = g & ~(g >> 1);
        const uint64_t high = static_cast<uint32_t>(_mm256_movemask_epi8(b0)) |
                              uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b1))} << 32;
        // A NUL lead byte would make an index in the ASCII row.
        const uint64_t nul = eq(b0, b1, 0);
        const uint64_t bad = (tilde & ~shifts & ~twice & ~(twice << 1) & ~(g & ~lead)) | (twice & mode) |
                             (s_in & ~mode) | (s_out & mode) | (shifts & ~(content >> 2)) | (a & (high | nul)) |
                             (lead & (run_ends | high | high >> 1 | nul)) | ~live;
        size_t take = bad ? static_cast<size_t>(__builtin_ctzll(bad)) : 64;
        // Never half a pair (a "~~" taken for one can end at a trail byte).
        if (take > 0 && take < 64 && ((lead >> (take - 1)) & 1)) take -= 1;
        // A shift goes with the character after it.
        if (take >= 2 && ((shifts >> (take - 2)) & 1)) take -= 2;
        if (take == 0) break;
        const uint64_t chars = (a | lead) & first_bits64(take);
        size_t count = 0;
        for (unsigned h = 0; h < 4; ++h) {
            const __m128i bh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * h));
            const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * h + 1));
            const __m256i bw = _mm256_cvtepu8_epi16(bh);
            const __m256i pair = _mm256_or_si256(_mm256_slli_epi16(bw, 7), _mm256_cvtepu8_epi16(th));
            const __m256i at = _mm256_blendv_epi8(bw, pair, word_lanes(static_cast<uint32_t>(lead >> (16 * h))));
            const uint32_t c0 = static_cast<uint32_t>(chars >> (16 * h)) & 0xFF;
            const uint32_t c1 = static_cast<uint32_t>(chars >> (16 * h + 8)) & 0xFF;
            const __m256i pick = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(WORD_SQUEEZE[c0].data()))),
                _mm_load_si128(reinterpret_cast<const __m128i *>(WORD_SQUEEZE[c1].data())), 1);
            const __m256i packed = _mm256_shuffle_epi8(at, pick);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(index + count), _mm256_castsi256_si128(packed));
            count += popcount(c0);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(index + count), _mm256_extracti128_si256(packed, 1));
            count += popcount(c1);
        }
        size_t done = 0;
        for (; done < count; done += 8) {
            const __m256i ix = _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(index + done)));
            const __m256i found = _mm256_and_si256(
                _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), ix, 2), _mm256_set1_epi32(0xFFFF));
            const __m256i ascii = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x80), ix);
            const __m256i v = _mm256_or_si256(found, _mm256_and_si256(ix, ascii));
            const size_t lanes = std::min<size_t>(8, count - done);
            const uint32_t none = bits_of(_mm256_cmpeq_epi32(v, _mm256_setzero_si256())) & first_bits(lanes);
            const size_t k = none ? static_cast<size_t>(__builtin_ctz(none)) : lanes;
            if (Utf8) {
                r.out += put_utf8(v, k, out + r.out);
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + r.out), bswap32(v));
                r.out += 4 * k;
            }
            if (none) {
                done += k;
                break;
            }
        }
        if (done < count) {
            // A pair without an assigned code: stop in front of its unit.
            uint64_t m = chars;
            for (size_t k = done; k; --k) m &= m - 1;
            const size_t i = static_cast<size_t>(__builtin_ctzll(m));
            take = i >= 2 && ((shifts >> (i - 2)) & 1) ? i - 2 : i;
            r.chars += done;
            if (done) {
                r.gb = (mode >> (take - 1)) & 1;
                r.in += take;
            }
            break;
        }
        r.chars += count;
        if (take != 64) {
            r.gb = (mode >> (take - 1)) & 1;
            r.in += take;
            continue;
        }
        r.gb ^= static_cast<unsigned>(_mm_popcnt_u64(shifts) & 1);
        r.in += 64;
        // A long GB2312 run: the gather takes it faster; a block of plain
        // ASCII, the ASCII kernel.
        if (shifts == 0 && (r.gb || tilde == 0)) break;
    }
    return r;
}

}  // namespace

ICV_AVX2 hz_step hz_write_ucs4be_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    return write_ucs4<false>(in, n, out, room, gb);
}

ICV_AVX2 hz_step hz_write_ucs4host_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                        unsigned gb) {
    return write_ucs4<true>(in, n, out, room, gb);
}

ICV_AVX2 hz_step hz_read_ucs4be_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    const hz_move m = read_hz<false>(in, n, out, room, gb);
    return {m.chars, m.in, m.gb};
}

ICV_AVX2 hz_move hz_write_utf8_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    return write_utf8(in, n, out, room, gb);
}

ICV_AVX2 hz_move hz_read_utf8_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb) {
    return read_hz<true>(in, n, out, room, gb);
}

ICV_AVX2 gb_run gb_from_ucs4be_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    return gather_from_ucs4<false>(in, n, out, room);
}

ICV_AVX2 gb_run gb_to_ucs4be_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    return gather_to_ucs4be(in, n, out, room);
}

ICV_AVX2 gb_run gb_to_utf8_avx2(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    return gather_to_utf8(in, n, out, room);
}

}  // namespace ascii

#endif
