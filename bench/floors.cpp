// The bare loops of floors.h.  The tails are scalar; the loops run on
// hanzi text, where the tails are a few characters.

#include "floors.h"

// The intrinsics header, with the warning GCC 12 gives inside it silenced.
#include "avx512bw/avx512_common.h"

#include <cstdint>
#include <cstring>

#include "gb2312_index.h"

#define FLOOR_AVX2 __attribute__((target("avx2")))
#define FLOOR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt")))

namespace icvbench {
namespace {

uint32_t be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

size_t scalar_forward(const unsigned char *in, size_t chars, unsigned char *out) {
    for (size_t i = 0; i < chars; ++i) {
        const uint32_t c = gb2312_codes[be32(in + 4 * i) & 0xFFFF];
        out[2 * i] = static_cast<unsigned char>(c >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(c);
    }
    return 2 * chars;
}

size_t scalar_reverse(const unsigned char *in, size_t pairs, unsigned char *out) {
    for (size_t i = 0; i < pairs; ++i) {
        const uint32_t v = gb2312_pair_values[(in[2 * i] & 0x7F) << 7 | (in[2 * i + 1] & 0x7F)];
        const uint32_t be = __builtin_bswap32(v);
        std::memcpy(out + 4 * i, &be, 4);
    }
    return 4 * pairs;
}

size_t scalar_decode(const unsigned char *in, size_t bytes, unsigned char *out) {
    size_t o = 0;
    for (size_t i = 0; i < bytes;) {
        const unsigned char b = in[i];
        uint32_t v;
        if (b < 0x80) {
            v = b;
            i += 1;
        } else if (b < 0xE0) {
            v = (b & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu);
            i += 2;
        } else {
            v = (b & 0x0Fu) << 12 | (in[i + 1] & 0x3Fu) << 6 | (in[i + 2] & 0x3Fu);
            i += 3;
        }
        const uint32_t c = gb2312_codes[v];
        out[o++] = static_cast<unsigned char>(c >> 8);
        out[o++] = static_cast<unsigned char>(c);
    }
    return o;
}

size_t scalar_encode(const unsigned char *in, size_t pairs, unsigned char *out) {
    for (size_t i = 0; i < pairs; ++i) {
        const uint32_t v = gb2312_pair_values[(in[2 * i] & 0x7F) << 7 | (in[2 * i + 1] & 0x7F)];
        out[3 * i] = static_cast<unsigned char>(0xE0 | v >> 12);
        out[3 * i + 1] = static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F));
        out[3 * i + 2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    }
    return 3 * pairs;
}

// ---- AVX2 ----

FLOOR_AVX2 __m256i bswap256(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                                   6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

FLOOR_AVX2 size_t forward_avx2(const unsigned char *in, size_t chars, unsigned char *out) {
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9,
                                          8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= chars; i += 8) {
        const __m256i v = _mm256_and_si256(bswap256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i))),
                                           _mm256_set1_epi32(0xFFFF));
        const __m256i code = _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_codes), v, 2);
        const __m256i pairs = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(code, pick), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm256_castsi256_si128(pairs));
    }
    return 2 * i + scalar_forward(in + 4 * i, chars - i, out + 2 * i);
}

FLOOR_AVX2 size_t reverse_avx2(const unsigned char *in, size_t pairs, unsigned char *out) {
    const __m256i be16 = _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12, -1, -1, 1, 0, -1,
                                          -1, 5, 4, -1, -1, 9, 8, -1, -1, 13, 12);
    const __m256i seven = _mm256_set1_epi32(0x7F);
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i)));
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, seven), 7),
                                              _mm256_and_si256(_mm256_srli_epi32(d, 8), seven));
        const __m256i val = _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), index, 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_shuffle_epi8(val, be16));
    }
    return 4 * i + scalar_reverse(in + 2 * i, pairs - i, out + 4 * i);
}

// Eight characters at a time: their leads' positions from a table of the
// lead mask's bytes, a gather of four bytes at each, decoded in the lanes.
struct positions_table {
    uint64_t at[256];
    constexpr positions_table() : at() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned o = 0;
            for (unsigned bit = 0; bit < 8; ++bit)
                if (i >> bit & 1) at[i] |= uint64_t{bit} << (8 * o++);
        }
    }
};
constexpr positions_table POSITIONS;

