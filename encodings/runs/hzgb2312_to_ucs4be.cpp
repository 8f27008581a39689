// HZ-GB2312 to UCS-4BE without the descriptor loop: ASCII and assigned
// GB2312 pairs, and a shift only together with the character after it, as
// the reader takes it.  Any other escape, illegal input and a NUL are left
// to the loop.

#include "hz_format.h"
#include "hzgb2312_udata.h"
#include "pair_runs.h"
#include "ucs_common.h"

using hz::TILDE;

namespace {

inline bool ascii_char(unsigned char b) { return b != 0 && hz::plain_ascii(b); }

}  // namespace

void hzgb2312_to_ucs4be_run(generic_iconv_state *st, icv_span *span) {
    ust *hz = static_cast<ust *>(st->from_enc_udata);
    ucs_udata *dst = static_cast<ucs_udata *>(st->to_enc_udata);
    hz_states cs = hz->curr_states;
    if ((cs._gstate != G0 && cs._gstate != G2) || cs._recover_gstate != cs._gstate) return;
    const unsigned char *in = span->in;
    const unsigned char *const in_end = in + span->in_left;
    unsigned char *out = span->out;
    // Characters that fit, counted rather than as an end pointer: a caller
    // may pass more room than the address space holds.
    size_t room = span->out_left / 4;
    hz_states before = cs;  // the state in front of the last character

    while (room > 0 && in < in_end) {
        // Tight loops for the bulk of a run; the state does not change in them.
        if (cs._gstate == G0) {
            const unsigned char *const start = in;
            while (in < in_end && room > 0 && ascii_char(in[0])) {
                store_be32(out, in[0]);
                out += 4;
                --room;
                ++in;
            }
            if (in != start) before = cs;
        } else {
            const unsigned char *const start = in;
            uint32_t v;
            while (in_end - in >= 2 && room > 0 && (v = hz::pair_ucs4(in[0], in[1])) != 0) {
                store_be32(out, v);
                out += 4;
                --room;
                in += 2;
            }
            if (in != start) before = cs;
        }
        if (room == 0 || in == in_end) break;
        const size_t avail = static_cast<size_t>(in_end - in);
        const hz_states here = cs;
        uint32_t v;
        if (cs._gstate == G0) {
            if (in[0] != TILDE || avail < 2) break;
            if (in[1] == TILDE) {
                v = TILDE;
                in += 2;
            } else if (in[1] == hz::SHIFT_IN && avail >= 4 && (v = hz::pair_ucs4(in[2], in[3])) != 0) {
                in += 4;
                cs = {G2, G2, SHIFT_GB2312};
            } else {
                break;
            }
        } else if (avail >= 3 && in[0] == TILDE && in[1] == hz::SHIFT_OUT && ascii_char(in[2])) {
            v = in[2];
            in += 3;
            cs = {G0, G0, SHIFT_ASCII};
        } else {
            break;
        }
        store_be32(out, v);
        out += 4;
        --room;
        before = here;
    }

    if (in == span->in) return;
    st->saved_len = 0;
    if (dst && !dst->endian_assigned) assign_endianness(dst);
    hz->curr_states = cs;
    hz->saved_states = before;
    // Escapes go with the character after them.
    hz->escapes.len = hz->saved_escapes.len = 0;
    span->in_left -= static_cast<size_t>(in - span->in);
    span->in = in;
    span->out_left -= static_cast<size_t>(out - span->out);
    span->out = out;
}
