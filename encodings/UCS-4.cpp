// UCS-4BE: one 32-bit code per character, most significant byte first.
// The byte order is fixed; a byte-order mark is dropped wherever it stands.

#include <errno.h>
#include <stdlib.h>

#include "encoding_common.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"

namespace {

// The input never decides the byte order.
void detect_endianness(ucs_udata *, const unsigned char *) {}

void set_endianness(ucs_udata *u, const unsigned char *in) {
    assign_endianness(u);
    detect_endianness(u, in);
}

int init_unicode_udata(void **udata) {
    if (*udata == NULL) {
        void *p = malloc(sizeof(ucs_udata));
        if (p == NULL) {
            errno = ENOMEM;
            return -1;
        }
        *udata = p;
    }
    ucs_udata *u = static_cast<ucs_udata *>(*udata);
    u->endian_assigned = 0;
    u->little_endian = 0;
    u->bom_written = 0;
    return 1;
}

int read_ucs4_char(generic_iconv_state *st, const unsigned char *inbuf, size_t inbytesleft,
                   uint32_t *inc) {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return 0;
    }
    ucs_udata *u = static_cast<ucs_udata *>(st->from_enc_udata);
    if (u && !u->endian_assigned) set_endianness(u, inbuf);
    const uint32_t v = load_be32(inbuf);
    if (v == UCS4_BOM) {
        *inc = ICV_NO_CHAR;
        return 4;
    }
    if (!ucs4_legal(v)) {
        st->_errno = EILSEQ;
        return 4;
    }
    *inc = v;
    return 4;
}

int output_ucs4_char(generic_iconv_state *st, uint32_t inc, unsigned char *outbuf,
                     size_t outbytesleft) {
    ucs_udata *u = static_cast<ucs_udata *>(st->to_enc_udata);
    if (u && !u->endian_assigned) assign_endianness(u);
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    store_be32(outbuf, inc);
    return 4;
}

int dummy_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc) {
    if (inc == ICV_NO_CHAR) return -1;
    ucs4[0] = inc;
    *ucs4_len = 4;
    return 4;
}

int dummy_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len) {
    ICV_ASSERT(ucs4_len == sizeof(unsigned));
    *inc = ucs4[0];
    return 4;
}

}  // namespace

extern "C" const enc_desc ucs4be_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_unicode_udata,
    nullptr,  // save_udata: no shift state
    nullptr,  // restore_udata
    read_ucs4_char,
    nullptr,  // read_wchar
    output_ucs4_char,
    nullptr,  // output_wchar
    nullptr,  // reset_shift_state
    dummy_inc_to_ucs4,
    dummy_ucs4_to_inc,
};