FLOOR_AVX2 size_t decode_avx2(const unsigned char *in, size_t bytes, unsigned char *out) {
    const __m256i pick = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9,
                                          8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    size_t i = 0, o = 0;
    while (bytes - i >= 36) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const uint32_t cont = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_and_si256(b, _mm256_set1_epi8(char(0xC0))), _mm256_set1_epi8(char(0x80)))));
        // Leads whose whole sequence is in the block: those before the last 2 bytes.
        const uint32_t leads = ~cont & 0x3FFFFFFFu;
        alignas(8) unsigned char pos[40] = {};
        size_t count = 0;
        for (unsigned j = 0; j < 4; ++j) {
            const uint32_t m = (leads >> (8 * j)) & 0xFF;
            const uint64_t at = POSITIONS.at[m] + 0x0808080808080808ull * j;
            std::memcpy(pos + count, &at, 8);
            count += static_cast<size_t>(__builtin_popcount(m));
        }
        const size_t whole = count & ~size_t{7};
        if (whole == 0) break;
        for (size_t q = 0; q < whole; q += 8) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pos + q)));
            const __m256i d = _mm256_i32gather_epi32(reinterpret_cast<const int *>(in + i), idx, 1);
            const __m256i x0 = _mm256_and_si256(d, _mm256_set1_epi32(0xFF));
            const __m256i x1 = _mm256_and_si256(_mm256_srli_epi32(d, 8), low6);
            const __m256i x2 = _mm256_and_si256(_mm256_srli_epi32(d, 16), low6);
            const __m256i v2 = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x0, _mm256_set1_epi32(0x1F)), 6), x1);
            const __m256i v3 = _mm256_or_si256(
                _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x0, _mm256_set1_epi32(0x0F)), 12), _mm256_slli_epi32(x1, 6)), x2);
            const __m256i v = _mm256_blendv_epi8(_mm256_blendv_epi8(x0, v2, _mm256_cmpgt_epi32(x0, _mm256_set1_epi32(0xBF))),
                                                 v3, _mm256_cmpgt_epi32(x0, _mm256_set1_epi32(0xDF)));
            const __m256i code = _mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_codes), v, 2);
            const __m256i pairs = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(code, pick), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(pairs));
            o += 16;
        }
        if (whole < count) {
            i += pos[whole];
        } else {
            // Every lead up to position 29 is done; the next begins at 30 or later.
            const uint32_t later = ~cont & 0xC0000000u;
            i += later ? static_cast<size_t>(__builtin_ctz(later)) : 32;
        }
    }
    return o + scalar_decode(in + i, bytes - i, out + o);
}

FLOOR_AVX2 size_t encode_avx2(const unsigned char *in, size_t pairs, unsigned char *out) {
    const __m256i seven = _mm256_set1_epi32(0x7F);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    const __m256i three = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                           8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i)));
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(d, seven), 7),
                                              _mm256_and_si256(_mm256_srli_epi32(d, 8), seven));
        const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int *>(gb2312_pair_values), index, 2),
                                           _mm256_set1_epi32(0xFFFF));
        const __m256i w = _mm256_or_si256(
            _mm256_or_si256(_mm256_set1_epi32(0x8080E0), _mm256_srli_epi32(v, 12)),
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(v, 6), low6), 8),
                            _mm256_slli_epi32(_mm256_and_si256(v, low6), 16)));
        const __m256i packed = _mm256_shuffle_epi8(w, three);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i + 12), _mm256_extracti128_si256(packed, 1));
    }
    return 3 * i + scalar_encode(in + 2 * i, pairs - i, out + 3 * i);
}

// ---- AVX-512 ----

FLOOR_AVX512 __m512i bswap512(__m512i v) {
    return _mm512_shuffle_epi8(v, _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203));
}

FLOOR_AVX512 size_t forward_avx512(const unsigned char *in, size_t chars, unsigned char *out) {
    const __m512i pick = _mm512_set4_epi32(-1, -1, 0x0C0D0809, 0x04050001);
    const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
    size_t i = 0;
    for (; i + 16 <= chars; i += 16) {
        const __m512i v = _mm512_and_si512(bswap512(_mm512_loadu_si512(in + 4 * i)), _mm512_set1_epi32(0xFFFF));
        const __m512i code = _mm512_i32gather_epi32(v, gb2312_codes, 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i),
                            _mm512_castsi512_si256(_mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(code, pick))));
    }
    return 2 * i + scalar_forward(in + 4 * i, chars - i, out + 2 * i);
}

