// The bare loops of floors.h.  The tails are scalar; the loops run on
// hanzi text, where the tails are a few characters.

#include "floors.h"

// The intrinsics header, with the warning GCC 12 gives inside it silenced.
#include "avx512bw/avx512_common.h"

#include <cstdint>
#include <cstring>

#include "gb2312_index.h"

// The attributes compile a function for its instruction set whatever the build flags say, but the
// function does not test the processor. Running one without the set is an illegal instruction, so
// ask floor_runs first. The byte-swap helpers carry the attribute too, so that they can be inlined
// into the loops.
#define FLOOR_AVX2 __attribute__((target("avx2")))
#define FLOOR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,popcnt")))

namespace icvbench {
namespace {

// memcpy allows an unaligned address; the swap gives the value on a little-endian host.
uint32_t be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Writes two bytes per character, high byte first, and refuses nothing: the mask keeps the index
// to 16 bits, and whatever the table holds is written. The vector loops hand their leftovers to
// this, so both must give the same bytes.
size_t scalar_forward(const unsigned char *in, size_t chars, unsigned char *out) {
    for (size_t i = 0; i < chars; ++i) {
        const uint32_t c = gb2312_codes[be32(in + 4 * i) & 0xFFFF];
        out[2 * i] = static_cast<unsigned char>(c >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(c);
    }
    return 2 * chars;
}

// Seven bits of each byte form the index, so 56 50 and D6 D0 both read entry 0x56 << 7 | 0x50 =
// 0x2B50. The value is written as found, without a check.
size_t scalar_reverse(const unsigned char *in, size_t pairs, unsigned char *out) {
    for (size_t i = 0; i < pairs; ++i) {
        const uint32_t v = gb2312_pair_values[(in[2 * i] & 0x7F) << 7 | (in[2 * i + 1] & 0x7F)];
        const uint32_t be = __builtin_bswap32(v);
        std::memcpy(out + 4 * i, &be, 4);
    }
    return 4 * pairs;
}


// A three-byte sequence: its value, or 0 where it is not one (wrong form or
// overlong).  Surrogates have no GB2312 code, so the look-up refuses them.
uint32_t three_byte_value(const unsigned char *p) {
    if ((p[0] & 0xF0) != 0xE0 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    // E4 B8 AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D.
    const uint32_t v = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return v >= 0x800 ? v : 0;
}

// Converts text made up of three-byte sequences and refuses anything else. A malformed sequence
// arrives as value 0 and is caught by the c == 0 test, which relies on entry 0 of gb2312_codes
// being 0. After a refusal, the pairs already converted remain in out.
size_t scalar_u8_forward(const unsigned char *in, size_t bytes, unsigned char *out) {
    if (bytes % 3) return FLOOR_REFUSED;
    for (size_t i = 0; i < bytes; i += 3) {
        const uint32_t c = gb2312_codes[three_byte_value(in + i)];
        if (c == 0) return FLOOR_REFUSED;
        // The index i counts input bytes: i = 6 is the third character, which goes to out[4].
        out[2 * i / 3] = static_cast<unsigned char>(c >> 8);
        out[2 * i / 3 + 1] = static_cast<unsigned char>(c);
    }
    return bytes / 3 * 2;
}

size_t scalar_u8_reverse(const unsigned char *in, size_t pairs, unsigned char *out) {
    for (size_t i = 0; i < pairs; ++i) {
        // Refusing a set high bit also bounds the index below at 0x3FFF.
        if ((in[2 * i] | in[2 * i + 1]) & 0x80) return FLOOR_REFUSED;
        const uint32_t v = gb2312_pair_values[in[2 * i] << 7 | in[2 * i + 1]];
        // The output advances by a fixed three bytes, so a value that UTF-8 writes in fewer has to
        // be refused along with unassigned pairs.
        if (v < 0x800) return FLOOR_REFUSED;
        // 0x4E2D becomes E4 B8 AD.
        out[3 * i] = static_cast<unsigned char>(0xE0 | v >> 12);
        out[3 * i + 1] = static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F));
        out[3 * i + 2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    }
    return 3 * pairs;
}

// ---- AVX2 ----

FLOOR_AVX2 __m256i bswap256(__m256i v) {
    // This shuffle works inside each 128-bit half, hence the pattern written twice.
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                                   6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// Takes 32 bytes and writes 16 a step, leaving up to seven characters for scalar_forward. Like
// that function, it does not detect characters without a code.
FLOOR_AVX2 size_t forward_avx2(const unsigned char *in, size_t chars, unsigned char *out) {
    // Takes bytes 1 and 0 of each 32-bit lane, which is the code in big-endian order, and packs
    // four pairs into the low eight bytes of each half.
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9,
                                          8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= chars; i += 8) {
        const __m256i v = _mm256_and_si256(bswap256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i))),
                                           _mm256_set1_epi32(0xFFFF));
        // Scale 2 steps through 16-bit entries, but a lane loads 32 bits: the entry and the one
        // after it. The shuffle discards the extra half. The table needs two readable bytes after
        // the last entry a lane can reach; the other gathers need the same.
        const __m256i code = _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_codes), v, 2);
        // 0x08 puts quadwords 0 and 2 side by side, so the eight pairs lie in the low 128 bits in
        // input order.
        const __m256i pairs = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(code, pick), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm256_castsi256_si128(pairs));
    }
    return 2 * i + scalar_forward(in + 4 * i, chars - i, out + 2 * i);
}

