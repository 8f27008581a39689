// What the harnesses share: guarded conversion calls, an independent GB2312
// lookup, models of both directions taken from the format rules, and the
// reading of a harness's input.
#ifndef ICVHZ_FUZZ_SUPPORT_H
#define ICVHZ_FUZZ_SUPPORT_H

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "gb2312_tables.h"
#include "guarded_call.h"
#include "icv_binding.h"
#include "icvhz/iconv_module.h"
#include "translit_rules.h"

#define FUZZ_CHECK(cond, ...)                                                               \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "\ninvariant broken: %s (%s:%d)\n  ", #cond, __FILE__,     \
                         __LINE__);                                                         \
            std::fprintf(stderr, __VA_ARGS__);                                              \
            std::fputc('\n', stderr);                                                       \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz {

using bytes = std::vector<uint8_t>;
constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr uint32_t RESTORE_BITS = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;
constexpr uint32_t REPLACE_HEX_BITS = CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX;
// Bits without a meaning: changing them must change nothing.
constexpr uint32_t MEANINGLESS_BITS = ~(0x0003u | 0x7F00u | ICV_NON_ID_STOP | ICV_NON_ID_TRANSLIT_FIRST);

// Bytes a harness reads its decisions from; zeros once used up.
struct tape {
    const uint8_t *p = nullptr;
    size_t n = 0;
    size_t i = 0;
    uint8_t next() { return i < n ? p[i++] : 0; }
    bool done() const { return i >= n; }
};

inline uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void put_be32(bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void put_str(bytes &b, const char *s) {
    while (*s) b.push_back(static_cast<uint8_t>(*s++));
}

inline size_t first_difference(const bytes &a, const bytes &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// Both sides around their first difference, for a broken comparison.
inline size_t show_difference(const bytes &a, const bytes &b) {
    const size_t d = first_difference(a, b);
    const size_t from = d > 16 ? d - 16 : 0;
    for (const bytes *x : {&a, &b}) {
        std::fprintf(stderr, "  from %zu:", from);
        for (size_t i = from; i < x->size() && i < d + 32; ++i) std::fprintf(stderr, " %02x", (*x)[i]);
        std::fputc('\n', stderr);
    }
    return d;
}

// ---- tiers ---------------------------------------------------------------

inline bool tracing();

// The kernels' tier of every handle an input opens with kernels: each tier
// this processor runs in turn, chosen from the input's bytes, so that a
// replayed input runs at the tier it ran at while fuzzing.
inline ascii::width &input_tier() {
    static ascii::width w = ascii::widest_width();
    return w;
}

inline void choose_tier(const uint8_t *data, size_t size) {
    ascii::width running[std::size(ascii::WIDTHS)];
    size_t n = 0;
    for (ascii::width w : ascii::WIDTHS)
        if (ascii::processor_runs(w)) running[n++] = w;
    uint32_t h = 0;
    for (size_t i = 0; i < size; ++i) h = h * 31 + data[i];
    input_tier() = running[h % n];
    if (tracing()) std::fprintf(stderr, "kernels of tier %s\n", ascii::width_name(input_tier()));
}

// The chosen tier's kernels on a handle that has kernels.
inline void use_input_tier(generic_iconv_state *cd) {
    if (cd->kernels == nullptr) return;
    const bool hz = cd->from_enc == &hzgb2312_desc || cd->to_enc == &hzgb2312_desc;
    cd->kernels = hz ? pair_kernels_at<true>(input_tier()) : pair_kernels_at<false>(input_tier());
}

// A handle for a pair, with the pair's loop and the chosen tier's kernels.
inline generic_iconv_state *open_pair_with_run(const enc_desc *from, const enc_desc *to) {
    generic_iconv_state *cd = from == &ucs4be_desc ? icv_open_codecs<ucs4_codec, hz_codec>(from, to)
                                                   : icv_open_codecs<hz_codec, ucs4_codec>(from, to);
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE, "open failed");
    use_input_tier(cd);
    return cd;
}

// ---- guarded calls ------------------------------------------------------

// ICV_FUZZ_TRACE=1 prints every call, for reading a crash input.
inline bool tracing() {
    static const bool on = std::getenv("ICV_FUZZ_TRACE") != nullptr;
    return on;
}

inline void trace_bytes(const char *what, const uint8_t *p, size_t n, size_t limit = 400) {
    std::fprintf(stderr, "%s[%zu]", what, n);
    for (size_t i = 0; i < n && i < limit; ++i) std::fprintf(stderr, " %02x", p[i]);
    std::fputc('\n', stderr);
}

struct call_result {
    size_t ret = 0;
    int err = 0;
    size_t consumed = 0;
    bytes out;
    size_t nonid_field = 0;  // the state's count after the call
};

// The output window sits between poisoned guard areas; the input is an exact
// heap copy, so reading past it or writing to it is caught.
inline call_result guarded_convert(generic_iconv_state *cd, const uint8_t *in, size_t inlen,
                                   size_t room) {
    icvtest::guarded_args s;
    s.in = in;
    s.in_len = inlen;
    s.room = room;
    s.errno_before = 0x7777;
    const icvtest::guarded_outcome g = icvtest::guarded_iconv(&_icv_iconv, cd, s);
    FUZZ_CHECK(!g.fault, "%s (room %zu)", g.fault, room);
    call_result r;
    r.ret = g.ret;
    r.err = g.err;
    if (r.ret != FAILED) FUZZ_CHECK(r.err == 0, "a successful call left errno %d", r.err);
    else
        FUZZ_CHECK(r.err == EILSEQ || r.err == EINVAL || r.err == E2BIG,
                   "unexpected errno %d", r.err);
    r.consumed = g.consumed;
    r.out = g.out;
    r.nonid_field = cd->num_nonidentical;
    if (tracing()) {
        std::fprintf(stderr, "convert flags %08x room %zu -> ret %zd errno %d consumed %zu\n",
                     cd->flags, room, static_cast<ssize_t>(r.ret), r.ret == FAILED ? r.err : 0,
                     r.consumed);
        trace_bytes("  in ", in, inlen);
        trace_bytes("  out", r.out.data(), r.out.size());
    }
    return r;
}

enum class end_kind { flush, reset_null_outbuf, reset_null_target };

// A call without input; the variants of "no input" and "no output" rotate.
inline call_result guarded_flush(generic_iconv_state *cd, size_t room, end_kind kind,
                                 bool null_inbuf) {
    icvtest::guarded_args s;
    s.input = null_inbuf ? icvtest::in_form::null_inbuf : icvtest::in_form::null_target;
    s.in_count = 12345;
    s.room = room;
    s.output = kind == end_kind::flush ? icvtest::out_form::window
               : kind == end_kind::reset_null_outbuf ? icvtest::out_form::null_outbuf
                                                     : icvtest::out_form::null_target;
    s.errno_before = 0x7777;
    const icvtest::guarded_outcome g = icvtest::guarded_iconv(&_icv_iconv, cd, s);
    FUZZ_CHECK(!g.fault, "flush: %s (room %zu)", g.fault, room);
    call_result r;
    r.ret = g.ret;
    r.err = g.err;
    FUZZ_CHECK(g.in_left == 12345, "a flush touched the input count");
    if (kind != end_kind::flush) {
        FUZZ_CHECK(r.ret == 0 && g.out_left == room && g.target_kept, "a reset wrote or failed");
        FUZZ_CHECK(r.err == 0x7777, "a reset changed errno");
    } else if (r.ret == 0) {
        FUZZ_CHECK(r.err == 0x7777, "a successful flush changed errno to %d", r.err);
    } else {
        FUZZ_CHECK(r.ret == FAILED && r.err == E2BIG, "a flush failed other than with E2BIG");
    }
    r.out = g.out;
    if (tracing()) {
        std::fprintf(stderr, "end-of-stream kind %d room %zu -> ret %zd\n", static_cast<int>(kind),
                     room, static_cast<ssize_t>(r.ret));
        trace_bytes("  out", r.out.data(), r.out.size());
    }
    return r;
}

// ---- GB2312, looked up independently of the codec's own index -----------

inline uint32_t gb_of(uint32_t ucs4) {
    if (ucs4 < 0x80) return 0;
    // Older values of two codes, written one way as those codes.
    if (ucs4 == 0x30FB) return 0x2124;
    if (ucs4 == 0x2015) return 0x212A;
    int lo = 0, hi = GB2312_ENCODE_ENTRIES - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (unicode_gb2312_tab[mid].ucs4 == ucs4) return unicode_gb2312_tab[mid].gb;
        if (unicode_gb2312_tab[mid].ucs4 < ucs4) lo = mid + 1;
        else hi = mid - 1;
    }
    return 0;
}

inline bool hz_encodable(uint32_t v) { return v < 0x80 || gb_of(v) != 0; }

// What reading an encodable value's code gives back.
inline uint32_t hz_read_back(uint32_t v) { return v == 0x30FB ? 0x00B7 : v == 0x2015 ? 0x2014 : v; }

inline uint32_t ucs_of_gb(uint8_t lead, uint8_t trail) {
    return gb2312_unicode_tab[(lead - 0x21) * 94 + (trail - 0x21)].ucs4;
}

// The HZ byte format as the writer produces it.
struct hz_writer {
    bool gb = false;
    void put(uint32_t v, bytes &out) {
        if (v < 0x80) {
            if (gb) out.insert(out.end(), {'~', '}'});
            gb = false;
            if (v == '~') out.push_back('~');
            out.push_back(static_cast<uint8_t>(v));
            return;
        }
        const uint32_t code = gb_of(v);
        FUZZ_CHECK(code != 0, "model: U+%04X is not encodable", v);
        if (!gb) out.insert(out.end(), {'~', '{'});
        gb = true;
        out.push_back(static_cast<uint8_t>(code >> 8));
        out.push_back(static_cast<uint8_t>(code & 0xFF));
    }
    void flush(bytes &out) {
        if (gb) out.insert(out.end(), {'~', '}'});
        gb = false;
    }
};

// UCS-4BE as UTF-8, values beyond U+10FFFF and surrogates included, so that
// the reader meets them; a tail of fewer than four bytes stays as it is.
inline bytes as_utf8(const bytes &ucs4) {
    bytes u;
    for (size_t i = 0; i + 4 <= ucs4.size(); i += 4) {
        uint32_t c = get_be32(&ucs4[i]);
        if (c < 0x80) {
            u.push_back(static_cast<uint8_t>(c));
        } else if (c < 0x800) {
            u.insert(u.end(), {static_cast<uint8_t>(0xC0 | c >> 6), static_cast<uint8_t>(0x80 | (c & 63))});
        } else if (c < 0x10000) {
            u.insert(u.end(), {static_cast<uint8_t>(0xE0 | c >> 12), static_cast<uint8_t>(0x80 | (c >> 6 & 63)),
                               static_cast<uint8_t>(0x80 | (c & 63))});
        } else {
            c &= 0x1FFFFF;
            u.insert(u.end(), {static_cast<uint8_t>(0xF0 | c >> 18), static_cast<uint8_t>(0x80 | (c >> 12 & 63)),
                               static_cast<uint8_t>(0x80 | (c >> 6 & 63)), static_cast<uint8_t>(0x80 | (c & 63))});
        }
    }
    u.insert(u.end(), ucs4.end() - static_cast<long>(ucs4.size() % 4), ucs4.end());
    return u;
}

// ---- what one UCS-4 character becomes (no hex restoration) ------------

inline bool model_ucs4_legal(uint32_t v) {
    return !(v == 0xFFFE || v == 0xFFFF || v > 0x7FFFFFFF || (v >= 0xD800 && v <= 0xDFFF));
}

struct char_outcome {
    bool stop = false;     // EILSEQ (or EINVAL for an incomplete tail)
    bool nul_stop = false; // a whole-buffer conversion ends in front of a NUL
    bool nonid = false;    // counted as non-identical
    std::vector<uint32_t> values;
};

inline void hex_values(const char *prefix, const uint8_t *b, size_t n, std::vector<uint32_t> &v) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        for (int j = 0; j < 4; ++j) v.push_back(static_cast<uint8_t>(prefix[j]));
        v.push_back(static_cast<uint8_t>(digits[b[i] >> 4]));
        v.push_back(static_cast<uint8_t>(digits[b[i] & 15]));
    }
}

