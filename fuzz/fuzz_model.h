// Models of both directions taken from the format rules, independent of the
// codecs: the input as a stream of tokens (an escape, a character, illegal
// bytes, an incomplete end), and what a stream of calls with events between
// them must write for it, hex replacement and hex restoration included.
#ifndef ICVHZ_FUZZ_MODEL_H
#define ICVHZ_FUZZ_MODEL_H

#include "fuzz_stream.h"

namespace fuzz {

enum class tok { esc, chr, illegal, incomplete };

struct token {
    tok kind = tok::esc;
    uint32_t value = 0;   // UCS-4 value of a character
    size_t start = 0, end = 0;
    bool gb_before = false;  // HZ: the mode in front of the token
};

// A GB2312 code is assigned when the encoding table holds a character for
// it; a pair in range that it lacks is illegal input.
inline bool gb_assigned(uint8_t lead, uint8_t trail) {
    static const std::vector<uint8_t> assigned = [] {
        std::vector<uint8_t> a(94 * 94, 0);
        for (int i = 0; i < GB2312_ENCODE_ENTRIES; ++i) {
            const uint32_t gb = unicode_gb2312_tab[i].gb;
            a[((gb >> 8) - 0x21) * 94 + (gb & 0xFF) - 0x21] = 1;
        }
        return a;
    }();
    return assigned[(lead - 0x21u) * 94 + (trail - 0x21u)] != 0;
}

// The HZ format read token by token.  "~~" is "~" in both modes.  ASCII
// mode: "~{" enters GB2312 mode, "~}" and "~" + line feed change nothing;
// GB2312 mode: "~}" leaves it, "~{" changes nothing, "~" + line feed is a
// line feed, a pair lead 0x21-0x77 trail 0x21-0x7E an assigned code.
// Anything else is illegal.
struct hz_tokenizer {
    const uint8_t *p = nullptr;
    size_t n = 0;
    bool gb = false;

    token next(size_t pos) {
        token t;
        t.start = pos;
        t.gb_before = gb;
        auto make = [&](tok k, size_t len, uint32_t v = 0) {
            t.kind = k;
            t.end = k == tok::incomplete ? n : pos + len;
            t.value = v;
            return t;
        };
        const uint8_t b = p[pos];
        if (b == '~') {
            if (pos + 1 >= n) return make(tok::incomplete, 0);
            const uint8_t c = p[pos + 1];
            if (!gb) {
                if (c == '~') return make(tok::chr, 2, '~');
                if (c == '{') {
                    gb = true;
                    return make(tok::esc, 2);
                }
                if (c == '}' || c == '\n') return make(tok::esc, 2);
            } else {
                if (c == '}') {
                    gb = false;
                    return make(tok::esc, 2);
                }
                if (c == '{') return make(tok::esc, 2);
                if (c == '\n') return make(tok::chr, 2, '\n');
                if (c == '~') return make(tok::chr, 2, '~');
            }
            return make(tok::illegal, 2);
        }
        if (!gb) return b >= 0x80 ? make(tok::illegal, 1) : make(tok::chr, 1, b);
        if (b < 0x21 || b > 0x77) return make(tok::illegal, 1);
        if (pos + 1 >= n) return make(tok::incomplete, 0);
        const uint8_t c = p[pos + 1];
        if (c < 0x21 || c > 0x7E || !gb_assigned(b, c)) return make(tok::illegal, 2);
        return make(tok::chr, 2, ucs_of_gb(b, c));
    }
};

// UCS-4BE: four bytes a unit; a byte-order mark gives no character.
struct ucs4_tokenizer {
    const uint8_t *p = nullptr;
    size_t n = 0;
    bool gb = false;  // unused; keeps the two tokenizers alike

    token next(size_t pos) {
        token t;
        t.start = pos;
        if (n - pos < 4) {
            t.kind = tok::incomplete;
            t.end = n;
            return t;
        }
        t.end = pos + 4;
        t.value = get_be32(p + pos);
        t.kind = t.value == 0xFEFF ? tok::esc : model_ucs4_legal(t.value) ? tok::chr : tok::illegal;
        return t;
    }
};

// Token boundaries of a whole input, redone from a flush or reset (the
// reader is then back in ASCII mode).
template <class Tokenizer>
struct token_layout {
    Tokenizer tz;
    std::vector<uint8_t> boundary;
    std::vector<uint32_t> solid_before;  // tokens other than escapes ending at or before

