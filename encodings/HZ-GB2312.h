// HZ-GB2312: 7-bit ASCII with GB2312 runs between "~{" and "~}", "~~" for
// "~".  The one statement of the format: how shifts are written, which
// bytes and pairs are characters, how a reader takes what writers produce.
#ifndef ICVHZ_HZ_GB2312_H
#define ICVHZ_HZ_GB2312_H

#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoding_common.h"
#include "gb2312_index.h"
#include "icvhz/iconv_module.h"

namespace hz {

constexpr unsigned char TILDE = 0x7E;
constexpr unsigned char SHIFT_IN = '{';   // "~{" opens a GB2312 run
constexpr unsigned char SHIFT_OUT = '}';  // "~}" closes it
constexpr unsigned char LINE_FEED = '\n';
constexpr uint32_t GB_INC = 0x8080;       // a GB2312 inc: the 7-bit pair with both high bits

// Bytes of a GB2312 pair inside a run, in 7-bit form.
inline bool lead_byte(unsigned char b) { return b >= 0x21 && b <= 0x77; }
inline bool trail_byte(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// The value of a GB2312 pair, or 0 when the bytes are no pair or GB2312
// leaves the code unassigned.
inline uint32_t pair_ucs4(unsigned char lead, unsigned char trail) {
    if ((lead | trail) & 0x80) return 0;
    return gb2312_pair_values[lead << 7 | trail];
}

// A byte written as itself outside a run: ASCII other than NUL and "~".
inline bool plain_ascii(uint32_t v) { return v - 1 < 0x7F && v != TILDE; }

// The 7-bit GB2312 code of a value, or 0 when GB2312 lacks it (ASCII too).
inline uint32_t gb2312_code(uint32_t ucs4) { return gb2312_lookup(ucs4); }

enum class mode : unsigned char { ascii, gb2312 };

// The escapes read since the last character, kept for a hex string: the
// last eight, behind the shift sequence of the mode in front of them once
// earlier ones were dropped.
struct kept_escapes {
    static constexpr size_t KEPT = 8;
    unsigned char b[2 * KEPT + 2];
    unsigned char len;
};

}  // namespace hz

struct hz_codec {
    struct state {
        hz::mode reading;  // the mode the reader is in between characters
        hz::mode writing;  // the mode the writer's output is in
        hz::kept_escapes escapes;
    };
    static constexpr bool STATEFUL = true;
    static constexpr bool NEEDS_RESET = true;
    // What the descriptor's inc_to_ucs4 returns for an inc without a UCS-4 form.
    static constexpr int NO_FORM_RESULT = 0;

    static void init(state &s) {
        s.reading = hz::mode::ascii;
        s.writing = hz::mode::ascii;
        s.escapes.len = 0;
    }
    // A roll-back copies the escapes only when there are any.
    static void copy(state &to, const state &from) {
        to.reading = from.reading;
        to.writing = from.writing;
        to.escapes.len = from.escapes.len;
        if (from.escapes.len) std::memcpy(to.escapes.b, from.escapes.b, from.escapes.len);
    }

    // ---- reading ------------------------------------------------------

    // A read takes at most this many escapes in front of a character, so
    // its length stays small and a hex string can always spell it.
    static constexpr int ESCAPES_PER_READ = 8;

    static void keep_escape(hz::kept_escapes &e, unsigned char second) {
        using hz::TILDE;
        if (e.len >= 2 * hz::kept_escapes::KEPT) {
            // Drop the oldest escape (behind the summing shift, if any); the
            // shift sequence of the mode it left stands for it.
            const size_t first = e.len >= 2 * hz::kept_escapes::KEPT + 2 ? 2 : 0;
            const unsigned char m = e.b[first + 1] == hz::SHIFT_IN ? hz::SHIFT_IN : hz::SHIFT_OUT;
            std::memmove(e.b + 2, e.b + first + 2, e.len - first - 2);
            e.len = static_cast<unsigned char>(e.len - first);
            e.b[0] = TILDE;
            e.b[1] = m;
        }
        e.b[e.len++] = TILDE;
        e.b[e.len++] = second;
    }

