// UTF-8, strict: no overlong forms, no surrogates, nothing above U+10FFFF.
// A byte-order mark is dropped wherever it stands.  The codec keeps no
// state, so it needs no user data and no save or restore.

#include <errno.h>

#include "encoding_common.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"
#include "utf8_format.h"

namespace {

// An illegal sequence is as long as its maximal subpart: the longest start
// of a valid sequence, or the one byte that cannot begin one.  The bytes
// consumed are then exactly what a hex string spells, so nothing is
// recorded.
int read_utf8_char(generic_iconv_state *st, const unsigned char *inbuf, size_t inbytesleft,
                   uint32_t *inc) {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    const unsigned char lead = inbuf[0];
    const size_t n = utf8::sequence_length(lead);
    if (n == 1) {
        *inc = lead;
        return 1;
    }
    if (n == 0) {
        st->_errno = EILSEQ;
        return 1;
    }
    const utf8::byte_range second = utf8::second_byte_range(lead);
    for (size_t i = 1; i < n; ++i) {
        if (i == inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        const unsigned char b = inbuf[i];
        const bool fits = i == 1 ? (b >= second.lo && b <= second.hi) : utf8::is_continuation(b);
        if (!fits) {
            st->_errno = EILSEQ;
            return static_cast<int>(i);
        }
    }
    const uint32_t v = utf8::decode(inbuf, n);
    if (!utf8::is_character(v)) {
        // Only U+FFFE and U+FFFF get here: a whole sequence, illegal as such.
        st->_errno = EILSEQ;
        return static_cast<int>(n);
    }
    *inc = v == utf8::BYTE_ORDER_MARK ? ICV_NO_CHAR : v;
    return static_cast<int>(n);
}

int output_utf8_char(generic_iconv_state *st, uint32_t inc, unsigned char *outbuf,
                     size_t outbytesleft) {
    // Only values utf8_ucs4_to_inc accepted, NUL and "?" come here.
    ICV_ASSERT(utf8::is_character(inc));
    const size_t len = utf8::encoded_length(inc);
    if (len > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    utf8::encode(inc, outbuf);
    return static_cast<int>(len);
}

int utf8_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc) {
    if (inc == ICV_NO_CHAR) return -1;
    ucs4[0] = inc;
    *ucs4_len = 4;
    return 4;
}

// The writer writes what the reader accepts.  Anything else is
// non-identical, not illegal: the source read it as a character.
int utf8_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len) {
    ICV_ASSERT(ucs4_len >= sizeof(uint32_t));
    if (!utf8::is_character(ucs4[0])) return 0;
    *inc = ucs4[0];
    return 4;
}

}  // namespace

extern "C" const enc_desc utf8_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    nullptr,  // init_udata: no state
    nullptr,  // save_udata
    nullptr,  // restore_udata
    read_utf8_char,
    nullptr,  // read_wchar
    output_utf8_char,
    nullptr,  // output_wchar
    nullptr,  // reset_shift_state
    utf8_inc_to_ucs4,
    utf8_ucs4_to_inc,
};