    void init(const uint8_t *data, size_t len) {
        tz.p = data;
        tz.n = len;
        boundary.assign(len + 1, 0);
        solid_before.assign(len + 1, 0);
        redo_from(0);
    }
    void redo_from(size_t pos) {
        const size_t n = tz.n;
        std::fill(boundary.begin() + static_cast<long>(pos), boundary.end(), 0);
        boundary[pos] = 1;
        boundary[n] = 1;
        tz.gb = false;
        uint32_t solid = pos ? solid_before[pos] : 0;
        size_t at = pos;
        while (at < n) {
            const token t = tz.next(at);
            for (size_t i = at + 1; i <= t.end; ++i) solid_before[i] = solid;
            if (t.kind != tok::esc) solid_before[t.end] = ++solid;
            boundary[t.end] = 1;
            at = t.end;
        }
    }
    // Two stops are the same when only escapes lie between them.
    bool same_stop(size_t a, size_t b) const { return solid_before[a] == solid_before[b]; }
};

struct model_result {
    bytes out;
    std::vector<uint32_t> values;  // characters written, restored bytes aside
    std::vector<size_t> out_at_event;
    bool stopped = false;
    int err = 0;
    size_t stop_pos = 0;
};

inline bool is_hex_digit(uint32_t v) {
    return (v >= '0' && v <= '9') || (v >= 'A' && v <= 'F') || (v >= 'a' && v <= 'f');
}

inline uint8_t hex_value(uint32_t v) {
    return static_cast<uint8_t>(v <= '9' ? v - '0' : (v | 0x20) - 'a' + 10);
}

// The reverse direction's writing side: UCS-4BE, and the memory of the
// escapes read since the last character, which hex replacement spells: the
// last 8 of them, behind the shift sequence of the mode in front of those 8
// when earlier ones were dropped.
struct hz_to_ucs4 {
    hz_tokenizer tz;
    std::vector<token> escapes;

    void put(uint32_t v, model_result &m) {
        put_be32(m.out, v);
        m.values.push_back(v);
    }
    void put_byte(uint8_t b, model_result &m) { m.out.push_back(b); }
    void forget() { escapes.clear(); }
    void remember(const token &t) { escapes.push_back(t); }

    bytes spelling(const token &t) const {
        bytes sp;
        const size_t first = escapes.size() > 8 ? escapes.size() - 8 : 0;
        if (first) put_str(sp, escapes[first].gb_before ? "~{" : "~}");
        for (size_t i = first; i < escapes.size(); ++i)
            sp.insert(sp.end(), tz.p + escapes[i].start, tz.p + escapes[i].end);
        sp.insert(sp.end(), tz.p + t.start, tz.p + t.end);
        return sp;
    }
    // A character or illegal bytes under the flag word; false for a stop.
    bool process(const token &t, uint32_t flags, model_result &m) {
        if (t.kind == tok::esc) {
            remember(t);
            return true;
        }
        if (t.kind == tok::chr) {
            put(t.value, m);
        } else if (flags & CB_ILLEGAL_DISCARD) {
        } else if (flags & CB_ILLEGAL_REPLACE_CHAR) {
            put('?', m);
        } else if (flags & CB_ILLEGAL_REPLACE_HEX) {
            const bytes sp = spelling(t);
            std::vector<uint32_t> v;
            hex_values("IL--", sp.data(), sp.size(), v);
            for (uint32_t x : v) put(x, m);
        } else {
            return false;
        }
        forget();
        return true;
    }
    void flush(model_result &) { reset(); }
    void reset() {
        tz.gb = false;
        forget();
    }
};

// The forward direction's writing side: the HZ writer.
struct ucs4_to_hz {
    ucs4_tokenizer tz;
    hz_writer w;