FLOOR_AVX512 size_t reverse_avx512(const unsigned char *in, size_t pairs, unsigned char *out) {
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

FLOOR_AVX512 __m128i quarter(__m512i v, unsigned q) {
    switch (q) {
    case 0: return _mm512_castsi512_si128(v);
    case 1: return _mm512_extracti32x4_epi32(v, 1);
    case 2: return _mm512_extracti32x4_epi32(v, 2);
    default: return _mm512_extracti32x4_epi32(v, 3);
    }
}

// The leads of a 64-byte block and the two bytes after each, packed by
// compress, decoded sixteen at a time.
FLOOR_AVX512 size_t decode_avx512(const unsigned char *in, size_t bytes, unsigned char *out) {
    const __m512i pick = _mm512_set4_epi32(-1, -1, 0x0C0D0809, 0x04050001);
    const __m512i halves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    size_t i = 0, o = 0;
    while (bytes - i >= 66) {
        const __m512i b = _mm512_loadu_si512(in + i);
        const __m512i b1 = _mm512_loadu_si512(in + i + 1);
        const __m512i b2 = _mm512_loadu_si512(in + i + 2);
        const uint64_t cont =
            _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, _mm512_set1_epi8(char(0xC0))), _mm512_set1_epi8(char(0x80)));
        uint64_t leads = ~cont;
        size_t count = static_cast<size_t>(_mm_popcnt_u64(leads));
        // Whole groups of sixteen; the rest starts the next block.
        count &= ~size_t{15};
        if (count == 64) count = 48;
        if (count == 0) break;
        const size_t next = static_cast<size_t>(__builtin_ctzll(_pdep_u64(uint64_t{1} << count, leads)));
        leads &= (uint64_t{1} << next) - 1;
        const __m512i c0 = _mm512_maskz_compress_epi8(leads, b);
        const __m512i c1 = _mm512_maskz_compress_epi8(leads, b1);
        const __m512i c2 = _mm512_maskz_compress_epi8(leads, b2);
        for (unsigned q = 0; 16 * q < count; ++q) {
            const __m512i x0 = _mm512_cvtepu8_epi32(quarter(c0, q));
            const __m512i x1 = _mm512_and_si512(_mm512_cvtepu8_epi32(quarter(c1, q)), low6);
            const __m512i x2 = _mm512_and_si512(_mm512_cvtepu8_epi32(quarter(c2, q)), low6);
            const __m512i v2 = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(x0, _mm512_set1_epi32(0x1F)), 6), x1);
            const __m512i v3 = _mm512_or_si512(
                _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(x0, _mm512_set1_epi32(0x0F)), 12), _mm512_slli_epi32(x1, 6)), x2);
            const __m512i v = _mm512_mask_blend_epi32(_mm512_cmpge_epu32_mask(x0, _mm512_set1_epi32(0xE0)),
                                                      _mm512_mask_blend_epi32(_mm512_cmpge_epu32_mask(x0, _mm512_set1_epi32(0xC0)), x0, v2), v3);
            const __m512i code = _mm512_i32gather_epi32(v, gb2312_codes, 2);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o),
                                _mm512_castsi512_si256(_mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(code, pick))));
            o += 32;
        }
        i += next;
    }
    return o + scalar_decode(in + i, bytes - i, out + o);
}

FLOOR_AVX512 size_t encode_avx512(const unsigned char *in, size_t pairs, unsigned char *out) {
    const __m512i seven = _mm512_set1_epi32(0x7F);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    // Three bytes of each lane, the lanes one after another.
    const __mmask64 three = 0x7777777777777777ull;
    size_t i = 0;
    for (; i + 16 <= pairs; i += 16) {
        const __m512i d = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * i)));
        const __m512i index = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(d, seven), 7),
                                              _mm512_and_si512(_mm512_srli_epi32(d, 8), seven));
        const __m512i v = _mm512_and_si512(_mm512_i32gather_epi32(index, gb2312_pair_values, 2), _mm512_set1_epi32(0xFFFF));
        const __m512i w = _mm512_or_si512(
            _mm512_or_si512(_mm512_set1_epi32(0x8080E0), _mm512_srli_epi32(v, 12)),
            _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(v, 6), low6), 8),
                            _mm512_slli_epi32(_mm512_and_si512(v, low6), 16)));
        _mm512_mask_storeu_epi8(out + 3 * i, (uint64_t{1} << 48) - 1, _mm512_maskz_compress_epi8(three, w));
    }
    return 3 * i + scalar_encode(in + 2 * i, pairs - i, out + 3 * i);
}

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
    return static_cast<size_t>(_mm_popcnt_u64(_mm512_movepi8_mask(acc))) + tail;
}

}  // namespace

bool floor_runs(floor_width w) {
    if (w == floor_width::avx2) return __builtin_cpu_supports("avx2");
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
}

size_t floor_gather_forward(floor_width w, const unsigned char *in, size_t chars, unsigned char *out) {
    return w == floor_width::avx2 ? forward_avx2(in, chars, out) : forward_avx512(in, chars, out);
}

size_t floor_gather_reverse(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out) {
    return w == floor_width::avx2 ? reverse_avx2(in, bytes / 2, out) : reverse_avx512(in, bytes / 2, out);
}

size_t floor_decode_gather(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out) {
    return w == floor_width::avx2 ? decode_avx2(in, bytes, out) : decode_avx512(in, bytes, out);
}

size_t floor_gather_encode(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out) {
    return w == floor_width::avx2 ? encode_avx2(in, bytes / 2, out) : encode_avx512(in, bytes / 2, out);
}

size_t floor_read_pass(const unsigned char *in, size_t bytes) {
    return floor_runs(floor_width::avx512) ? read_avx512(in, bytes) : read_avx2(in, bytes);
}

}  // namespace icvbench
