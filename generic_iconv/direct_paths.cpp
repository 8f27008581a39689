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

inline bool plain_ascii(unsigned char c) { return c != 0 && c != TILDE; }

// A value the UCS-4 reader accepts as a character but HZ cannot encode.
inline bool unmappable(uint32_t v) {
    return v >= 0x80 && v != 0xFEFF && v != 0xFFFE && v != 0xFFFF && !(v >= 0xD800 && v <= 0xDFFF) &&
           v <= 0x7FFFFFFF;
}

enum non_id_choice { NON_ID_QUESTION, NON_ID_DROP, NON_ID_OTHER };

// What the flag word makes of a character without a GB2312 code; the run
// takes only the two replacements that need no policy of their own.
non_id_choice non_id_replacement(const generic_iconv_state *st) {
    if (st->flags & CB_NON_ID_DISCARD) return NON_ID_DROP;
    if (st->flags & CB_NON_ID_REPLACE_HEX) return NON_ID_OTHER;
    if ((st->flags & CB_NON_ID_TRANSLITERATE) && st->translit_fn) return NON_ID_OTHER;
    return NON_ID_QUESTION;
}

void ucs4be_to_hzgb2312(generic_iconv_state *st, icv_cursor &c) {
    if (c.in_left < 4) return;
    const non_id_choice replace = non_id_replacement(st);
    ust *hz = static_cast<ust *>(st->to_enc_udata);
    ucs_udata *src = static_cast<ucs_udata *>(st->from_enc_udata);
    const unsigned char *in = c.in;
    const unsigned char *const in_end = in + (c.in_left & ~size_t{3});
    unsigned char *out = c.out;
    // Room is counted, never turned into an end pointer: a caller may pass
    // more room than the address space holds.
    size_t room = c.out_left;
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
                if (!plain_ascii(c0) || !plain_ascii(c1) || !plain_ascii(c2) || !plain_ascii(c3))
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
                const uint32_t gb = w >= 0x80 ? gb2312_lookup(w) : 0;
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
        unsigned char *const at = out;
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
                room -= need;
                before = shift;
                shift = SHIFT_ASCII;
                in += 4;
                continue;
            }
            before = shift;
        } else {
            const uint32_t gb = gb2312_lookup(v);
            if (gb == 0) {
                // NUL, mark and illegal input go to the loop, and so does a
                // character GB2312 lacks unless it is simply dropped or "?".
                if (v == 0 || !unmappable(v) || replace == NON_ID_OTHER) break;
                if (replace == NON_ID_QUESTION) {
                    const size_t need = shift == SHIFT_GB2312 ? 3 : 1;
                    if (room < need) break;
                    if (shift == SHIFT_GB2312) {
                        out[0] = TILDE;
                        out[1] = '}';
                    }
                    out[need - 1] = '?';
                    out += need;
                    room -= need;
                }
                st->num_nonidentical += 4;
                before = shift;
                if (replace == NON_ID_QUESTION) shift = SHIFT_ASCII;
                in += 4;
                continue;
            }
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
        room -= static_cast<size_t>(out - at);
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

// The value of an assigned GB2312 pair, or 0: an unassigned code is illegal
// input and goes to the loop.
inline uint32_t gb_pair_ucs4(const unsigned char *p) {
    if (p[0] < 0x21 || p[0] > 0x77 || p[1] < 0x21 || p[1] > 0x7E) return 0;
    const uint32_t v = gb2312_unicode_tab[(p[0] - 0x21) * 94 + (p[1] - 0x21)].ucs4;
    return v == GB2312_UNASSIGNED ? 0 : v;
}

// A shift sequence is read as part of the character after it, so the run
// takes one only together with that character.
void hzgb2312_to_ucs4be(generic_iconv_state *st, icv_cursor &c) {
    ust *hz = static_cast<ust *>(st->from_enc_udata);
    ucs_udata *dst = static_cast<ucs_udata *>(st->to_enc_udata);
    hz_states cs = hz->curr_states;
    if ((cs._gstate != G0 && cs._gstate != G2) || cs._recover_gstate != cs._gstate) return;
    const unsigned char *in = c.in;
    const unsigned char *const in_end = in + c.in_left;
    unsigned char *out = c.out;
    // Characters that fit, counted rather than as an end pointer: a caller
    // may pass more room than the address space holds.
    size_t room = c.out_left / 4;
    hz_states before = cs;  // the state in front of the last character

    while (room > 0 && in < in_end) {
        // Tight loops for the bulk of a run; the state does not change in them.
        if (cs._gstate == G0) {
            const unsigned char *const start = in;
            while (in < in_end && room > 0 && in[0] != 0 && in[0] != TILDE && in[0] < 0x80) {
                store_be32(out, in[0]);
                out += 4;
                --room;
                ++in;
            }
            if (in != start) before = cs;
        } else {
            const unsigned char *const start = in;
            uint32_t v;
            while (in_end - in >= 2 && room > 0 && (v = gb_pair_ucs4(in)) != 0) {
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
        if (cs._gstate == G0) {
            const unsigned char b = in[0];
            if (b != 0 && b != TILDE && b < 0x80) {
                store_be32(out, b);
                in += 1;
            } else if (b == TILDE && avail >= 2 && in[1] == TILDE) {
                store_be32(out, TILDE);
                in += 2;
            } else if (b == TILDE && avail >= 4 && in[1] == '{' && gb_pair_ucs4(in + 2)) {
                store_be32(out, gb_pair_ucs4(in + 2));
                in += 4;
                cs = {G2, G2, SHIFT_GB2312};
            } else {
                break;
            }
        } else if (avail >= 2 && gb_pair_ucs4(in)) {
            store_be32(out, gb_pair_ucs4(in));
            in += 2;
        } else if (avail >= 3 && in[0] == TILDE && in[1] == '}' && in[2] != 0 && in[2] != TILDE &&
                   in[2] < 0x80) {
            store_be32(out, in[2]);
            in += 3;
            cs = {G0, G0, SHIFT_ASCII};
        } else {
            break;
        }
        out += 4;
        --room;
        before = here;
    }

    if (in == c.in) return;
    st->saved_len = 0;
    if (dst && !dst->endian_assigned) assign_endianness(dst);
    hz->curr_states = cs;
    hz->saved_states = before;
    // Nothing is recorded while a run may go: no escapes are kept.
    hz->escapes.len = hz->saved_escapes.len = 0;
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