    void put(uint32_t v, model_result &m) {
        w.put(v, m.out);
        m.values.push_back(v);
    }
    void put_byte(uint8_t b, model_result &m) { m.out.push_back(b); }
    void forget() {}
    void remember(const token &) {}
    bool process(const token &t, uint32_t flags, model_result &m) {
        if (t.kind == tok::esc) return true;
        char_outcome o = forward_char(tz.p + t.start, flags, false, true);
        if (o.stop) return false;
        for (uint32_t v : o.values) put(v, m);
        return true;
    }
    void flush(model_result &m) { w.flush(m.out); }
    void reset() { w.gb = false; }
};

// Can these characters, all of them, be the start of an "IL--XX" or
// "NI--XX" string under the flag word?
inline bool could_begin(const std::vector<uint32_t> &c, uint32_t flags) {
    const char *prefix = nullptr;
    if ((flags & CB_NON_ID_RESTORE_HEX) && c[0] == 'N') prefix = "NI--";
    if ((flags & CB_ILLEGAL_RESTORE_HEX) && c[0] == 'I') prefix = "IL--";
    if (!prefix) return false;
    for (size_t k = 0; k < c.size(); ++k)
        if (k < 4 ? c[k] != static_cast<uint8_t>(prefix[k]) : !is_hex_digit(c[k])) return false;
    return true;
}

// A stream of calls, one per stretch between events, and a flush at the end.
// Hex restoration: before each character, up to six characters ahead are
// matched against "IL--XX" / "NI--XX", escapes between them skipped; a
// whole string writes its byte, a stretch that ends inside one holds the
// characters for the next call, a mismatch writes the first held character
// and looks again from the next one, so that the result does not depend on
// where the calls end.  Restoration turned off writes what it holds first.
// A flush writes held characters; a reset keeps them for what follows.
template <class Dir>
model_result run_model(Dir &d, const bytes &in, uint32_t flags,
                       const std::vector<stream_event> &events) {
    model_result m;
    d.tz.p = in.data();
    d.tz.n = in.size();
    const size_t n = in.size();
    std::vector<uint32_t> held;
    std::vector<token> held_tail;  // escapes consumed after the last held character
    size_t pos = 0, ei = 0;
    auto write_held = [&] {
        for (uint32_t v : held) {
            d.put(v, m);
            d.forget();
        }
        for (const token &t : held_tail) d.remember(t);
        held.clear();
        held_tail.clear();
    };
    for (;;) {
        for (; ei < events.size() && events[ei].pos == pos; ++ei) {
            if (events[ei].kind == ev::flush) {
                write_held();
                d.flush(m);
            } else if (events[ei].kind == ev::reset) {
                // Held characters survive a reset; what the reader recorded
                // does not.
                held_tail.clear();
                d.reset();
            }
            flags = apply_event(flags, events[ei]);
            m.out_at_event.push_back(m.out.size());
        }
        // Restoration turned off: what it held goes out before anything else.
        if (!(flags & RESTORE_BITS) && !held.empty()) write_held();
        if (pos >= n) break;
        const size_t end = ei < events.size() ? events[ei].pos : n;
        if (flags & RESTORE_BITS) {
            const auto saved = d.tz;
            std::vector<uint32_t> cand = held;
            std::vector<token> tail = held_tail;
            size_t q = pos;
            enum { fail, hold, whole } r = fail;
            for (;;) {
                if (q >= end) {
                    r = cand.empty() ? fail : hold;
                    break;
                }
                const token t = d.tz.next(q);
                if (t.kind == tok::esc) {
                    tail.push_back(t);
                    q = t.end;
                    continue;
                }
                if (t.kind != tok::chr) break;
                const size_t k = cand.size();
                const uint32_t first = k ? cand[0] : t.value;
                const char *prefix = nullptr;
                if ((flags & CB_NON_ID_RESTORE_HEX) && first == 'N') prefix = "NI--";
                if ((flags & CB_ILLEGAL_RESTORE_HEX) && first == 'I') prefix = "IL--";
                if (!prefix || !(k < 4 ? t.value == static_cast<uint8_t>(prefix[k]) : is_hex_digit(t.value)))
                    break;
                cand.push_back(t.value);
                tail.clear();
                q = t.end;
                if (cand.size() == 6) {
                    r = whole;
                    break;
                }
            }
            if (r == whole) {
                d.put_byte(static_cast<uint8_t>(hex_value(cand[4]) << 4 | hex_value(cand[5])), m);
                d.forget();
                held.clear();
                held_tail.clear();
                pos = q;
                continue;
            }
            if (r == hold) {
                held = cand;
                held_tail = tail;
                pos = q;
                continue;
            }
            d.tz = saved;
            if (!held.empty()) {
                // The first held character goes out as text and a string is
                // looked for again from the next, as one call would have;
                // so do the next ones until what is left can begin a string.
                do {
                    d.put(held[0], m);
                    d.forget();
                    held.erase(held.begin());
                } while (!held.empty() && !could_begin(held, flags));
                if (held.empty()) {
                    for (const token &e : held_tail) d.remember(e);
                    held_tail.clear();
                }
                continue;
            }
        }
        const token t = d.tz.next(pos);
        if (t.kind == tok::incomplete || !d.process(t, flags, m)) {
            m.stopped = true;
            m.err = t.kind == tok::incomplete ? EINVAL : EILSEQ;
            m.stop_pos = t.start;
            break;
        }
        pos = t.end;
    }
    write_held();
    d.flush(m);
    return m;
}

// The bits that decide what the models say must stay put through the
// events for a model to apply.
inline bool bits_constant(uint32_t flags, const std::vector<stream_event> &events, uint32_t bits) {
    for (const stream_event &e : events)
        if (e.kind == ev::set_flags && ((static_cast<uint32_t>(e.arg) ^ flags) & bits)) return false;
    return true;
}

// Restoration may stay as it is or be turned off; what turning it on again,
// or only one of its prefixes off, does to held characters is not settled.
inline bool restoration_only_ends(uint32_t flags, const std::vector<stream_event> &events) {
    for (const stream_event &e : events) {
        if (e.kind != ev::set_flags) continue;
        const uint32_t now = static_cast<uint32_t>(e.arg) & RESTORE_BITS;
        if (now != (flags & RESTORE_BITS) && now != 0) return false;
        flags = static_cast<uint32_t>(e.arg);
    }
    return true;
}

}  // namespace fuzz

#endif