FLOOR_AVX2 size_t reverse_avx2(const unsigned char *in, size_t pairs, unsigned char *out) {
    // Writes two zero bytes, then bytes 1 and 0 of the lane: 0x4E2D becomes 00 00 4E 2D. This also
    // drops the neighbouring entry that the gather loaded.
    const __m256i be16 = _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1, 1, 0, -1,
                                          -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12);
    const __m256i seven = _mm256_set1_epi32(0x7F);
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i)));
        // A pair loads with its first byte lowest: 56 50 is 0x5056. Its low seven bits move up to
        // 0x2B00 and the second byte adds 0x50, the same index as in scalar_reverse.
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, seven), 7),
                                              _mm256_and_si256(_mm256_srli_epi32(d, 8), seven));
        const __m256i val = _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), index, 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_shuffle_epi8(val, be16));
    }
    return 4 * i + scalar_reverse(in + 2 * i, pairs - i, out + 4 * i);
}


// UTF-8 to pairs, eight three-byte sequences a step: each spread into a
// lane, its form, range and code checked (the checks gathered across the
// loop and judged at the end, as a conversion that cannot branch less
// would), decoded, looked up, narrowed to its pair and stored.
FLOOR_AVX2 size_t u8_forward_avx2(const unsigned char *in, size_t bytes, unsigned char *out) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                            5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9,
                                          8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    __m256i form = _mm256_set1_epi32(-1), least = _mm256_set1_epi32(-1);
    __m128i least_code = _mm_set1_epi16(-1);
    size_t i = 0, o = 0;
    // 28 bytes read for 24 taken.
    for (; bytes - i >= 28; i += 24, o += 16) {
        // The second load starts at byte 12, so each half begins with four whole sequences and the
        // shuffle, which cannot cross halves, reaches all eight. The top byte of each lane becomes
        // zero.
        const __m256i d = _mm256_shuffle_epi8(
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(in + i + 12), reinterpret_cast<const __m128i *>(in + i)),
            spread);
        // A single compare tests the three bytes of a lane, lead byte lowest. E4 B8 AD is 0xADB8E4
        // and masks to 0x8080E0, which passes. A lane that fails once stays cleared in form.
        form = _mm256_and_si256(form, _mm256_cmpeq_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0xC0C0F0)),
                                                         _mm256_set1_epi32(0x8080E0)));
        // The same arithmetic as three_byte_value. Even malformed bytes give at most 16 bits, so
        // the gather stays in range although the checks are judged later.
        const __m256i v = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0x0F)), 12),
                            _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(d, 8), low6), 6)),
            _mm256_and_si256(_mm256_srli_epi32(d, 16), low6));
        // The running minimum remembers a value under 0x800, the mark of an overlong form.
        least = _mm256_min_epu32(least, v);
        const __m256i code = _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_codes), v, 2);
        const __m128i pairs = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_shuffle_epi8(code, pick), 0x08));
        // A character without a code pulls its lane of this minimum to 0.
        least_code = _mm_min_epu16(least_code, pairs);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), pairs);
    }
    const bool ok = _mm256_movemask_epi8(form) == -1 &&
                    _mm256_testz_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x800), least), _mm256_set1_epi32(-1)) &&
                    _mm_testz_si128(_mm_cmpeq_epi16(least_code, _mm_setzero_si128()), _mm_set1_epi32(-1));
    // The loop has already stored its pairs, so after a refusal the contents of out are to be
    // discarded.
    if (!ok) return FLOOR_REFUSED;
    // The loop takes multiples of 24 bytes, so the tail's test for a multiple of three holds for
    // the whole length. At most 27 bytes remain.
    const size_t tail = scalar_u8_forward(in + i, bytes - i, out + o);
    return tail == FLOOR_REFUSED ? tail : o + tail;
}

