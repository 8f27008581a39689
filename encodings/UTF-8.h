// UTF-8, strict: no overlong forms, no surrogates, nothing above U+10FFFF.
// A byte-order mark is dropped wherever it stands.  The codec keeps no
// state.  The rules in namespace utf8 serve anything else that reads it.
#ifndef ICVHZ_UTF_8_H
#define ICVHZ_UTF_8_H

#include <errno.h>

#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"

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

// The length of the whole valid sequence at p, of which avail bytes are
// there, and its code point in v; 0 when the bytes begin no valid sequence
// or it is cut short.
inline size_t read_whole(const unsigned char *p, size_t avail, uint32_t &v) {
    const size_t n = sequence_length(p[0]);
    if (n == 0 || n > avail) return 0;
    if (n > 1) {
        const byte_range second = second_byte_range(p[0]);
        if (p[1] < second.lo || p[1] > second.hi) return 0;
        for (size_t i = 2; i < n; ++i)
            if (!is_continuation(p[i])) return 0;
    }
    v = decode(p, n);
    return n;
}

// Whether p[0..3) is a whole valid three-byte sequence, with its code
// point in v: most of CJK text, checked without the general tables.
inline bool read_three(const unsigned char *p, uint32_t &v) {
    const unsigned char b0 = p[0], b1 = p[1], b2 = p[2];
    if ((b0 & 0xF0) != 0xE0 || (b2 & 0xC0) != 0x80) return false;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return false;
    v = (uint32_t{b0} & 0x0F) << 12 | (uint32_t{b1} & 0x3F) << 6 | (uint32_t{b2} & 0x3F);
    return true;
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

struct utf8_codec {
    struct state {};
    static constexpr bool STATEFUL = false;
    static constexpr bool NEEDS_RESET = false;
    // What the descriptor's inc_to_ucs4 returns for an inc without a UCS-4 form.
    static constexpr int NO_FORM_RESULT = -1;

    static void init(state &) {}

    // An illegal sequence is as long as its maximal subpart: the longest
    // start of a valid sequence, or the one byte that cannot begin one.  The
    // bytes consumed are then exactly what a hex string spells, so nothing
    // is recorded.
    static int read(generic_iconv_state *st, state &, const unsigned char *in, size_t n, uint32_t &inc) {
        const unsigned char lead = in[0];
        const size_t len = utf8::sequence_length(lead);
        if (len == 1) {
            inc = lead;
            return 1;
        }
        if (len == 0) {
            st->_errno = EILSEQ;
            return 1;
        }
        const utf8::byte_range second = utf8::second_byte_range(lead);
        for (size_t i = 1; i < len; ++i) {
            if (i == n) {
                st->_errno = EINVAL;
                return 0;
            }
            const unsigned char b = in[i];
            const bool fits = i == 1 ? (b >= second.lo && b <= second.hi) : utf8::is_continuation(b);
            if (!fits) {
                st->_errno = EILSEQ;
                return static_cast<int>(i);
            }
        }
        const uint32_t v = utf8::decode(in, len);
        if (!utf8::is_character(v)) {
            // Only U+FFFE and U+FFFF get here: a whole sequence, illegal as such.
            st->_errno = EILSEQ;
            return static_cast<int>(len);
        }
        inc = v == utf8::BYTE_ORDER_MARK ? ICV_NO_CHAR : v;
        return static_cast<int>(len);
    }
    static bool to_ucs4(uint32_t inc, uint32_t &ucs4) {
        if (inc == ICV_NO_CHAR) return false;
        ucs4 = inc;
        return true;
    }
    // The writer writes what the reader accepts.  Anything else is
    // non-identical, not illegal: the source read it as a character.
    static bool from_ucs4(uint32_t ucs4, uint32_t &inc) {
        if (!utf8::is_character(ucs4)) return false;
        inc = ucs4;
        return true;
    }
    static int write(generic_iconv_state *st, state &, uint32_t inc, unsigned char *out, size_t room) {
        // Only values from_ucs4 accepted, NUL and "?" come here.
        ICV_ASSERT(utf8::is_character(inc));
        const size_t len = utf8::encoded_length(inc);
        if (len > room) {
            st->_errno = E2BIG;
            return 0;
        }
        utf8::encode(inc, out);
        return static_cast<int>(len);
    }
    static int reset(generic_iconv_state *, state &, unsigned char *, size_t) { return 0; }

    // The loop's stretch (see UCS-4.h): every whole character but NUL, the
    // mark and the two the reader refuses.
    static size_t read_simple(state &, const unsigned char *in, size_t n, uint32_t &ucs4) {
        const unsigned char b = in[0];
        if (b - 1u < 0x7Fu) {
            ucs4 = b;
            return 1;
        }
        uint32_t v;
        size_t len = 3;
        if (n < 3 || !utf8::read_three(in, v)) len = utf8::read_whole(in, n, v);
        if (len == 0 || v == 0 || v == utf8::BYTE_ORDER_MARK || !utf8::is_character(v)) return 0;
        ucs4 = v;
        return len;
    }
    // read_simple's answers for the fast stretch (see loop.h).
    static size_t read_fast(state &st, const unsigned char *in, size_t n, uint32_t &ucs4) {
        if (n >= 3) {
            // ASCII and three-byte sequences, nearly all of Chinese text,
            // told apart by arithmetic: such text switches between them
            // every few characters.  v3 below U+0800 is an overlong form
            // (E0 80..9F), in the surrogates one that ED A0..BF spells.
            const uint32_t b0 = in[0], b1 = in[1], b2 = in[2];
            const uint32_t v3 = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
            const uint32_t one = b0 - 1 < 0x7F;
            const uint32_t three = ((b0 & 0xF0) == 0xE0) & ((b1 & 0xC0) == 0x80) & ((b2 & 0xC0) == 0x80) &
                                   (v3 >= 0x800) & (v3 - 0xD800 >= 0x800) & (v3 != utf8::BYTE_ORDER_MARK) &
                                   (v3 < 0xFFFE);
            // One test of the sum: tested apart, each would be a branch.
            const size_t len = one + 3 * three;
            if (len != 0) {
                const uint32_t m = 0 - one;
                ucs4 = (b0 & m) | (v3 & ~m);
                return len;
            }
        }
        return read_simple(st, in, n, ucs4);
    }
    static size_t write_simple(state &, uint32_t ucs4, unsigned char *out, size_t room) {
        if (ucs4 == 0 || !utf8::is_character(ucs4)) return 0;
        const size_t len = utf8::encoded_length(ucs4);
        if (len > room) return 0;
        utf8::encode(ucs4, out);
        return len;
    }
    static void took(state &) {}
    static void wrote(state &) {}
};

#endif
