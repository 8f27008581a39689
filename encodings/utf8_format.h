// The rules of strict UTF-8, for the codec and for anything else that reads
// or writes it: which byte sequences are characters and how a code point is
// written.
#ifndef ICVHZ_UTF8_FORMAT_H
#define ICVHZ_UTF8_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace utf8 {

constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;
constexpr uint32_t BYTE_ORDER_MARK = 0xFEFF;
constexpr size_t MAX_LENGTH = 4;

inline bool is_surrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// A character of the text: a code point strict UTF-8 can hold, except
// U+FFFE and U+FFFF, which are illegal input as in UCS-4 so that a text is
// legal or not whichever of the two it comes in.
inline bool is_character(uint32_t v) {
    return v <= MAX_CODE_POINT && !is_surrogate(v) && v != 0xFFFE && v != 0xFFFF;
}

// The length of the sequence a lead byte begins, or 0 when the byte cannot
// begin one: a continuation byte, C0 and C1 (only overlong forms), F5..FF
// (beyond U+10FFFF).
inline size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// The range of the second byte after a lead byte.  Narrower than 80..BF
// exactly where the full range would let in an overlong form (E0, F0), a
// surrogate (ED) or a value above U+10FFFF (F4), so that an illegal
// sequence is known by its first byte that cannot continue it.
struct byte_range {
    unsigned char lo, hi;
};
inline byte_range second_byte_range(unsigned char lead) {
    switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
    }
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of a complete, valid sequence of n bytes.
inline uint32_t decode(const unsigned char *p, size_t n) {
    static constexpr unsigned char LEAD_BITS[MAX_LENGTH + 1] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t v = p[0] & LEAD_BITS[n];
    for (size_t i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3Fu);
    return v;
}

// Bytes needed for a code point up to U+10FFFF.
inline size_t encoded_length(uint32_t v) {
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

// Writes a code point up to U+10FFFF as encoded_length(v) bytes.
inline void encode(uint32_t v, unsigned char *out) {
    switch (encoded_length(v)) {
    case 1:
        out[0] = static_cast<unsigned char>(v);
        break;
    case 2:
        out[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    case 3:
        out[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    default:
        out[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        break;
    }
}

}  // namespace utf8

#endif