// Pairs to UTF-8, eight a step: checked for 7-bit bytes and for a value
// that takes three bytes (which an unassigned pair's 0 does not), looked
// up, spread into three bytes a lane and packed.
FLOOR_AVX2 size_t u8_reverse_avx2(const unsigned char *in, size_t pairs, unsigned char *out) {
    const __m256i seven = _mm256_set1_epi32(0x7F);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    // Leaves out the top byte of each lane, giving 12 packed bytes and four zeros in each half.
    const __m256i three = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                           8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m256i any = _mm256_setzero_si256(), least = _mm256_set1_epi32(-1);
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i)));
        // The index below uses seven bits of each byte, so a set high bit would go unnoticed if it
        // were not collected here.
        any = _mm256_or_si256(any, d);
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, seven), 7),
                                              _mm256_and_si256(_mm256_srli_epi32(d, 8), seven));
        // The mask clears the neighbouring entry that the gather loads, which would otherwise
        // spoil the minimum and the shifts.
        const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), index, 2),
                                           _mm256_set1_epi32(0xFFFF));
        least = _mm256_min_epu32(least, v);
        // Builds the sequence with the lead byte lowest, so that it is stored first: 0x4E2D gives
        // 0xADB8E4, which lands in memory as E4 B8 AD.
        const __m256i w = _mm256_or_si256(
            _mm256_or_si256(_mm256_set1_epi32(0x8080E0), _mm256_srli_epi32(v, 12)),
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(v, 6), low6), 8),
                            _mm256_slli_epi32(_mm256_and_si256(v, low6), 16)));
        const __m256i packed = _mm256_shuffle_epi8(w, three);
        // Two 16-byte stores for 24 bytes of text. The second covers the four zeros of the first
        // and leaves four of its own, which the next step or the tail overwrites. When pairs is a
        // multiple of 8 nothing follows, so out needs four bytes beyond 3 * pairs.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i + 12), _mm256_extracti128_si256(packed, 1));
    }
    const bool ok = _mm256_testz_si256(any, _mm256_set1_epi32(0x8080)) &&
                    _mm256_testz_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x800), least), _mm256_set1_epi32(-1));
    if (!ok) return FLOOR_REFUSED;
    const size_t tail = scalar_u8_reverse(in + 2 * i, pairs - i, out + 3 * i);
    return tail == FLOOR_REFUSED ? tail : 3 * i + tail;
}

// ---- AVX-512 ----

FLOOR_AVX512 __m512i bswap512(__m512i v) {
    // set4 lists its words from the highest down, so the last one serves the lowest lane; its
    // bytes 03 02 01 00 reverse that lane.
    return _mm512_shuffle_epi8(v, _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203));
}

FLOOR_AVX512 size_t forward_avx512(const unsigned char *in, size_t chars, unsigned char *out) {
    const __m512i pick = _mm512_set4_epi32(-1, -1, 0x0C0D0809, 0x04050001);
    // After the shuffle each 128-bit lane has four pairs in its low quadword. This brings those
    // four quadwords together in the low half, in order.
    const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
    size_t i = 0;
    for (; i + 16 <= chars; i += 16) {
        const __m512i v = _mm512_and_si512(bswap512(_mm512_loadu_si512(in + 4 * i)), _mm512_set1_epi32(0xFFFF));
        // This gather takes the index before the table, the reverse of the AVX2 intrinsic.
        const __m512i code = _mm512_i32gather_epi32(v, gb2312_codes, 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i),
                            _mm512_castsi512_si256(_mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(code, pick))));
    }
    return 2 * i + scalar_forward(in + 4 * i, chars - i, out + 2 * i);
}

FLOOR_AVX512 size_t reverse_avx512(const unsigned char *in, size_t pairs, unsigned char *out) {
    // An index byte of 0x80 writes zero, so each lane becomes 00 00 followed by the value, high
    // byte first.
    const __m512i be16 = _mm512_set4_epi32(0x0C0D8080, 0x08098080, 0x04058080, 0x00018080);
    const __m512i seven = _mm512_set1_epi32(0x7F);
    size_t i = 0;
    for (; i + 16 <= pairs; i += 16) {
        const __m512i d = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * i)));
        const __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, seven), 7),
                                              _mm512_and_si512(_mm512_srli_epi32(d, 8), seven));
        const __m512i val = _mm512_i32gather_epi32(index, gb2312_pair_values, 2);
        _mm512_storeu_si512(out + 4 * i, _mm512_shuffle_epi8(val, be16));
    }
    return 4 * i + scalar_reverse(in + 2 * i, pairs - i, out + 4 * i);
}