    // Outside a run "~}" and a line continuation change nothing, and so does
    // "~{" inside one; "~~" is a "~" in both modes, since "~" is never a lead
    // byte.  Writers produce all of these.  Escapes in front of an offence
    // or of a character cut short are consumed on their own, so that where
    // a reading stops does not depend on how the input was split; they stay
    // kept for the hex string of what follows them.
    static int read(generic_iconv_state *st, state &s, const unsigned char *in, size_t n, uint32_t &inc) {
        using hz::TILDE;
        hz::mode m = s.reading;
        size_t pos = 0;
        int escapes = 0;
        size_t raw = 0;  // where the character or the offence begins
        size_t len = 0;  // its bytes
        enum { character, offence, cut, only_escapes } what = only_escapes;
        while (pos < n) {
            const unsigned char b = in[pos];
            if (b == TILDE) {
                if (pos + 1 == n) {
                    what = cut;
                    break;
                }
                const unsigned char c = in[pos + 1];
                if (c == TILDE || (c == hz::LINE_FEED && m == hz::mode::gb2312)) {
                    // "~~" a tilde; "~\n" inside a run a line feed, and the run goes on.
                    inc = c;
                    what = character;
                } else if (c == hz::SHIFT_IN || c == hz::SHIFT_OUT || c == hz::LINE_FEED) {
                    if (c == hz::SHIFT_IN) m = hz::mode::gb2312;
                    if (c == hz::SHIFT_OUT) m = hz::mode::ascii;
                    // Kept whatever the flags: they may turn on before the
                    // character these escapes belong to.
                    keep_escape(s.escapes, c);
                    pos += 2;
                    if (++escapes == ESCAPES_PER_READ) break;
                    continue;
                } else {
                    what = offence;
                }
                raw = pos;
                len = 2;
                break;
            }
            raw = pos;
            if (m == hz::mode::ascii) {
                len = 1;
                if (b >= 0x80) {
                    what = offence;
                } else {
                    inc = b;
                    what = character;
                }
            } else if (!hz::lead_byte(b)) {
                len = 1;
                what = offence;
            } else if (pos + 1 == n) {
                what = cut;
            } else {
                const unsigned char t = in[pos + 1];
                len = 2;
                // A code GB2312 leaves unassigned is illegal input, not a character.
                if (hz::trail_byte(t) && hz::pair_ucs4(b, t) != 0) {
                    inc = (uint32_t{b} << 8 | t) | hz::GB_INC;
                    what = character;
                } else {
                    what = offence;
                }
            }
            break;
        }
        if (escapes > 0 && (what == offence || what == cut)) {
            what = only_escapes;
            len = 0;
        } else if (what == cut) {
            st->_errno = EINVAL;
            return 0;
        }
        s.reading = m;
        const size_t consumed = what == only_escapes ? pos : raw + len;
        if (what == only_escapes) inc = ICV_NO_CHAR;
        if (what == offence) st->_errno = EILSEQ;
        if (st->flags & (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX)) {
            const hz::kept_escapes &e = s.escapes;
            std::memcpy(st->saved_bytes, e.b, e.len);
            std::memcpy(st->saved_bytes + e.len, in + raw, len);
            st->saved_len = e.len + len;
        }
        // The escapes go with the character or the offence they stood in
        // front of; a roll-back brings them back with the snapshot.
        if (what != only_escapes) s.escapes.len = 0;
        return static_cast<int>(consumed);
    }

    static bool to_ucs4(uint32_t inc, uint32_t &ucs4) {
        if (inc < 0x80) {
            ucs4 = inc;
            return true;
        }
        if ((inc & ~uint32_t{0x7F7F}) != hz::GB_INC) return false;
        const uint32_t v = hz::pair_ucs4(static_cast<unsigned char>((inc >> 8) & 0x7F),
                                         static_cast<unsigned char>(inc & 0x7F));
        if (v == 0) return false;
        ucs4 = v;
        return true;
    }

    // ---- writing ------------------------------------------------------

    static bool from_ucs4(uint32_t ucs4, uint32_t &inc) {
        if (ucs4 < 0x80) {
            inc = ucs4;
            return true;
        }
        const uint32_t gb = hz::gb2312_code(ucs4);
        if (gb == 0) return false;
        inc = gb | hz::GB_INC;
        return true;
    }

    // The most bytes one inc becomes: a shift and two bytes.
    static constexpr size_t MAX_WRITE = 4;

