// The fast forms of UCS-4BE -> HZ-GB2312 and HZ-GB2312 -> UCS-4BE.  They
// handle only characters that convert identically and need no policy, so
// the flag word can change nothing they do.

#include "direct_paths.h"

#include <cstring>

#include "gb2312_index.h"
#include "gb2312_tables.h"
#include "hzgb2312_udata.h"
#include "ucs_common.h"

namespace {

constexpr unsigned char TILDE = 0x7E;

inline uint32_t load_be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(unsigned char *p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

void ucs4be_to_hzgb2312(generic_iconv_state *st, icv_cursor &c) {
    if (c.in_left < 4) return;
    ust *hz = static_cast<ust *>(st->to_enc_udata);
    ucs_udata *src = static_cast<ucs_udata *>(st->from_enc_udata);
    const unsigned char *in = c.in;
    const unsigned char *const in_end = in + (c.in_left & ~size_t{3});
    unsigned char *out = c.out;
    unsigned char *const out_end = out + c.out_left;
    unsigned char shift = hz->curr_states._shift_state;
    unsigned char before = shift;  // shift state in front of the last character

    while (in < in_end && out < out_end) {
        const uint32_t v = load_be32(in);
        const size_t room = static_cast<size_t>(out_end - out);
        if (v - 1 < 0x7F) {
            if (shift == SHIFT_ASCII) {
                if (v != TILDE) {
                    *out++ = static_cast<unsigned char>(v);
                } else {
                    if (room < 2) break;
                    out[0] = TILDE;
                    out[1] = TILDE;
                    out += 2;
                }
            } else {
                const size_t need = v == TILDE ? 4 : 3;
                if (room < need) break;
                out[0] = TILDE;
                out[1] = '}';
                out[2] = static_cast<unsigned char>(v);
                if (v == TILDE) out[3] = TILDE;
                out += need;
                before = shift;
                shift = SHIFT_ASCII;
                in += 4;
                continue;
            }
            before = shift;
        } else {
            const uint32_t gb = gb2312_lookup(v);
            if (gb == 0) break;  // NUL, mark, illegal or unmappable
            if (shift == SHIFT_GB2312) {
                if (room < 2) break;
                out[0] = static_cast<unsigned char>(gb >> 8);
                out[1] = static_cast<unsigned char>(gb);
                out += 2;
                before = shift;
            } else {
                if (room < 4) break;
                out[0] = TILDE;
                out[1] = '{';
                out[2] = static_cast<unsigned char>(gb >> 8);
                out[3] = static_cast<unsigned char>(gb);
                out += 4;
                before = shift;
                shift = SHIFT_GB2312;
            }
        }
        in += 4;
    }

    if (in == c.in) return;
    st->saved_len = 0;
    if (src && !src->endian_assigned) assign_endianness(src);
    hz->curr_states._shift_state = shift;
    hz->saved_states = hz->curr_states;
    hz->saved_states._shift_state = before;
    c.in_left -= static_cast<size_t>(in - c.in);
    c.in = in;
    c.out_left -= static_cast<size_t>(out - c.out);
    c.out = out;
}

void hzgb2312_to_ucs4be(generic_iconv_state *st, icv_cursor &c) {
    ust *hz = static_cast<ust *>(st->from_enc_udata);
    ucs_udata *dst = static_cast<ucs_udata *>(st->to_enc_udata);
    hz_states &cs = hz->curr_states;
    const unsigned char *in = c.in;
    const unsigned char *const in_end = in + c.in_left;
    unsigned char *out = c.out;
    unsigned char *const out_end = out + (c.out_left & ~size_t{3});

    if (cs._gstate == G0) {
        while (in < in_end && out < out_end) {
            const unsigned char b = *in;
            if (b == 0 || b == TILDE || b >= 0x80) break;
            store_be32(out, b);
            out += 4;
            ++in;
        }
    } else if (cs._gstate == G2) {
        while (in_end - in >= 2 && out < out_end) {
            const unsigned char lead = in[0];
            const unsigned char trail = in[1];
            if (lead < 0x21 || lead > 0x77 || trail < 0x21 || trail > 0x7E) break;
            store_be32(out, gb2312_unicode_tab[(lead - 0x21) * 94 + (trail - 0x21)].ucs4);
            out += 4;
            in += 2;
        }
        if (in != c.in) cs._recover_gstate = G2;
    }

    if (in == c.in) return;
    st->saved_len = 0;
    if (dst && !dst->endian_assigned) assign_endianness(dst);
    hz->saved_states = cs;
    c.in_left -= static_cast<size_t>(in - c.in);
    c.in = in;
    c.out_left -= static_cast<size_t>(out - c.out);
    c.out = out;
}

}  // namespace

icv_direct_run icv_pick_direct_run(const generic_iconv_state *st) {
#ifdef ICV_NO_DIRECT_RUNS
    // Test builds without the runs prove them equivalent to the loop.
    if (st) return nullptr;
#endif
    if (st->flags & (CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX)) return nullptr;
    if (st->from_enc == &ucs4be_desc && st->to_enc == &hzgb2312_desc && st->to_enc_udata)
        return ucs4be_to_hzgb2312;
    // The reader records raw bytes for hex replacement; the run does not.
    if (st->from_enc == &hzgb2312_desc && st->to_enc == &ucs4be_desc && st->from_enc_udata &&
        !(st->flags & (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX)))
        return hzgb2312_to_ucs4be;
    return nullptr;
}