// UTF-8 to pairs, sixteen three-byte sequences a step, the same work as
// the AVX2 loop: one byte permute spreads them into lanes and another
// narrows the codes to pairs in order.
FLOOR_AVX512 size_t u8_forward_avx512(const unsigned char *in, size_t bytes, unsigned char *out) {
    // Lane k takes input bytes 3k to 3k + 2. The permute reaches across the whole register, so one
    // plain load is enough.
    const __m512i spread = _mm512_set_epi32(0x2F2E2D, 0x2C2B2A, 0x292827, 0x262524, 0x232221, 0x201F1E, 0x1D1C1B,
                                            0x1A1918, 0x171615, 0x141312, 0x11100F, 0x0E0D0C, 0x0B0A09, 0x080706,
                                            0x050403, 0x020100);
    // The lead and trail bytes of lane k (bytes 4k + 1, 4k) at 2k, 2k + 1.
    const __m512i narrow = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0x3C3D3839, 0x34353031, 0x2C2D2829, 0x24252021,
                                            0x1C1D1819, 0x14151011, 0x0C0D0809, 0x04050001);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    __mmask16 form = 0xFFFF;
    __m512i least = _mm512_set1_epi32(-1);
    __m256i least_code = _mm256_set1_epi16(-1);
    size_t i = 0, o = 0;
    // 64 bytes read for 48 taken.
    for (; bytes - i >= 64; i += 48, o += 32) {
        // The top index byte of each lane is 0, which selects input byte 0, not a zero. The mask,
        // 0111 for each lane, clears it so that it cannot disturb the form test.
        const __m512i d = _mm512_maskz_permutexvar_epi8(0x7777777777777777ull, spread, _mm512_loadu_si512(in + i));
        form &= _mm512_cmpeq_epi32_mask(_mm512_and_si512(d, _mm512_set1_epi32(0xC0C0F0)), _mm512_set1_epi32(0x8080E0));
        const __m512i v = _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, _mm512_set1_epi32(0x0F)), 12),
                            _mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(d, 8), low6), 6)),
            _mm512_and_si512(_mm512_srli_epi32(d, 16), low6));
        least = _mm512_min_epu32(least, v);
        const __m512i code = _mm512_i32gather_epi32(v, gb2312_codes, 2);
        const __m256i pairs = _mm512_castsi512_si256(_mm512_permutexvar_epi8(narrow, code));
        least_code = _mm256_min_epu16(least_code, pairs);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), pairs);
    }
    // The compares are unsigned, so the all-ones starting values pass. Input too short for a
    // vector step is therefore judged by the scalar tail alone.
    const bool ok = form == 0xFFFF && _mm512_cmplt_epu32_mask(least, _mm512_set1_epi32(0x800)) == 0 &&
                    _mm256_cmpeq_epi16_mask(least_code, _mm256_setzero_si256()) == 0;
    if (!ok) return FLOOR_REFUSED;
    const size_t tail = scalar_u8_forward(in + i, bytes - i, out + o);
    return tail == FLOOR_REFUSED ? tail : o + tail;
}

