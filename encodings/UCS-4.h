// UCS-4BE: one 32-bit code per character, most significant byte first.  The
// byte order is fixed; a byte-order mark is dropped wherever it stands.
#ifndef ICVHZ_UCS_4_H
#define ICVHZ_UCS_4_H

#include <errno.h>

#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"

// The byte-order mark, dropped wherever it stands.
constexpr uint32_t UCS4_BOM = 0xFEFF;

// Values that UCS-4 text may hold as characters: not the swapped mark, not
// U+FFFF, no surrogate, at most 31 bits.
inline bool ucs4_legal(uint32_t v) {
    return v != 0xFFFE && v != 0xFFFF && v <= 0x7FFFFFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// The codec's user data: which byte order each side has settled on.  The
// input never decides it; the first character read or written fixes it to
// big-endian with no mark due.
struct ucs_udata {
    unsigned endian_assigned : 4;
    unsigned little_endian : 4;
    unsigned bom_written : 4;
};

struct ucs4_codec {
    using state = ucs_udata;
    static constexpr bool STATEFUL = false;
    static constexpr bool NEEDS_RESET = false;
    // What the descriptor's inc_to_ucs4 returns for an inc without a UCS-4 form.
    static constexpr int NO_FORM_RESULT = -1;
    static constexpr size_t UNIT = 4;

    static void init(state &s) {
        s.endian_assigned = 0;
        s.little_endian = 0;
        s.bom_written = 0;
    }
    static void settle(state &s) {
        if (s.endian_assigned) return;
        s.endian_assigned = 1;
        s.little_endian = 0;
        s.bom_written = 1;
    }

    static int read(generic_iconv_state *st, state &s, const unsigned char *in, size_t n, uint32_t &inc) {
        if (n < UNIT) {
            st->_errno = EINVAL;
            return 0;
        }
        settle(s);
        const uint32_t v = load_be32(in);
        if (v == UCS4_BOM) {
            inc = ICV_NO_CHAR;
        } else if (!ucs4_legal(v)) {
            st->_errno = EILSEQ;
        } else {
            inc = v;
        }
        return UNIT;
    }
    static bool to_ucs4(uint32_t inc, uint32_t &ucs4) {
        if (inc == ICV_NO_CHAR) return false;
        ucs4 = inc;
        return true;
    }
    // Every value is its own code: UCS-4 lacks nothing.
    static bool from_ucs4(uint32_t ucs4, uint32_t &inc) {
        inc = ucs4;
        return true;
    }
    static int write(generic_iconv_state *st, state &s, uint32_t inc, unsigned char *out, size_t room) {
        settle(s);
        if (room < UNIT) {
            st->_errno = E2BIG;
            return 0;
        }
        store_be32(out, inc);
        return UNIT;
    }
    static int reset(generic_iconv_state *, state &, unsigned char *, size_t) { return 0; }

    // The loop's stretch of characters that need no policy: a character
    // and its length, or 0 for anything else (a mark, NUL, an illegal
    // value, too little input), which the general read takes.
    static size_t read_simple(state &, const unsigned char *in, size_t n, uint32_t &ucs4) {
        if (n < UNIT) return 0;
        const uint32_t v = load_be32(in);
        // Below the surrogates every value but NUL is a character: one test
        // for nearly all text.
        if (v - 1 >= 0xD7FF && (v == 0 || v == UCS4_BOM || !ucs4_legal(v))) return 0;
        ucs4 = v;
        return UNIT;
    }
    static size_t write_simple(state &, uint32_t ucs4, unsigned char *out, size_t room) {
        if (room < UNIT) return 0;
        store_be32(out, ucs4);
        return UNIT;
    }
    // What reading or writing characters does to the state.
    static void took(state &s) { settle(s); }
    static void wrote(state &s) { settle(s); }
};

#endif
