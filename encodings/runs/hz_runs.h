// HZ-GB2312 as one side of a pair run, written once for either other side:
// writing HZ from a source of code points and reading HZ into a sink of
// them.  The other side is a small class of static functions:
//
//   source (UCS-4BE, UTF-8)
//     ASCII_BYTES                  input bytes of an ASCII character
//     plain(k, in, n, out)         up to n plain ASCII characters to bytes
//     gb_stretch(in, end, out, room)
//                                  characters GB2312 has, two bytes each,
//                                  while they last; returns how many
//     next(in, avail, v)           one whole valid character: its length,
//                                  0 for anything else
//     finish(st)                   what reading a character does to the
//                                  source's state
//     mixed_writer(k)              the vector kernel that writes HZ from
//                                  this source, ASCII and GB2312 mixed,
//                                  or null
//   sink (UCS-4BE, UTF-8)
//     ASCII_BYTES                  output bytes of an ASCII character
//     plain(k, in, n, out)         up to n plain bytes to characters
//     gb_stretch(in, end, out, room)
//                                  GB2312 pairs while they last
//     put(v, out, room)            one character if it fits
//     finish(st)                   what writing does to the sink's state
//     mixed_reader(k)              the vector kernel that reads HZ into
//                                  this sink, or null
#ifndef ICVHZ_HZ_RUNS_H
#define ICVHZ_HZ_RUNS_H

#include <algorithm>
#include <cstddef>

#include "ascii_kernels.h"
#include "hz_format.h"
#include "hzgb2312_udata.h"
#include "icvhz/iconv_module.h"
#include "run_span.h"

namespace hz_run {

using hz::TILDE;

inline bool ascii_char(unsigned char b) { return b != 0 && hz::plain_ascii(b); }

template <class Src>
void write_hz(const ascii::kernels &k, generic_iconv_state *st, icv_span *span) {
    ust *hz = static_cast<ust *>(st->to_enc_udata);
    const unsigned char *in = span->in;
    const unsigned char *const in_end = in + span->in_left;
    unsigned char *out = span->out;
    // Room is counted, never turned into an end pointer: a caller may pass
    // more room than the address space holds.
    size_t room = span->out_left;
    unsigned char shift = hz->curr_states._shift_state;
    unsigned char before = shift;  // shift state in front of the last character
    const ascii::hz_writer mixed = Src::mixed_writer(k);

    // The first characters one by one: where the loop has a character to
    // handle every few characters, as in text full of characters GB2312
    // lacks, a kernel would cost more than it takes.
    size_t one_by_one = 8;
    while (in < in_end && room > 0) {
        // The bulk of a run, in which the shift state does not change.
        if (one_by_one) {
            --one_by_one;
        } else if (shift == SHIFT_ASCII) {
            const size_t chars = static_cast<size_t>(in_end - in) / Src::ASCII_BYTES;
            const size_t n = Src::plain(k, in, std::min(chars, room), out);
            in += n * Src::ASCII_BYTES;
            out += n;
            room -= n;
            if (n) before = SHIFT_ASCII;
        } else if (!mixed && Src::gb_stretch(in, in_end, out, room)) {
            before = SHIFT_GB2312;
        }
        if (in == in_end || room == 0) break;
        if (mixed && !one_by_one) {
            const ascii::hz_step w =
                mixed(in, static_cast<size_t>(in_end - in) / Src::ASCII_BYTES, out, room, shift == SHIFT_GB2312);
            if (w.chars) {
                in += w.chars * Src::ASCII_BYTES;
                out += w.bytes;
                room -= w.bytes;
                shift = w.gb ? SHIFT_GB2312 : SHIFT_ASCII;
                before = w.before_gb ? SHIFT_GB2312 : SHIFT_ASCII;
                continue;
            }
        }
        uint32_t v;
        const size_t len = Src::next(in, static_cast<size_t>(in_end - in), v);
        if (len == 0) break;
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
            if (gb == 0) break;  // NUL, a mark, a character GB2312 lacks: the loop's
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
        in += len;
    }

    if (in == span->in) return;
    st->saved_len = 0;
    Src::finish(st);
    hz->curr_states._shift_state = shift;
    hz->saved_states = hz->curr_states;
    hz->saved_states._shift_state = before;
    advance_span(span, in, out);
}

// ASCII and assigned GB2312 pairs, and a shift only together with the
// character after it, as the reader takes it.  Any other escape, illegal
// input and a NUL are left to the loop.
template <class Sink>
void read_hz(const ascii::kernels &k, generic_iconv_state *st, icv_span *span) {
    ust *hz = static_cast<ust *>(st->from_enc_udata);
    hz_states cs = hz->curr_states;
    if ((cs._gstate != G0 && cs._gstate != G2) || cs._recover_gstate != cs._gstate) return;
    const unsigned char *in = span->in;
    const unsigned char *const in_end = in + span->in_left;
    unsigned char *out = span->out;
    size_t room = span->out_left;  // counted, as in write_hz
    hz_states before = cs;         // the state in front of the last character
    const ascii::hz_reader mixed = Sink::mixed_reader(k);
    constexpr hz_states ASCII_STATES{G0, G0, SHIFT_ASCII}, GB2312_STATES{G2, G2, SHIFT_GB2312};

    while (room > 0 && in < in_end) {
        // The bulk of a run; the state does not change in it.
        if (cs._gstate == G0) {
            const size_t n = Sink::plain(k, in, std::min(static_cast<size_t>(in_end - in), room / Sink::ASCII_BYTES), out);
            in += n;
            out += n * Sink::ASCII_BYTES;
            room -= n * Sink::ASCII_BYTES;
            if (n) before = cs;
        } else if (Sink::gb_stretch(in, in_end, out, room)) {
            before = cs;
        }
        if (room == 0 || in == in_end) break;
        if (mixed) {
            const ascii::hz_step r = mixed(in, static_cast<size_t>(in_end - in), out, room, cs._gstate == G2);
            if (r.chars) {
                in += r.bytes;
                out += r.chars * Sink::ASCII_BYTES;
                room -= r.chars * Sink::ASCII_BYTES;
                cs = r.gb ? GB2312_STATES : ASCII_STATES;
                before = r.before_gb ? GB2312_STATES : ASCII_STATES;
                continue;
            }
        }
        const size_t avail = static_cast<size_t>(in_end - in);
        hz_states next = cs;
        size_t len;
        uint32_t v;
        if (in[0] != TILDE || avail < 2) {
            break;
        } else if (cs._gstate == G0) {
            if (in[1] == TILDE) {
                v = TILDE;
                len = 2;
            } else if (in[1] == hz::SHIFT_IN && avail >= 4 && (v = hz::pair_ucs4(in[2], in[3])) != 0) {
                len = 4;
                next = GB2312_STATES;
            } else {
                break;
            }
        } else if (avail >= 3 && in[1] == hz::SHIFT_OUT && ascii_char(in[2])) {
            v = in[2];
            len = 3;
            next = ASCII_STATES;
        } else {
            break;
        }
        if (!Sink::put(v, out, room)) break;
        in += len;
        before = cs;
        cs = next;
    }

    if (in == span->in) return;
    st->saved_len = 0;
    Sink::finish(st);
    hz->curr_states = cs;
    hz->saved_states = before;
    // Escapes go with the character after them.
    hz->escapes.len = hz->saved_escapes.len = 0;
    advance_span(span, in, out);
}

}  // namespace hz_run

#endif