// Pairs to UTF-8, sixteen a step, the same work as the AVX2 loop; the
// three bytes of each lane packed by one byte permute.
FLOOR_AVX512 size_t u8_reverse_avx512(const unsigned char *in, size_t pairs, unsigned char *out) {
    const __m512i seven = _mm512_set1_epi32(0x7F);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    // Picks bytes 0 to 2 of each lane and skips 3, 7, 11 and so on. The four zero words at the top
    // fill bytes 48 to 63 with copies of byte 0.
    const __m512i pack = _mm512_set_epi32(0, 0, 0, 0, 0x3E3D3C3A, 0x39383635, 0x34323130, 0x2E2D2C2A, 0x29282625,
                                          0x24222120, 0x1E1D1C1A, 0x19181615, 0x14121110, 0x0E0D0C0A, 0x09080605,
                                          0x04020100);
    __m512i any = _mm512_setzero_si512(), least = _mm512_set1_epi32(-1);
    size_t i = 0;
    // 64 bytes stored for 48 written.
    for (; i + 16 <= pairs; i += 16) {
        const __m512i d = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * i)));
        any = _mm512_or_si512(any, d);
        const __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, seven), 7),
                                              _mm512_and_si512(_mm512_srli_epi32(d, 8), seven));
        const __m512i v = _mm512_and_si512(_mm512_i32gather_epi32(index, gb2312_pair_values, 2), _mm512_set1_epi32(0xFFFF));
        least = _mm512_min_epu32(least, v);
        const __m512i w = _mm512_or_si512(
            _mm512_or_si512(_mm512_set1_epi32(0x8080E0), _mm512_srli_epi32(v, 12)),
            _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(v, 6), low6), 8),
                            _mm512_slli_epi32(_mm512_and_si512(v, low6), 16)));
        // The surplus 16 bytes are overwritten by the next step or the tail. When pairs is a
        // multiple of 16 neither follows, so out needs 16 bytes beyond 3 * pairs.
        _mm512_storeu_si512(out + 3 * i, _mm512_permutexvar_epi8(pack, w));
    }
    // 0x8080 covers the high bit of both bytes of a pair.
    const bool ok = _mm512_test_epi32_mask(any, _mm512_set1_epi32(0x8080)) == 0 &&
                    _mm512_cmplt_epu32_mask(least, _mm512_set1_epi32(0x800)) == 0;
    if (!ok) return FLOOR_REFUSED;
    const size_t tail = scalar_u8_reverse(in + 2 * i, pairs - i, out + 3 * i);
    return tail == FLOOR_REFUSED ? tail : 3 * i + tail;
}

// Loads the input without converting it. The result is no count or checksum; it is derived from
// the loads so that the compiler cannot drop them, provided the caller uses it.
FLOOR_AVX2 size_t read_avx2(const unsigned char *in, size_t bytes) {
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        const __m256i *p = reinterpret_cast<const __m256i *>(in + i);
        acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)),
                                                   _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3))));
    }
    unsigned char tail = 0;
    for (; i < bytes; ++i) tail |= in[i];
    return static_cast<size_t>(_mm256_movemask_epi8(acc)) + tail;
}

FLOOR_AVX512 size_t read_avx512(const unsigned char *in, size_t bytes) {
    __m512i acc = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 256 <= bytes; i += 256)
        acc = _mm512_or_si512(acc, _mm512_or_si512(_mm512_or_si512(_mm512_loadu_si512(in + i), _mm512_loadu_si512(in + i + 64)),
                                                   _mm512_or_si512(_mm512_loadu_si512(in + i + 128), _mm512_loadu_si512(in + i + 192))));
    unsigned char tail = 0;
    for (; i < bytes; ++i) tail |= in[i];
    // Counts the byte positions whose top bit was seen set, 0 to 64, and adds the OR of the tail
    // bytes.
    return static_cast<size_t>(_mm_popcnt_u64(_mm512_movepi8_mask(acc))) + tail;
}

}  // namespace

// Has to be true for a width before that width is passed to the functions below, which pick a loop
// without asking again. The AVX-512 loops need four features, VBMI among them for the byte
// permutes.
bool floor_runs(floor_width w) {
    if (w == floor_width::avx2) return __builtin_cpu_supports("avx2");
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
}

// The length is in characters, four input bytes each; the functions after this one take bytes.
size_t floor_gather_forward(floor_width w, const unsigned char *in, size_t chars, unsigned char *out) {
    return w == floor_width::avx2 ? forward_avx2(in, chars, out) : forward_avx512(in, chars, out);
}

// The division drops an odd last byte, whereas floor_pairs_to_utf8 refuses such input.
size_t floor_gather_reverse(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out) {
    return w == floor_width::avx2 ? reverse_avx2(in, bytes / 2, out) : reverse_avx512(in, bytes / 2, out);
}

// Returns two bytes for every three read, or FLOOR_REFUSED.
size_t floor_utf8_to_pairs(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out) {
    return w == floor_width::avx2 ? u8_forward_avx2(in, bytes, out) : u8_forward_avx512(in, bytes, out);
}

size_t floor_pairs_to_utf8(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out) {
    if (bytes % 2) return FLOOR_REFUSED;
    return w == floor_width::avx2 ? u8_reverse_avx2(in, bytes / 2, out) : u8_reverse_avx512(in, bytes / 2, out);
}

// Chooses the width itself, and takes AVX2 for granted when AVX-512 is not there.
size_t floor_read_pass(const unsigned char *in, size_t bytes) {
    return floor_runs(floor_width::avx512) ? read_avx512(in, bytes) : read_avx2(in, bytes);
}

}  // namespace icvbench
