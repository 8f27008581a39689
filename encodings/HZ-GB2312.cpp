// HZ-GB2312: 7-bit ASCII with GB2312 runs between "~{" and "~}", "~~" for "~".

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "encoding_common.h"
#include "hz_format.h"
#include "hzgb2312_state.h"
#include "hzgb2312_udata.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"

namespace {

using hz::TILDE;
constexpr uint32_t MSB = 0x80;
constexpr hz_states INITIAL_STATES = {G0, G0, SHIFT_ASCII};

// ---- shift state -------------------------------------------------------

int init_hzgb2312_udata(void **udata) {
    if (*udata == NULL) {
        ust *u = static_cast<ust *>(malloc(sizeof(ust)));
        if (u == NULL) {
            errno = ENOMEM;
            return -1;
        }
        // A flush may restore the snapshot before any save took one.
        u->saved_states = INITIAL_STATES;
        u->saved_escapes.len = 0;
        *udata = u;
    }
    static_cast<ust *>(*udata)->curr_states = INITIAL_STATES;
    static_cast<ust *>(*udata)->escapes.len = 0;
    return 1;
}

void save_hzgb2312_udata(void *udata) {
    ust *u = static_cast<ust *>(udata);
    u->saved_states = u->curr_states;
    // Called for every character: copy escapes only when there are any.
    u->saved_escapes.len = u->escapes.len;
    if (u->escapes.len) memcpy(u->saved_escapes.b, u->escapes.b, u->escapes.len);
}

void restore_hzgb2312_udata(void *udata) {
    ust *u = static_cast<ust *>(udata);
    u->curr_states = u->saved_states;
    u->escapes.len = u->saved_escapes.len;
    if (u->escapes.len) memcpy(u->escapes.b, u->saved_escapes.b, u->escapes.len);
}

void _save_recover_states(ust *ust) {
    ICV_ASSERT(ust->curr_states._gstate == G0 || ust->curr_states._gstate == G2);
    ust->curr_states._recover_gstate = ust->curr_states._gstate;
}

// ---- encoder -----------------------------------------------------------

int ucs4_to_gb2312(uint32_t ucs4, unsigned char *mb) {
    ICV_ASSERT(mb);
    if (ucs4 < MSB) {
        mb[0] = static_cast<unsigned char>(ucs4);
        return 1;
    }
    const uint32_t gb = hz::gb2312_code(ucs4);
    if (gb == 0) return 0;
    mb[0] = static_cast<unsigned char>((gb >> 8) | MSB);
    mb[1] = static_cast<unsigned char>((gb & 0xFF) | MSB);
    return 2;
}

int ucs4_to_hzgb2312_inc(uint32_t *inc, const uint32_t *ucs4, size_t /*ucs4_len*/) {
    unsigned char mb[4];
    const int len = ucs4_to_gb2312(ucs4[0], mb);
    if (len == 0) return 0;
    *inc = mb_to_inc(mb, static_cast<size_t>(len));
    return 4;
}

int output_hzgb2312_char(generic_iconv_state *st, uint32_t inc, unsigned char *outbuf,
                         size_t outbytesleft) {
    ust *ust = static_cast<struct ust *>(st->to_enc_udata);
    ICV_ASSERT(ust);
    unsigned char buf[4];
    size_t len = 0;
    unsigned char shift = ust->curr_states._shift_state;
    if (inc < MSB) {
        if (shift == SHIFT_GB2312) {
            buf[len++] = TILDE;
            buf[len++] = hz::SHIFT_OUT;
            shift = SHIFT_ASCII;
        }
        if (inc == TILDE) buf[len++] = TILDE;
        buf[len++] = static_cast<unsigned char>(inc);
    } else {
        if (shift == SHIFT_ASCII) {
            buf[len++] = TILDE;
            buf[len++] = hz::SHIFT_IN;
            shift = SHIFT_GB2312;
        }
        const unsigned char row = static_cast<unsigned char>((inc >> 8) & 0x7F);
        if (row != 0) buf[len++] = row;
        buf[len++] = static_cast<unsigned char>(inc & 0x7F);
    }
    if (len > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    ust->curr_states._shift_state = shift;
    memcpy(outbuf, buf, len);
    return static_cast<int>(len);
}

int reset_hzgb2312_shift_state(generic_iconv_state *st, unsigned char *outbuf,
                               size_t outbytesleft) {
    ust *ust = static_cast<struct ust *>(st->to_enc_udata);
    ICV_ASSERT(ust);
    if (st->_errno != 0) return 0;
    if (ust->curr_states._shift_state == SHIFT_ASCII) return 0;
    if (outbytesleft < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    outbuf[0] = TILDE;
    outbuf[1] = hz::SHIFT_OUT;
    ust->curr_states._shift_state = SHIFT_ASCII;
    return 2;
}

// ---- decoder -----------------------------------------------------------

uint32_t hzgb2312_to_inc(const unsigned char *src, size_t src_len) {
    ICV_ASSERT(src_len == 1 || src_len == 2);
    return src_len == 1 ? src[0] : ((uint32_t{src[0]} << 8) | src[1]) | 0x8080u;
}

// A read takes at most this many escapes in front of a character, so its
// length stays small and a hex string can always spell what it recorded.
constexpr int ESCAPES_PER_READ = 8;
constexpr size_t ESCAPES_KEPT = 8;
static_assert(sizeof(hz_escapes::b) == 2 * ESCAPES_KEPT + 2);
static_assert(sizeof(hz_escapes::b) + 2 <= ICV_SAVED_BYTES_MAX);

void keep_escape(hz_escapes &e, unsigned char second) {
    if (e.len >= 2 * ESCAPES_KEPT) {
        // Drop the oldest escape (behind the summing shift, if any); the
        // shift sequence of the mode it left stands for it.
        const size_t first = e.len >= 2 * ESCAPES_KEPT + 2 ? 2 : 0;
        const unsigned char mode = e.b[first + 1] == hz::SHIFT_IN ? hz::SHIFT_IN : hz::SHIFT_OUT;
        memmove(e.b + 2, e.b + first + 2, e.len - first - 2);
        e.len = static_cast<unsigned char>(e.len - first);
        e.b[0] = TILDE;
        e.b[1] = mode;
    }
    e.b[e.len++] = TILDE;
    e.b[e.len++] = second;
}

int read_hzgb2312_char(generic_iconv_state *st, const unsigned char *inbuf, size_t inbytesleft,
                       uint32_t *inc) {
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    ust *ust = static_cast<struct ust *>(st->from_enc_udata);
    ICV_ASSERT(ust != NULL);
    hz_states &cs = ust->curr_states;

    const bool recording_on = (st->flags & (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX)) != 0;
    unsigned char collected[2];
    size_t ncollected = 0;
    const unsigned char *raw = nullptr;  // the character's or the offence's first byte
    size_t pos = 0;
    int escapes = 0;
    bool illegal = false;

    while (pos < inbytesleft) {
        const unsigned char b = inbuf[pos];
        if ((cs._gstate == G0 || cs._gstate == G2) && ncollected > 0) break;  // complete
        switch (cs._gstate) {
        case G0:
            if (b == TILDE) {
                cs._gstate = G1;
            } else if (b >= MSB) {
                raw = inbuf + pos;
                illegal = true;
            } else {
                raw = inbuf + pos;
                collected[ncollected++] = b;
            }
            break;
        case G1: {
            // Outside a run "~}" and line continuation change nothing, and so
            // does "~{" inside one; "~~" is a "~" in both modes, since "~" is
            // never a lead byte.  Writers produce all of these.
            const bool in_run = cs._recover_gstate == G2;
            if (b == TILDE) {
                collected[ncollected++] = TILDE;
                raw = inbuf + pos - 1;
                cs._gstate = hz_gstate(cs._recover_gstate);
                _save_recover_states(ust);
            } else if (b == hz::SHIFT_IN || b == hz::SHIFT_OUT || (b == hz::LINE_FEED && !in_run)) {
                if (b == hz::SHIFT_IN) cs._shift_state = SHIFT_GB2312;
                if (b == hz::SHIFT_OUT) cs._shift_state = SHIFT_ASCII;
                cs._gstate = b == hz::SHIFT_IN ? G2 : b == hz::SHIFT_OUT ? G0 : hz_gstate(cs._recover_gstate);
                _save_recover_states(ust);
                // Kept whatever the flags: they may turn on before the
                // character these escapes belong to.
                keep_escape(ust->escapes, b);
                ++escapes;
            } else if (b == hz::LINE_FEED) {
                collected[ncollected++] = hz::LINE_FEED;
                raw = inbuf + pos - 1;
                cs._gstate = G2;
                _save_recover_states(ust);
            } else {
                raw = inbuf + pos - 1;
                illegal = true;
            }
            break;
        }
        case G2:
            if (b == TILDE) {
                cs._gstate = G1;
            } else if (hz::lead_byte(b)) {
                collected[ncollected++] = b;
                raw = inbuf + pos;
                cs._gstate = G3;
            } else {
                raw = inbuf + pos;
                illegal = true;
            }
            break;
        case G3:
            if (hz::trail_byte(b)) {
                collected[ncollected++] = b;
                cs._gstate = G2;
                _save_recover_states(ust);
            } else {
                illegal = true;
            }
            break;
        default:
            illegal = true;
            break;
        }
        ++pos;
        if (illegal || (escapes == ESCAPES_PER_READ && ncollected == 0)) break;
    }

    if (illegal) {
        st->_errno = EILSEQ;
        cs._gstate = cs._recover_gstate;
    } else if (cs._gstate != G0 && cs._gstate != G2) {
        // A lone "~" or a lead byte at the end: wait for more input.
        st->_errno = EINVAL;
        cs._gstate = cs._recover_gstate;
        return 0;
    } else if (ncollected > 0) {
        *inc = hzgb2312_to_inc(collected, ncollected);
    } else {
        *inc = ICV_NO_CHAR;
    }
    if (recording_on) {
        const hz_escapes &e = ust->escapes;
        memcpy(st->saved_bytes, e.b, e.len);
        st->saved_len = e.len;
        if (raw) {
            const size_t n = static_cast<size_t>(inbuf + pos - raw);
            ICV_ASSERT(n <= 2);
            memcpy(st->saved_bytes + st->saved_len, raw, n);
            st->saved_len += n;
        }
    }
    // The escapes go with the character or the offence they stood in front
    // of; a roll-back brings them back with the snapshot.
    if (illegal || ncollected > 0) ust->escapes.len = 0;
    return static_cast<int>(pos);
}

// Splits an inc into its bytes, most significant first, without leading zeros.
size_t inc_to_mb(uint32_t inc, unsigned char *mb) {
    size_t len = (inc >> 24) ? 4 : (inc >> 16) ? 3 : (inc >> 8) ? 2 : 1;
    for (size_t i = 0; i < len; ++i) mb[i] = static_cast<unsigned char>(inc >> (8 * (len - 1 - i)));
    return len;
}

int gb2312_to_ucs4(const unsigned char *mb, size_t len, uint32_t *ucs4) {
    ICV_ASSERT(mb && ((len == 1 && *mb < MSB) || len == 2));
    if (len == 1) {
        *ucs4 = mb[0];
        return 1;
    }
    // A code GB2312 leaves unassigned is illegal input, not a character.
    if (mb[0] < MSB || mb[1] < MSB) return 0;
    const uint32_t v = hz::pair_ucs4(static_cast<unsigned char>(mb[0] - MSB),
                                     static_cast<unsigned char>(mb[1] - MSB));
    if (v == 0) return 0;
    *ucs4 = v;
    return 1;
}

int hzgb2312_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc) {
    unsigned char mb[4];
    const size_t len = inc_to_mb(inc, mb);
    uint32_t value;
    if (!gb2312_to_ucs4(mb, len, &value)) return 0;
    *ucs4 = value;
    *ucs4_len = 4;
    return 4;
}

}  // namespace

static_assert(sizeof(ust) <= HZGB2312_UDATA_ROOM);

uint32_t hzgb2312_reader_word(const void *udata) {
    const hz_states &h = static_cast<const ust *>(udata)->curr_states;
    ICV_ASSERT(h._gstate <= G3 && h._recover_gstate <= G3);
    return uint32_t{h._gstate} | uint32_t{h._recover_gstate} << 2 |
           (h._shift_state == SHIFT_GB2312 ? 1u << 4 : 0u);
}

void hzgb2312_set_reader_word(void *udata, uint32_t word) {
    ust *u = static_cast<ust *>(udata);
    u->curr_states = {static_cast<unsigned char>(word & 3u), static_cast<unsigned char>((word >> 2) & 3u),
                      static_cast<unsigned char>((word & (1u << 4)) ? SHIFT_GB2312 : SHIFT_ASCII)};
    u->saved_states = u->curr_states;
}

uint32_t hzgb2312_writer_word(const void *udata) {
    return static_cast<const ust *>(udata)->curr_states._shift_state == SHIFT_GB2312 ? 1u : 0u;
}

void hzgb2312_set_writer_word(void *udata, uint32_t word) {
    ust *u = static_cast<ust *>(udata);
    u->curr_states._shift_state = (word & 1u) ? SHIFT_GB2312 : SHIFT_ASCII;
    u->saved_states = u->curr_states;
}

extern "C" const enc_desc hzgb2312_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_hzgb2312_udata,
    save_hzgb2312_udata,
    restore_hzgb2312_udata,
    read_hzgb2312_char,
    nullptr,  // read_wchar
    output_hzgb2312_char,
    nullptr,  // output_wchar
    reset_hzgb2312_shift_state,
    hzgb2312_inc_to_ucs4,
    ucs4_to_hzgb2312_inc,
};