// One UCS-4BE character (4 bytes at b) under the flag word, for a handle
// (whole_buffer false) or for _icv_iconvstr (whole_buffer true).
inline char_outcome forward_char(const uint8_t *b, uint32_t flags, bool whole_buffer,
                                 bool translit_loaded) {
    char_outcome o;
    const uint32_t v = get_be32(b);
    if (v == 0xFEFF) return o;
    if (!model_ucs4_legal(v)) {
        if (flags & CB_ILLEGAL_DISCARD) return o;
        if (flags & CB_ILLEGAL_REPLACE_CHAR) {
            o.values.push_back('?');
            return o;
        }
        if (flags & CB_ILLEGAL_REPLACE_HEX) {
            hex_values("IL--", b, 4, o.values);
            return o;
        }
        o.stop = true;
        return o;
    }
    if (v == 0) {
        if (!whole_buffer) o.values.push_back(0);
        else if (!(flags & CB_IGNORE_NUL)) o.nul_stop = true;
        return o;
    }
    if (hz_encodable(v)) {
        o.values.push_back(v);
        return o;
    }
    o.nonid = true;
    // A transliteration, if on and acceptable; by default after dropping
    // and hex strings, before them with ICV_NON_ID_TRANSLIT_FIRST.
    auto transliterated = [&] {
        if (!(flags & CB_NON_ID_TRANSLITERATE) || !translit_loaded) return false;
        uint32_t area[fuzzrules::AREA];
        const int n = fuzzrules::translit_answer(v, area);
        if (n < 0 || n > static_cast<int>(ICV_TRANSLIT_MAX_VALUES) ||
            !std::all_of(area, area + n, hz_encodable))
            return false;
        o.values.assign(area, area + n);
        return true;
    };
    if ((flags & ICV_NON_ID_TRANSLIT_FIRST) && transliterated()) return o;
    if (flags & CB_NON_ID_DISCARD) return o;
    if (flags & CB_NON_ID_REPLACE_HEX) {
        hex_values("NI--", b, 4, o.values);
        return o;
    }
    if (transliterated()) return o;
    if (flags & ICV_NON_ID_STOP) {
        o.stop = true;
        return o;
    }
    o.values.push_back('?');
    return o;
}

// ---- a harness's input ----------------------------------------------------

// Interesting UCS-4 values the token form of an input can name in one byte.
inline const uint32_t *special_values(size_t &count) {
    static const uint32_t v[] = {
        0x4E2D, 0x3000, 0x00B7, 0x2014, 0x30FB, 0x2015, 0x20AC, 0xFEFF, 0xD800, 0xDFFF,
        0xFFFE, 0xFFFF, 0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFE0000, 0xFFFD,
        0xE810, 0xE814, 0x00A4, 0xFFE5, 0x00A3, 0x0080, 0xFF5E, 0x0000, 0x007E, 0x000A,
        0x1F600, 0x10FFFF, 0xFF10, 0x0041,
    };
    count = sizeof v / sizeof v[0];
    return v;
}

}  // namespace fuzz

#endif
