// The one conversion loop, a template over the two sides of a pair.  A
// module instantiates it over its two codec classes, so each character is
// converted inline; _generic_iconv instantiates it over the descriptor
// sides, so a foreign module pairing our descriptors runs the same loop.
// Before converting character by character it lets the pair's kernels
// take what they can.  Illegal and lacking characters, NULs, hex strings
// and too little room go to the one set of policies and the loop goes on.
//
// A side is a small class over the state:
//   state, live(u), save(u), restore(u)      the codec's state in its udata
//   read(st, state&, in, n, inc)             as the descriptor's read_char
//   to_ucs4(inc, ucs4, len)                  false when there is no UCS-4 form
//   to_incs(ucs4, len, list)                 target incs, 0 when lacking
//   write(st, state&, inc, out, room)        as output_char
#ifndef ICVHZ_LOOP_H
#define ICVHZ_LOOP_H

#include <errno.h>

#include <algorithm>
#include <type_traits>

#include "encoding_common.h"
#include "icv_assert.h"
#include "icvhz/iconv_module.h"
#include "pair_kernels.h"
#include "policy.h"

namespace icv {

// The part of the room kept from the kernels: more than the longest output
// one character can need (a list, built aside), so that the loop writes
// over whatever scratch a kernel stored past its output before a call can
// end for lack of room.
constexpr size_t KERNEL_SLACK = 64 + 4 * INC_LIST_MAX + 8;

// The stretch's share from which it writes with the fast writer.
constexpr size_t FAST_STRETCH = 64;

// A codec class as one side of a pair, reached directly.
template <class C>
struct codec_side {
    using state = typename C::state;
    static constexpr bool HAS_UDATA = !std::is_empty_v<state>;
    struct udata_ref {
        codec_udata<C> *u;
        state none;
        state &live() { return HAS_UDATA ? u->live : none; }
    };
    static udata_ref bind(void *u) { return {static_cast<codec_udata<C> *>(u), {}}; }
    static void save(udata_ref &r) {
        if constexpr (C::STATEFUL) C::copy(r.u->saved, r.u->live);
    }
    static void restore(udata_ref &r) {
        if constexpr (C::STATEFUL) C::copy(r.u->live, r.u->saved);
    }
    static int read(generic_iconv_state *st, udata_ref &r, const unsigned char *in, size_t n, uint32_t &inc) {
        return C::read(st, r.live(), in, n, inc);
    }
    static bool to_ucs4(uint32_t inc, uint32_t *ucs4, size_t &len) {
        len = 4;
        return C::to_ucs4(inc, ucs4[0]);
    }
    static size_t to_incs(const uint32_t *ucs4, size_t, uint32_t *incs) { return C::from_ucs4(ucs4[0], incs[0]) ? 1 : 0; }
    static int write(generic_iconv_state *st, udata_ref &r, uint32_t inc, unsigned char *out, size_t room) {
        return C::write(st, r.live(), inc, out, room);
    }
};

// A side reached through its descriptor, for any codec.
template <bool Source>
struct desc_side {
    struct udata_ref {
        const enc_desc *d;
        void *u;
    };
    static udata_ref bind_desc(const enc_desc *d, void *u) { return {d, u}; }
    static void save(udata_ref &r) {
        if (r.d->save_udata) r.d->save_udata(r.u);
    }
    static void restore(udata_ref &r) {
        if (r.d->restore_udata) r.d->restore_udata(r.u);
    }
    static int read(generic_iconv_state *st, udata_ref &r, const unsigned char *in, size_t n, uint32_t &inc) {
        return r.d->read_char(st, in, n, &inc);
    }
};

template <class Src, class Dst>
struct pair_ops;

template <class A, class B>
struct pair_ops<codec_side<A>, codec_side<B>> {
    using src = codec_side<A>;
    using dst = codec_side<B>;
    static constexpr bool SAME = std::is_same_v<A, B>;
    static typename src::udata_ref bind_src(generic_iconv_state *st) { return src::bind(st->from_enc_udata); }
    static typename dst::udata_ref bind_dst(generic_iconv_state *st) { return dst::bind(st->to_enc_udata); }
    static bool to_ucs4(generic_iconv_state *, uint32_t inc, uint32_t *ucs4, size_t &len) {
        return src::to_ucs4(inc, ucs4, len);
    }
    static size_t to_incs(generic_iconv_state *, const uint32_t *ucs4, size_t len, uint32_t *incs) {
        return dst::to_incs(ucs4, len, incs);
    }
    static int write(generic_iconv_state *st, typename dst::udata_ref &r, uint32_t inc, unsigned char *out,
                     size_t room) {
        return dst::write(st, r, inc, out, room);
    }
    static constexpr bool STRETCH = !SAME;
    struct fast_run {
        const unsigned char *ip;
        size_t il;
        unsigned char *op;
        size_t ol;
        size_t n, lacking, lacking_bytes;
    };
    // The stretch while far from the end of the room, as the kernels are:
    // the target's fast writer stores past what it writes, and that is
    // overwritten before a call can end for lack of room.  Everything in
    // locals and inline, so that the characters do not queue behind stores
    // and calls.
    template <auto Answer>
    [[gnu::flatten]] static void fast(typename A::state &ss, typename B::state &ds, fast_run &r, size_t most,
                                      uint32_t replacement, translit_memo *memo) {
        if (r.n >= most || r.ol < KERNEL_SLACK) return;
        // Few values, so that the loop's fit in registers: one count for the
        // room (a character writes at most FAST_MOST, a kept
        // transliteration, so that it stays clear of the slack) and for the
        // share, and the end of the input.
        constexpr size_t FAST_MOST = translit_memo::VALUES * B::FAST_ROOM;
        static_assert(KERNEL_SLACK >= FAST_MOST);
        const unsigned char *ip = r.ip, *const ip_end = r.ip + r.il;
        unsigned char *op = r.op, *const op_stop = r.op + (r.ol - KERNEL_SLACK);
        size_t left = most - r.n, lacking = 0, lacking_bytes = 0;
        typename A::state s = ss;
        typename B::fast_state d = B::fast_begin(ds);
        for (;;) {
            if (op > op_stop) break;
            size_t todo = std::min(left, static_cast<size_t>(op_stop - op) / FAST_MOST + 1);
            if (todo == 0) break;
            left -= todo;
            for (; todo > 0 && ip < ip_end; --todo) {
                uint32_t v;
                size_t k;
                if constexpr (requires { A::read_fast(s, ip, size_t{0}, v); })
                    k = A::read_fast(s, ip, static_cast<size_t>(ip_end - ip), v);
                else
                    k = A::read_simple(s, ip, static_cast<size_t>(ip_end - ip), v);
                if (k == 0) break;
                uint32_t lacked;
                int w = B::template write_fast<Answer>(d, v, op, replacement, lacked);
                if (w < 0) {
                    // A transliteration kept from earlier in the call, when it
                    // is the first answer; anything else goes to the policies.
                    const translit_memo::slot *t = lacked && memo ? memo->answer(v) : nullptr;
                    if (t == nullptr) break;
                    w = 0;
                    for (size_t i = 0; i < t->n; ++i) w += static_cast<int>(B::write_inc_fast(d, t->v[i], op + w));
                }
                lacking += lacked;
                lacking_bytes += k & (0 - size_t{lacked});
                ip += k;
                op += w;
            }
            if (todo > 0) {
                left += todo;
                break;
            }
        }
        ss = s;
        B::fast_end(ds, d);
        r.n = most - left;
        r.lacking += lacking;
        r.lacking_bytes += lacking_bytes;
        r.ol -= static_cast<size_t>(op - r.op);
        r.il -= static_cast<size_t>(ip - r.ip);
        r.ip = ip;
        r.op = op;
    }
    // Characters that need no policy, one after another, with both states
    // in locals: at most `most` of them.  A character the target lacks is
    // taken too where the flags alone decide its answer.
    static size_t stretch(generic_iconv_state *st, const quick_answer &quick, typename src::udata_ref &s,
                          typename dst::udata_ref &d, in_cursor &in, out_cursor &out, size_t most,
                          translit_memo *memo) {
        typename A::state ss = s.live();
        typename B::state ds = d.live();
        const unsigned char *ip = in.p, *const ip0 = in.p;
        size_t il = in.left;
        unsigned char *op = out.p;
        size_t ol = out.left;
        size_t n = 0, lacking = 0, lacking_bytes = 0;
        // The fast writer spends more instructions to spare branches: it pays
        // where the kernels have backed off, in text that needs a policy
        // every few characters.  Elsewhere the stretch gets a few characters
        // whose kind the branches foresee.
        if constexpr (requires { &B::template write_fast<B::lack_answer::stop>; }) {
            if (most >= FAST_STRETCH) {
                using L = typename B::lack_answer;
                fast_run fr{ip, il, op, ol, 0, 0, 0};
                if (quick.kind == quick_answer::replace)
                    fast<L::replace>(ss, ds, fr, most, quick.value, nullptr);
                else if (quick.kind == quick_answer::drop)
                    fast<L::drop>(ss, ds, fr, most, 0, nullptr);
                else
                    fast<L::stop>(ss, ds, fr, most, 0, memo);
                ip = fr.ip;
                il = fr.il;
                op = fr.op;
                ol = fr.ol;
                n = fr.n;
                lacking = fr.lacking;
                lacking_bytes = fr.lacking_bytes;
            }
        }
        // A full output ends it, as it ends the loop, even before a character
        // that would write nothing.
        while (n < most && il > 0 && ol > 0) {
            uint32_t v;
            const size_t k = A::read_simple(ss, ip, il, v);
            if (k == 0) break;
            size_t w = B::write_simple(ds, v, op, ol);
            if (w == 0) {
                uint32_t inc;
                if (quick.kind == quick_answer::none || B::from_ucs4(v, inc)) break;  // no room
                if (quick.kind == quick_answer::replace && (w = B::write_simple(ds, quick.value, op, ol)) == 0)
                    break;
                ++lacking;
                lacking_bytes += k;
            }
            ip += k;
            il -= k;
            op += w;
            ol -= w;
            ++n;
        }
        if (ip == ip0) return 0;
        s.live() = ss;
        A::took(s.live());
        d.live() = ds;
        B::wrote(d.live());
        in = {ip, il};
        out = {op, ol};
        st->num_nonidentical += lacking_bytes;
        st->nonidentical_chars += lacking;
        return n;
    }
    static size_t kernels(const generic_iconv_state *st, typename src::udata_ref &s, typename dst::udata_ref &d,
                          cursor_pair c) {
        if constexpr (pair_hook<A, B>::ANY) {
            if (st->kernels == nullptr || c.out_left <= KERNEL_SLACK) return 0;
            // Vector kernels may store whole vectors past what they report,
            // inside the room they get.  Kept off the last part of the room,
            // that scratch is always overwritten before a call can end for
            // lack of room, so such a call changes nothing past its output.
            size_t room = c.out_left - KERNEL_SLACK;
            const size_t offered = room;
            const size_t taken = pair_hook<A, B>::run(*static_cast<const pair_kernels *>(st->kernels), s.live(),
                                                      d.live(), cursor_pair{c.in, c.in_left, c.out, room});
            c.out_left -= offered - room;
            return taken;
        } else {
            return 0;
        }
    }
};

template <>
struct pair_ops<desc_side<true>, desc_side<false>> {
    using src = desc_side<true>;
    using dst = desc_side<false>;
    static constexpr bool SAME = false;  // decided at run time below
    static src::udata_ref bind_src(generic_iconv_state *st) { return src::bind_desc(st->from_enc, st->from_enc_udata); }
    static dst::udata_ref bind_dst(generic_iconv_state *st) { return dst::bind_desc(st->to_enc, st->to_enc_udata); }
    static bool to_ucs4(generic_iconv_state *st, uint32_t inc, uint32_t *ucs4, size_t &len) {
        len = 0;
        if (st->from_enc->inc_to_ucs4(ucs4, &len, inc) <= 0) return false;
        ICV_ASSERT(len <= 4 * sizeof ucs4[0] && len % 4 == 0);
        return true;
    }
    static size_t to_incs(generic_iconv_state *st, const uint32_t *ucs4, size_t len, uint32_t *incs) {
        const int r = st->to_enc->ucs4_to_inc(incs, ucs4, len);
        if (r <= 0) return 0;
        ICV_ASSERT(static_cast<size_t>(r) / 4 <= INC_LIST_MAX);
        return static_cast<size_t>(r) / 4;
    }
    static int write(generic_iconv_state *st, dst::udata_ref &r, uint32_t inc, unsigned char *out, size_t room) {
        return r.d->output_char(st, inc, out, room);
    }
    static size_t kernels(const generic_iconv_state *, src::udata_ref &, dst::udata_ref &, cursor_pair) { return 0; }
    static constexpr bool STRETCH = false;
    static size_t stretch(generic_iconv_state *, const quick_answer &, src::udata_ref &, dst::udata_ref &,
                          in_cursor &, out_cursor &, size_t, translit_memo *) {
        return 0;
    }
};

// A kernel call costs more than the stretch on a few characters.  A take
// shorter than LONG_TAKE is short: the stretch then takes the next
// characters alone, a way that starts at ONE_BY_ONE and doubles after each
// short take up to MAX_BACK_OFF, and a long take ends the back-off.  After
// a long take the stretch only gets past what stopped the kernel (a shift,
// say): SWITCH_CHARS.
constexpr size_t ONE_BY_ONE = 16;
constexpr size_t LONG_TAKE = 16;
constexpr size_t MAX_BACK_OFF = 1024;
constexpr size_t SWITCH_CHARS = 4;

// The stretch's share after a kernel took `taken` characters.
inline size_t back_off(size_t taken, size_t &way) {
    if (taken >= LONG_TAKE) {
        way = 0;
        return SWITCH_CHARS;
    }
    way = way == 0 ? ONE_BY_ONE : (way < MAX_BACK_OFF ? 2 * way : MAX_BACK_OFF);
    return way;
}

template <class Src, class Dst>
size_t convert(generic_iconv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft) {
    using ops = pair_ops<Src, Dst>;
    const bool same = ops::SAME || st->from_enc == st->to_enc;
    st->num_nonidentical = 0;
    st->nonidentical_chars = 0;
    st->_errno = 0;
    errno = 0;

    in_cursor in{reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft};
    out_cursor out{reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
    const bool restoring = (st->flags & (CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX)) != 0;
    auto src = ops::bind_src(st);
    auto dst = ops::bind_dst(st);
    const quick_answer quick = quick_answer_of(st);
    translit_memo memo;
    // Kept transliterations are written inside the stretch when they are
    // the first answer.
    translit_memo *const memo_first = translit_comes_first(st) ? &memo : nullptr;

    // Restoration was turned off while characters were held.
    if (!restoring && st->restore_len != 0 && in.left > 0 && !write_held(st, out)) {
        *outbuf = reinterpret_cast<char *>(out.p);
        *outbytesleft = out.left;
        errno = E2BIG;
        return FAILED;
    }

    // Restoration looks before every character, which neither a kernel
    // nor the stretch does.  The stretch takes stretch_first characters
    // before a kernel is tried again: in text full of characters that need
    // a policy a kernel would cost more than it takes.
    size_t stretch_first = 0;
    size_t way = 0;
    while (in.left > 0 && out.left > 0) {
        if (!restoring) {
            size_t most = stretch_first;
            if (stretch_first == 0) {
                const size_t taken = ops::kernels(st, src, dst, cursor_pair{in.p, in.left, out.p, out.left});
                if (taken) st->saved_len = 0;
                most = back_off(taken, way);
            }
            if constexpr (ops::STRETCH) {
                if (in.left > 0 && out.left > 0) {
                    const size_t taken = ops::stretch(st, quick, src, dst, in, out, most, memo_first);
                    if (taken) st->saved_len = 0;
                    // A stretch cut by its count goes back to the kernel.
                    stretch_first = taken >= most ? 0 : most - taken;
                    if (taken == most) continue;
                }
            }
            if (in.left == 0 || out.left == 0) break;
        }
        inc_list list;
        uint32_t inc = ICV_NO_CHAR;
        Src::save(src);

        if (restoring) {
            restore_outcome r = hex_restore(st, in, out);
            if (r == restore_outcome::restored) continue;
            if (r == restore_outcome::no_room || r == restore_outcome::full) break;
            if (r == restore_outcome::incomplete) {
                st->_errno = EINVAL;
                break;
            }
            if (r == restore_outcome::held) {
                ICV_ASSERT_TEXT(in.left == 0, "src_len == 0");
                break;
            }
        }

        const int k = Src::read(st, src, in.p, in.left, inc);
        ICV_ASSERT(k >= 0 && static_cast<size_t>(k) <= in.left);
        size_t consumed = static_cast<size_t>(k);
        bool incomplete_tail = false;
        bool non_identical = false;

        if (st->_errno != 0) [[unlikely]] {
            if (st->_errno == EILSEQ || (st->_errno == EINVAL && st->via_iconvstr)) {
                incomplete_tail = st->_errno == EINVAL;
                if (!illegal_policy(st, in.p, consumed, list)) break;
            } else {
                break;
            }
        } else if (inc == 0) [[unlikely]] {
            if (!st->via_iconvstr) {
                list.v[0] = 0;
                list.n = 1;
            } else if (st->flags & CB_IGNORE_NUL) {
                list.n = 0;
            } else {
                break;  // a whole-buffer conversion ends at its NUL
            }
        } else if (inc == ICV_NO_CHAR) {
            ICV_ASSERT(consumed > 0);
            in.p += consumed;
            in.left -= consumed;
            continue;
        } else if (same) [[unlikely]] {
            list.v[0] = inc;
            list.n = 1;
        } else {
            uint32_t ucs4[UCS4_BUF_MAX];
            size_t ucs4_len = 0;
            if (!ops::to_ucs4(st, inc, ucs4, ucs4_len)) [[unlikely]] {
                if (!illegal_policy(st, in.p, consumed, list)) {
                    st->_errno = EILSEQ;
                    break;
                }
            } else if ((list.n = ops::to_incs(st, ucs4, ucs4_len, list.v)) == 0) [[unlikely]] {
                if (!quick_non_identical(quick, list) &&
                    !non_identical_policy(st, ucs4, ucs4_len, in.p, consumed, list, memo)) {
                    st->_errno = EILSEQ;
                    break;
                }
                st->num_nonidentical += consumed;
                non_identical = true;
            }
        }

        // One inc (a character, "?" or a one-letter answer) goes straight to
        // the writer, which writes it whole or not at all and changes
        // nothing when it does not fit; a longer list goes through the
        // output stage, which rolls back.
        if (list.n == 1) {
            const int w = ops::write(st, dst, list.v[0], out.p, out.left);
            if (w <= 0) {
                st->_errno = E2BIG;
                break;
            }
            ICV_ASSERT(static_cast<size_t>(w) <= out.left);
            out.p += w;
            out.left -= static_cast<size_t>(w);
        } else if (list.n != 0 && !output_stage(st, list, out)) {
            break;
        }
        // Counted once written, so that a call ending in E2BIG counts exactly
        // what it converted.
        if (non_identical) ++st->nonidentical_chars;
        if (incomplete_tail) {
            ICV_ASSERT(st->via_iconvstr);
            consumed = in.left;
        }
        // Every path here must move on, or the loop would never end.
        ICV_ASSERT(consumed > 0);
        st->saved_len = 0;
        in.p += consumed;
        in.left -= consumed;
    }

    *inbuf = const_cast<char *>(reinterpret_cast<const char *>(in.p));
    *inbytesleft = in.left;
    *outbuf = reinterpret_cast<char *>(out.p);
    *outbytesleft = out.left;

    if (st->_errno != 0) {
        Src::restore(src);
        errno = st->_errno;
        return FAILED;
    }
    if (in.left > 0 && out.left == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return FAILED;
    }
    return st->num_nonidentical;
}

// What a module's binding hands the engine for its pair.
template <class A, class B>
size_t pair_loop(generic_iconv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft) {
    if (inbuf == nullptr || *inbuf == nullptr) return reset(st, outbuf, outbytesleft);
    return convert<codec_side<A>, codec_side<B>>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace icv

#endif
