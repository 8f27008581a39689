// UCS-4BE to HZ-GB2312 without the descriptor loop: ASCII and GB2312
// characters, with the shifts between them.  Anything else (a NUL, a mark,
// illegal input, a character GB2312 lacks) is left to the loop.

#include <cstring>

#include "hz_format.h"
#include "hzgb2312_udata.h"
#include "pair_runs.h"
#include "ucs_common.h"

using hz::TILDE;

void ucs4be_to_hzgb2312_run(generic_iconv_state *st, icv_span *span) {
    if (span->in_left < 4) return;
    ust *hz = static_cast<ust *>(st->to_enc_udata);
    ucs_udata *src = static_cast<ucs_udata *>(st->from_enc_udata);
    const unsigned char *in = span->in;
    const unsigned char *const in_end = in + (span->in_left & ~size_t{3});
    unsigned char *out = span->out;
    // Room is counted, never turned into an end pointer: a caller may pass
    // more room than the address space holds.
    size_t room = span->out_left;
    unsigned char shift = hz->curr_states._shift_state;
    unsigned char before = shift;  // shift state in front of the last character

    while (in < in_end && room > 0) {
        if (shift == SHIFT_ASCII) {
            // Four plain ASCII characters at a time: no NUL, no "~".
            while (in_end - in >= 16 && room >= 4) {
                uint64_t a, b;
                std::memcpy(&a, in, 8);
                std::memcpy(&b, in + 8, 8);
                if ((a | b) & 0x80FFFFFF80FFFFFFull) break;
                const unsigned char c0 = static_cast<unsigned char>(a >> 24);
                const unsigned char c1 = static_cast<unsigned char>(a >> 56);
                const unsigned char c2 = static_cast<unsigned char>(b >> 24);
                const unsigned char c3 = static_cast<unsigned char>(b >> 56);
                if (!c0 || !c1 || !c2 || !c3 || !hz::plain_ascii(c0) || !hz::plain_ascii(c1) ||
                    !hz::plain_ascii(c2) || !hz::plain_ascii(c3))
                    break;
                out[0] = c0;
                out[1] = c1;
                out[2] = c2;
                out[3] = c3;
                out += 4;
                room -= 4;
                in += 16;
            }
        } else {
            // Inside a GB2312 run: two bytes a character while they last.
            while (in < in_end && room >= 2) {
                const uint32_t w = load_be32(in);
                const uint32_t gb = w >= 0x80 ? hz::gb2312_code(w) : 0;
                if (gb == 0) break;
                out[0] = static_cast<unsigned char>(gb >> 8);
                out[1] = static_cast<unsigned char>(gb);
                out += 2;
                room -= 2;
                in += 4;
                before = SHIFT_GB2312;
            }
        }
        if (in == in_end || room == 0) break;
        const uint32_t v = load_be32(in);
        size_t need;
        if (v - 1 < 0x7F) {
            need = (shift == SHIFT_GB2312 ? 2 : 0) + (v == TILDE ? 2 : 1);
            if (room < need) break;
            if (shift == SHIFT_GB2312) {
                *out++ = TILDE;
                *out++ = hz::SHIFT_OUT;
            }
            if (v == TILDE) *out++ = TILDE;
            *out++ = static_cast<unsigned char>(v);
            before = shift;
            shift = SHIFT_ASCII;
        } else {
            const uint32_t gb = v >= 0x80 ? hz::gb2312_code(v) : 0;
            if (gb == 0) break;  // NUL, a mark, illegal or lacking: the loop's
            need = shift == SHIFT_ASCII ? 4 : 2;
            if (room < need) break;
            if (shift == SHIFT_ASCII) {
                *out++ = TILDE;
                *out++ = hz::SHIFT_IN;
            }
            *out++ = static_cast<unsigned char>(gb >> 8);
            *out++ = static_cast<unsigned char>(gb);
            before = shift;
            shift = SHIFT_GB2312;
        }
        room -= need;
        in += 4;
    }

    if (in == span->in) return;
    st->saved_len = 0;
    if (src && !src->endian_assigned) assign_endianness(src);
    hz->curr_states._shift_state = shift;
    hz->saved_states = hz->curr_states;
    hz->saved_states._shift_state = before;
    span->in_left -= static_cast<size_t>(in - span->in);
    span->in = in;
    span->out_left -= static_cast<size_t>(out - span->out);
    span->out = out;
}