    static int write(generic_iconv_state *st, state &s, uint32_t inc, unsigned char *out, size_t room) {
        return write_into(st, s, inc, out, room);
    }
    // The writer; without a state to tell, a lack of room is only a 0.
    static int write_into(generic_iconv_state *st, state &s, uint32_t inc, unsigned char *out, size_t room) {
        using hz::TILDE;
        // Most characters continue the mode they find: ASCII in ASCII, a
        // pair inside a run.
        if (inc < 0x80 && inc != TILDE && s.writing == hz::mode::ascii) {
            if (room < 1) return no_room(st);
            out[0] = static_cast<unsigned char>(inc);
            return 1;
        }
        if (inc >= 0x80 && s.writing == hz::mode::gb2312) {
            if (room < 2) return no_room(st);
            out[0] = static_cast<unsigned char>((inc >> 8) & 0x7F);
            out[1] = static_cast<unsigned char>(inc & 0x7F);
            return 2;
        }
        unsigned char buf[MAX_WRITE];
        size_t len = 0;
        hz::mode m = s.writing;
        if (inc < 0x80) {
            if (m == hz::mode::gb2312) {
                buf[len++] = TILDE;
                buf[len++] = hz::SHIFT_OUT;
                m = hz::mode::ascii;
            }
            if (inc == TILDE) buf[len++] = TILDE;
            buf[len++] = static_cast<unsigned char>(inc);
        } else {
            buf[len++] = TILDE;
            buf[len++] = hz::SHIFT_IN;
            m = hz::mode::gb2312;
            buf[len++] = static_cast<unsigned char>((inc >> 8) & 0x7F);
            buf[len++] = static_cast<unsigned char>(inc & 0x7F);
        }
        if (len > room) return no_room(st);
        s.writing = m;
        // Fixed sizes, so that no call to a general copy is made.
        if (len == 4) {
            std::memcpy(out, buf, 4);
        } else {
            std::memcpy(out, buf, 2);
            if (len == 3) out[2] = buf[2];
        }
        return static_cast<int>(len);
    }
    static int no_room(generic_iconv_state *st) {
        if (st) st->_errno = E2BIG;
        return 0;
    }

