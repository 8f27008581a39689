// The policies of the engine, written once for every pair loop.

#include "policy.h"

#include <errno.h>
#include <string.h>

#include "icv_assert.h"
#include "icvhz/translit.h"

namespace icv {
namespace {

constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;
constexpr size_t HEX_VALUES_PER_BYTE = 6;
constexpr size_t HEX_BYTES_MAX = INC_LIST_MAX / HEX_VALUES_PER_BYTE;  // 21

const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {0x4E, 0x49, 0x2D, 0x2D};
const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {0x49, 0x4C, 0x2D, 0x2D};
const char HEX_DIGITS[] = "0123456789ABCDEF";

// Near the end of the room a list is built aside, so that nothing past the
// reported end changes when it does not fit.  Every codec of this system
// writes at most four bytes an inc, so a list fits there whole.
constexpr size_t ASIDE_BYTES = 4 * INC_LIST_MAX + 8;

bool write_list(generic_iconv_state *st, const inc_list &list, out_cursor &out) {
    const enc_desc *to = st->to_enc;
    for (size_t i = 0; i < list.n; ++i) {
        int k = to->output_char(st, list.v[i], out.p, out.left);
        // Lack of room is a writer's only failure.
        if (k <= 0) return false;
        ICV_ASSERT(static_cast<size_t>(k) <= out.left);
        out.p += k;
        out.left -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

bool output_stage(generic_iconv_state *st, const inc_list &list, out_cursor &out) {
    const enc_desc *to = st->to_enc;
    if (to->save_udata) to->save_udata(st->to_enc_udata);
    bool fits;
    if (out.left >= ASIDE_BYTES) {
        out_cursor at = out;
        fits = write_list(st, list, at);
        if (fits) out = at;
    } else {
        unsigned char aside[ASIDE_BYTES];
        out_cursor at{aside, out.left};
        fits = write_list(st, list, at);
        if (fits) {
            const size_t n = static_cast<size_t>(at.p - aside);
            if (n) memcpy(out.p, aside, n);
            out.p += n;
            out.left -= n;
        }
    }
    if (!fits) {
        if (to->restore_udata) to->restore_udata(st->to_enc_udata);
        st->_errno = E2BIG;
    }
    return fits;
}

namespace {

uint32_t one_inc(const enc_desc *to, uint32_t ucs4) {
    uint32_t inc = 0;
    int len = to->ucs4_to_inc(&inc, &ucs4, sizeof ucs4);
    ICV_ASSERT_TEXT(len == sizeof(unsigned), "len == sizeof(unsigned)");
    return inc;
}

// Every byte becomes the prefix and two upper-case hex digits.  A list holds
// 21 bytes' worth, and no codec reads or records more for one character.
void replace_with_hex_string(const uint32_t prefix[4], const unsigned char *bytes, size_t n,
                             const enc_desc *to, inc_list &list) {
    list.n = 0;
    if (n == 0) return;
    ICV_ASSERT(n <= HEX_BYTES_MAX);
    uint32_t pre[4];
    for (int i = 0; i < 4; ++i) pre[i] = one_inc(to, prefix[i]);
    for (size_t i = 0; i < n; ++i) {
        for (int j = 0; j < 4; ++j) list.v[list.n++] = pre[j];
        list.v[list.n++] = one_inc(to, static_cast<unsigned char>(HEX_DIGITS[bytes[i] >> 4]));
        list.v[list.n++] = one_inc(to, static_cast<unsigned char>(HEX_DIGITS[bytes[i] & 0x0F]));
    }
}

// The bytes a hex string spells: what the reader recorded, else the input.
void hex_of_character(generic_iconv_state *st, const uint32_t prefix[4], const unsigned char *in,
                      size_t consumed, inc_list &list) {
    if (st->saved_len != 0) {
        ICV_ASSERT(st->saved_len <= ICV_SAVED_BYTES_MAX);
        replace_with_hex_string(prefix, st->saved_bytes, st->saved_len, st->to_enc, list);
    } else {
        replace_with_hex_string(prefix, in, consumed, st->to_enc, list);
    }
}

void replacement_chars(const enc_desc *to, bool convert, inc_list &list) {
    size_t count = to->non_id_chars_len / 4;
    if (count > INC_LIST_MAX) count = INC_LIST_MAX;
    for (size_t i = 0; i < count; ++i)
        list.v[i] = convert ? one_inc(to, to->non_id_chars[i]) : to->non_id_chars[i];
    list.n = count;
}

}  // namespace

// Returns false when no policy applies and the call must stop.
bool illegal_policy(generic_iconv_state *st, const unsigned char *in, size_t consumed,
                    inc_list &list) {
    const uint32_t flags = st->flags;
    if (flags & CB_ILLEGAL_DISCARD) {
        list.n = 0;
    } else if (flags & CB_ILLEGAL_REPLACE_CHAR) {
        replacement_chars(st->to_enc, true, list);
    } else if (flags & CB_ILLEGAL_REPLACE_HEX) {
        hex_of_character(st, GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX, in, consumed, list);
    } else {
        return false;
    }
    st->_errno = 0;
    return true;
}

namespace {

// The library reports no capacity check of its own: an answer longer than the
// agreed maximum, or not whole values, is taken as no answer at all.
bool ask_library(generic_iconv_state *st, const uint32_t *ucs4, size_t ucs4_len, inc_list &list) {
    uint32_t area[ICV_TRANSLIT_MAX_VALUES + 1];
    size_t len = 0;
    if (st->translit_fn(area, &len, ucs4, ucs4_len) == 0) return false;
    if (len > ICV_TRANSLIT_MAX_VALUES * sizeof(uint32_t) || len % sizeof(uint32_t) != 0)
        return false;
    const enc_desc *to = st->to_enc;
    size_t pos = 0;  // bytes converted
    list.n = 0;
    while (pos < len) {
        if (list.n == INC_LIST_MAX) return false;
        int r = to->ucs4_to_inc(&list.v[list.n], area + pos / 4, len - pos);
        // A result below one value would never move on.
        if (r < 4 || static_cast<size_t>(r) > len - pos) return false;
        pos += static_cast<size_t>(r) & ~size_t{3};
        ++list.n;
    }
    return true;
}

bool transliterate(generic_iconv_state *st, const uint32_t *ucs4, size_t ucs4_len, inc_list &list,
                   translit_memo &memo) {
    if (ucs4_len != sizeof(uint32_t) || ucs4[0] == 0) return ask_library(st, ucs4, ucs4_len, list);
    if (!memo.ready) {
        for (translit_memo::slot &s : memo.slots) s.ucs4 = 0;
        memo.ready = true;
    }
    translit_memo::slot &s = memo.at(ucs4[0]);
    if (s.ucs4 == ucs4[0]) {
        for (size_t i = 0; i < s.n; ++i) list.v[i] = s.v[i];
        list.n = s.n;
        return s.answered;
    }
    const bool answered = ask_library(st, ucs4, ucs4_len, list);
    if (!answered || list.n <= translit_memo::VALUES) {
        s.ucs4 = ucs4[0];
        s.answered = answered;
        s.n = static_cast<uint8_t>(answered ? list.n : 0);
        for (size_t i = 0; i < s.n; ++i) s.v[i] = list.v[i];
    }
    return answered;
}

}  // namespace

// The order is drop, hex string, transliteration, "?"; with
// ICV_NON_ID_TRANSLIT_FIRST transliteration comes first.  Behind a drop or
// a hex string transliteration is never reached, so it is tried where
// translit_comes_first says or not at all.  Returns false when the
// character must stop the call instead (ICV_NON_ID_STOP).
bool non_identical_policy(generic_iconv_state *st, const uint32_t *ucs4, size_t ucs4_len,
                          const unsigned char *in, size_t consumed, inc_list &list, translit_memo &memo) {
    const uint32_t flags = st->flags;
    if (ucs4_len != 0 && translit_comes_first(st) && transliterate(st, ucs4, ucs4_len, list, memo)) return true;
    if (flags & CB_NON_ID_DISCARD) {
        list.n = 0;
        return true;
    }
    if (flags & CB_NON_ID_REPLACE_HEX) {
        hex_of_character(st, GENERIC_NON_ID_UCS4_REPLACE_PREFIX, in, consumed, list);
        return true;
    }
    if (flags & ICV_NON_ID_STOP) return false;
    // The target's own replacement values are its incs already.
    replacement_chars(st->to_enc, false, list);
    return true;
}

namespace {

// Held source characters, converted to target incs for writing.
void incs_to_incs(const uint32_t *src, size_t n, const enc_desc *from, const enc_desc *to,
                  inc_list &list) {
    list.n = 0;
    if (from == to) {
        for (size_t i = 0; i < n; ++i) list.v[list.n++] = src[i];
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        uint32_t ucs4[UCS4_BUF_MAX];
        size_t ucs4_len = 0;
        int ret_len = from->inc_to_ucs4(ucs4, &ucs4_len, src[i]);
        ICV_ASSERT(ret_len > 0);
        ret_len = to->ucs4_to_inc(&list.v[list.n], ucs4, ucs4_len);
        ICV_ASSERT(ret_len > 0);
        list.n += static_cast<size_t>(ret_len) / 4;
    }
}

int toDecml(const enc_desc *from, uint32_t hi, uint32_t lo) {
    int i0 = from->hex_to_int(hi);
    int i1 = from->hex_to_int(lo);
    ICV_ASSERT(i0 != -1 && i1 != -1);
    return i0 * 16 + i1;
}

// Brings a source with shift state from its snapshot at `from` to where the
// look-ahead stopped, by reading the same characters again, and takes a new
// snapshot there: the call ends there and rolls back to it.
void replay_reads(generic_iconv_state *st, in_cursor from, in_cursor to) {
    const enc_desc *src = st->from_enc;
    src->restore_udata(st->from_enc_udata);
    st->_errno = 0;
    while (from.left > to.left) {
        uint32_t c = NO_CHAR;
        const int k = src->read_char(st, from.p, from.left - to.left, &c);
        ICV_ASSERT(st->_errno == 0 && k > 0);
        from.p += k;
        from.left -= static_cast<size_t>(k);
    }
    if (src->save_udata) src->save_udata(st->from_enc_udata);
}

// The prefix a candidate string starting with this character would have.
const uint32_t *string_prefix(const generic_iconv_state *st, uint32_t first) {
    const enc_desc *from = st->from_enc;
    const uint32_t *prefix = nullptr;
    if ((st->flags & CB_NON_ID_RESTORE_HEX) && first == from->non_id_prefix[0])
        prefix = from->non_id_prefix;
    if ((st->flags & CB_ILLEGAL_RESTORE_HEX) && first == from->illegal_prefix[0])
        prefix = from->illegal_prefix;
    return prefix;
}

// Can the n characters c[0..n) be the start of a hex string?
bool could_begin_string(const generic_iconv_state *st, const uint32_t *c, size_t n) {
    const uint32_t *prefix = string_prefix(st, c[0]);
    if (!prefix) return false;
    for (size_t i = 0; i < n; ++i)
        if (i < 4 ? c[i] != prefix[i] : st->from_enc->hex_to_int(c[i]) == -1) return false;
    return true;
}

}  // namespace

// Looks for an "IL--xx" / "NI--xx" string at the current input position.
// Where the input is split must not change what is restored: characters
// held from an earlier call that turn out not to start a string are checked
// again one by one, as a single call would have checked them.
restore_outcome hex_restore(generic_iconv_state *st, in_cursor &in, out_cursor &out) {
    const enc_desc *from = st->from_enc;
    // The look-ahead reads record raw bytes like any read; none of that may
    // reach the hex string of a later character.
    unsigned char kept[ICV_SAVED_BYTES_MAX];
    const size_t kept_len = st->saved_len;
    ICV_ASSERT(kept_len <= ICV_SAVED_BYTES_MAX);
    memcpy(kept, st->saved_bytes, kept_len);

    for (;;) {
        const size_t m = st->restore_len;
        ICV_ASSERT(m < ICV_RESTORE_BUF_MAX);
        size_t matched = m;
        in_cursor pos = in;
        enum { open, failed, incomplete } stop = open;

        while (matched < ICV_RESTORE_BUF_MAX && pos.left > 0) {
            uint32_t c = NO_CHAR;
            int k = from->read_char(st, pos.p, pos.left, &c);
            // A character cut by the end of this input may still complete the
            // string: wait for it, with the source's state where the cut is.
            if (st->_errno == EINVAL && k == 0 && matched > 0) {
                if (from->restore_udata) replay_reads(st, in, pos);
                stop = incomplete;
                break;
            }
            // Escapes between the characters of a string are read past, as one
            // read takes them in front of the next character, so that where a
            // call ends does not matter.  In front of a string the reader
            // itself takes them.
            if (st->_errno == 0 && k > 0 && c == NO_CHAR && matched > 0) {
                ICV_ASSERT(static_cast<size_t>(k) <= pos.left);
                pos.p += k;
                pos.left -= static_cast<size_t>(k);
                continue;
            }
            st->restore_buf[matched] = c;
            if (st->_errno != 0 || k <= 0 || c == NO_CHAR ||
                !could_begin_string(st, st->restore_buf, matched + 1)) {
                stop = failed;
                break;
            }
            ICV_ASSERT(static_cast<size_t>(k) <= pos.left);
            pos.p += k;
            pos.left -= static_cast<size_t>(k);
            st->restore_len = ++matched;
        }

        if (stop != failed) {
            st->saved_len = 0;
            if (matched == ICV_RESTORE_BUF_MAX) {
                // The byte bypasses the target codec: it is the byte the string names.
                ICV_ASSERT(out.left > 0);
                *out.p++ = static_cast<unsigned char>(
                    toDecml(from, st->restore_buf[4], st->restore_buf[5]));
                --out.left;
                in = pos;
                st->restore_len = 0;
                return restore_outcome::restored;
            }
            in = pos;
            return stop == open ? restore_outcome::held : restore_outcome::incomplete;
        }

        memcpy(st->saved_bytes, kept, kept_len);
        st->saved_len = kept_len;
        st->restore_len = m;
        if (m > 0) {
            // Write the held characters that cannot start a string as text,
            // keep the rest and look again.
            size_t j = 1;
            while (j < m && !could_begin_string(st, st->restore_buf + j, m - j)) ++j;
            inc_list list;
            incs_to_incs(st->restore_buf, j, from, st->to_enc, list);
            if (!output_stage(st, list, out)) return restore_outcome::no_room;
            memmove(st->restore_buf, st->restore_buf + j, (m - j) * sizeof st->restore_buf[0]);
            st->restore_len = m - j;
            if (from->restore_udata) from->restore_udata(st->from_enc_udata);
            st->_errno = 0;
            // A restored byte needs room; the call ends as any full call does.
            if (out.left == 0) return restore_outcome::full;
            continue;
        }
        if (from->restore_udata) from->restore_udata(st->from_enc_udata);
        st->_errno = 0;
        st->restore_len = 0;
        return restore_outcome::none;
    }
}

// Characters held by hex restoration that no string follows any more are
// text, written before anything after them.
bool write_held(generic_iconv_state *st, out_cursor &out) {
    if (st->restore_len == 0) return true;
    inc_list list;
    incs_to_incs(st->restore_buf, st->restore_len, st->from_enc, st->to_enc, list);
    if (!output_stage(st, list, out)) return false;
    st->restore_len = 0;
    return true;
}

size_t reset(generic_iconv_state *st, char **outbuf, size_t *outbytesleft) {
    if (outbuf && *outbuf) {
        st->_errno = 0;
        const enc_desc *from = st->from_enc;
        const enc_desc *to = st->to_enc;
        if (from->restore_udata) from->restore_udata(st->from_enc_udata);
        out_cursor out{reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
        if (st->restore_len != 0) {
            if (!write_held(st, out)) {
                errno = E2BIG;
                return FAILED;
            }
            *outbuf = reinterpret_cast<char *>(out.p);
            *outbytesleft = out.left;
        }
        if (to->reset_shift_state) {
            int k = to->reset_shift_state(st, out.p, out.left);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return FAILED;
            }
            ICV_ASSERT(k >= 0 && static_cast<size_t>(k) <= out.left);
            out.p += k;
            out.left -= static_cast<size_t>(k);
            *outbuf = reinterpret_cast<char *>(out.p);
            *outbytesleft = out.left;
        }
    }
    // Afterwards the codecs are as in a fresh handle.  Characters held by
    // restoration survive a reset without output: the next flush writes
    // them, or the next call picks them up.
    st->_errno = 0;
    st->saved_len = 0;
    if (st->from_enc->init_udata) st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata) st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}

}  // namespace icv