    // The loop's stretch (see UCS-4.h): plain ASCII outside a run, assigned
    // pairs inside one, "~~", and a shift only together with the character
    // after it, as the general read takes them.
    static size_t read_simple(state &s, const unsigned char *in, size_t n, uint32_t &ucs4) {
        using hz::TILDE;
        const unsigned char b = in[0];
        if (s.reading == hz::mode::ascii) {
            if (hz::plain_ascii(b)) {
                ucs4 = b;
                return 1;
            }
            if (b != TILDE || n < 2) return 0;
            if (in[1] == TILDE) {
                ucs4 = TILDE;
                return 2;
            }
            uint32_t v;
            if (in[1] != hz::SHIFT_IN || n < 4 || (v = hz::pair_ucs4(in[2], in[3])) == 0) return 0;
            s.reading = hz::mode::gb2312;
            ucs4 = v;
            return 4;
        }
        if (n < 2) return 0;
        if (const uint32_t v = hz::pair_ucs4(b, in[1])) {
            ucs4 = v;
            return 2;
        }
        if (b != TILDE) return 0;
        if (in[1] == TILDE) {
            ucs4 = TILDE;
            return 2;
        }
        if (in[1] != hz::SHIFT_OUT || n < 3 || !hz::plain_ascii(in[2])) return 0;
        s.reading = hz::mode::ascii;
        ucs4 = in[2];
        return 3;
    }
    // ASCII but NUL and every value GB2312 has, with the shifts between.
    static size_t write_simple(state &s, uint32_t ucs4, unsigned char *out, size_t room) {
        uint32_t inc;
        if (ucs4 < 0x80) {
            if (ucs4 == 0) return 0;
            if (s.writing == hz::mode::ascii && ucs4 != hz::TILDE && room >= 1) {
                out[0] = static_cast<unsigned char>(ucs4);
                return 1;
            }
            inc = ucs4;
        } else {
            const uint32_t gb = hz::gb2312_code(ucs4);
            if (gb == 0) return 0;
            if (s.writing == hz::mode::gb2312 && room >= 2) {
                out[0] = static_cast<unsigned char>(gb >> 8);
                out[1] = static_cast<unsigned char>(gb);
                return 2;
            }
            inc = gb | hz::GB_INC;
        }
        generic_iconv_state *none = nullptr;
        const int n = write_into(none, s, inc, out, room);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The stretch's writer while the room is large (at least FAST_ROOM):
    // write_simple's answers, and for a value GB2312 lacks the answer L
    // (stop, nothing, or the inc `replacement`), with `lacked` set.  Text
    // that needs a policy changes kind every few characters, so the shifts
    // and the answer are picked by arithmetic, not branches, and four
    // bytes are stored whatever it writes.  It keeps only whether the
    // output is in a run (fast_begin, fast_end), so that this stays in a
    // register.  -1: stop before the value.
    enum class lack_answer { stop, drop, replace };
    static constexpr size_t FAST_ROOM = MAX_WRITE;
    using fast_state = uint32_t;  // 1 inside a run
    static fast_state fast_begin(const state &s) { return s.writing == hz::mode::gb2312; }
    static void fast_end(state &s, fast_state in_run) { s.writing = in_run ? hz::mode::gb2312 : hz::mode::ascii; }
    // a if c (0 or 1), else b, by arithmetic: compilers keep a branch for a
    // condition they find, and these go either way in such text.
    static uint32_t pick(uint32_t c, uint32_t a, uint32_t b) { return b ^ ((a ^ b) & (0 - c)); }
    template <lack_answer L>
    static int write_fast(fast_state &in_run, uint32_t ucs4, unsigned char *out, uint32_t replacement,
                          uint32_t &lacked) {
        // The table has one entry past the BMP, which holds 0.
        const uint32_t gb = gb2312_codes[ucs4 < 0x10000 ? ucs4 : 0x10000];
        uint32_t inc = pick(ucs4 < 0x80, ucs4, gb | hz::GB_INC);
        lacked = inc == hz::GB_INC;
        if (ucs4 == 0) return -1;
        if constexpr (L == lack_answer::stop) {
            if (lacked) return -1;
        }
        // For a lacking value the replacement, which is the target's own inc.
        if constexpr (L == lack_answer::replace) inc = pick(lacked, replacement, inc);
        if constexpr (L == lack_answer::drop) {
            const fast_state before = in_run;
            const uint32_t len = write_inc_fast(in_run, inc, out);
            in_run = pick(lacked, before, in_run);
            return static_cast<int>(pick(lacked, 0, len));
        }
        return static_cast<int>(write_inc_fast(in_run, inc, out));
    }
    // One inc, ASCII or a GB2312 pair, as write_fast writes it.  A "~"
    // (rare in text) takes the general writer.
    static uint32_t write_inc_fast(fast_state &in_run, uint32_t inc, unsigned char *out) {
        if (inc == hz::TILDE) [[unlikely]] {
            state s{hz::mode::ascii, in_run ? hz::mode::gb2312 : hz::mode::ascii, {{}, 0}};
            const int n = write_into(nullptr, s, inc, out, MAX_WRITE);
            in_run = 0;
            return static_cast<uint32_t>(n);
        }
        const uint32_t run = inc >> 15;  // a pair's inc has its high bits
        const uint16_t pair = __builtin_bswap16(static_cast<uint16_t>(inc)) & 0x7F7F;
        const uint16_t unit = static_cast<uint16_t>(pick(run, pair, inc));
        const uint32_t shifts = run ^ in_run;
        // "~}", or "~{" two below it; the unit goes over it when the mode
        // stays.  In byte order on the little-endian hosts the build accepts.
        static_assert(hz::SHIFT_OUT - hz::SHIFT_IN == 2);
        const uint16_t shift = static_cast<uint16_t>((uint32_t{hz::SHIFT_OUT} << 8 | hz::TILDE) - (run << 9));
        std::memcpy(out, &shift, 2);
        std::memcpy(out + 2 * shifts, &unit, 2);
        in_run = run;
        return 1 + run + 2 * shifts;
    }
    // Escapes go with the character after them.
    static void took(state &s) { s.escapes.len = 0; }
    static void wrote(state &) {}

    static int reset(generic_iconv_state *st, state &s, unsigned char *out, size_t room) {
        if (s.writing == hz::mode::ascii) return 0;
        if (room < 2) {
            st->_errno = E2BIG;
            return 0;
        }
        out[0] = hz::TILDE;
        out[1] = hz::SHIFT_OUT;
        s.writing = hz::mode::ascii;
        return 2;
    }
};

static_assert(sizeof(hz::kept_escapes::b) + 2 <= ICV_SAVED_BYTES_MAX);

#endif
