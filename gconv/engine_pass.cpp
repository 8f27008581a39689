// The engine driven on stack storage: a conversion state and the codecs'
// user data are set up for each call from the state word and written back
// to it afterwards, so nothing is allocated and nothing outlives the call.

#include "engine_pass.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "encoding_common.h"
#include "hzgb2312_state.h"
#include "icv_assert.h"
#include "icv_binding.h"
#include "loop.h"

namespace icvgconv {
namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr size_t UNIT = 4;
// HZ-to-HZ goes through a UCS-4 batch of this size.
constexpr size_t BATCH_BYTES = 4096;
// What the loop gets, swapped, of host-order input where the run stopped:
// the character it stopped at and a few after it.
constexpr size_t STOP_SLICE_BYTES = 64;

// Room for either codec's user data.
union udata_slot {
    unsigned char hz[HZGB2312_UDATA_ROOM];
    std::max_align_t align;
};

struct engine {
    generic_iconv_state st;
    udata_slot from_slot;
    udata_slot to_slot;
};

// The codecs' init_udata only re-initialises user data that already exists,
// so pointing the state at the slots first keeps them off the heap.
enum class pair { forward, reverse, none };

void open_engine(engine &e, const enc_desc *from, const enc_desc *to, pair p, const options &opt) {
    memset(&e.st, 0, sizeof e.st);
    e.st.from_enc = from;
    e.st.to_enc = to;
    // The pair's own loop, with the kernels of the processor's tier.
    if (p == pair::forward) {
        e.st.loop = icv::pair_loop<ucs4_codec, hz_codec>;
        e.st.kernels = pair_kernels_at<true>(ascii::widest_width());
    } else if (p == pair::reverse) {
        e.st.loop = icv::pair_loop<hz_codec, ucs4_codec>;
        e.st.kernels = pair_kernels_at<true>(ascii::widest_width());
    }
    if (opt.replace_lacking) {
        e.st.flags = CB_NON_ID_TRANSLITERATE;
        e.st.translit_fn = opt.translit;
    } else {
        // As the C library's converters do: a character the target has no
        // code for stops the call in front of it, as illegal input.
        e.st.flags = ICV_NON_ID_STOP;
    }
    e.st.from_enc_udata = &e.from_slot;
    e.st.to_enc_udata = &e.to_slot;
    if (from->init_udata) from->init_udata(&e.st.from_enc_udata);
    if (to->init_udata) to->init_udata(&e.st.to_enc_udata);
    ICV_ASSERT(e.st.from_enc_udata == &e.from_slot && e.st.to_enc_udata == &e.to_slot);
}

static_assert(bits::DECODER == (1u << HZGB2312_READER_WORD_BITS) - 1);
static_assert(bits::ENC_GB2312 == 1u << HZGB2312_READER_WORD_BITS && HZGB2312_WRITER_WORD_BITS == 1);

void load_reader(udata_slot &u, uint32_t state) { hzgb2312_set_reader_word(&u, state & bits::DECODER); }
uint32_t store_reader(const udata_slot &u) { return hzgb2312_reader_word(&u); }
void load_writer(udata_slot &u, uint32_t state) {
    hzgb2312_set_writer_word(&u, (state & bits::ENC_GB2312) ? 1u : 0u);
}
uint32_t store_writer(const udata_slot &u) { return hzgb2312_writer_word(&u) ? bits::ENC_GB2312 : 0u; }

// Big-endian units written by the engine, turned to host order in place.
void to_host_order(unsigned char *p, unsigned char *end) {
    ICV_ASSERT((end - p) % UNIT == 0);
    for (; p != end; p += UNIT) {
        const uint32_t v = load_be32(p);
        memcpy(p, &v, sizeof v);
    }
}

// One engine call.  The engine takes an empty input for a flush, so an
// empty input never reaches it.
size_t pass(engine &e, const unsigned char *&in, const unsigned char *inend, unsigned char *&out,
            unsigned char *outend) {
    ICV_ASSERT(in != inend);
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t il = static_cast<size_t>(inend - in);
    char *op = reinterpret_cast<char *>(out);
    size_t ol = static_cast<size_t>(outend - out);
    const size_t r = _generic_iconv(&e.st, &ip, &il, &op, &ol);
    in = reinterpret_cast<const unsigned char *>(ip);
    out = reinterpret_cast<unsigned char *>(op);
    return r;
}

// The engine counts a character as non-identical before writing it, so when
// writing it failed for lack of room the count includes a character that
// stays unconsumed.  It is the one at the input position; it was read
// successfully, and it was counted exactly when the writer has no code for
// it.
bool counted_before_writing(const engine &e, const unsigned char *at) {
    uint32_t inc = 0;
    const uint32_t ucs4 = load_be32(at);
    return e.st.to_enc->ucs4_to_inc(&inc, &ucs4, sizeof ucs4) <= 0;
}

outcome failure(int err) {
    if (err == E2BIG) return outcome::full;
    if (err == EINVAL) return outcome::incomplete;
    ICV_ASSERT(err == EILSEQ);
    return outcome::illegal;
}

// Host-order UCS-4 straight to HZ while it is ASCII or GB2312: the tier's
// kernel, the codec itself for the characters the kernel stops at, and the
// kernel again (it hands back after a few blocks of plain ASCII, for an
// ASCII kernel that host order does not have).  Anything else is left to
// the loop.
void host_order_run(engine &e, const unsigned char *&in, const unsigned char *inend, unsigned char *&out,
                    unsigned char *outend) {
    hz_codec::state &w = static_cast<codec_udata<hz_codec> *>(e.st.to_enc_udata)->live;
    const pair_kernels *k = static_cast<const pair_kernels *>(e.st.kernels);
    const unsigned char *const start = in;
    size_t way = 0;  // the pair loop's back-off from the kernel
    for (bool more = true; more;) {
        // Off the end of the room, as in the pair loop: a vector's scratch past
        // the kernel's output is written over before a call ends for lack of room.
        const size_t room = static_cast<size_t>(outend - out);
        size_t taken = 0;
        if (k->hz.from_ucs4host && room > icv::KERNEL_SLACK) {
            const ascii::hz_step step = k->hz.from_ucs4host(in, static_cast<size_t>(inend - in) / UNIT, out,
                                                            room - icv::KERNEL_SLACK, w.writing == hz::mode::gb2312);
            in += UNIT * step.chars;
            out += step.bytes;
            w.writing = step.gb ? hz::mode::gb2312 : hz::mode::ascii;
            taken = step.chars;
        }
        // The characters the codec takes before the kernel is tried again.
        // Without a kernel the codec goes on to the end.
        size_t left = k->hz.from_ucs4host ? icv::back_off(taken, way) : static_cast<size_t>(-1);
        for (; left != 0; --left) {
            if (static_cast<size_t>(inend - in) < UNIT) break;
            uint32_t v, inc;
            memcpy(&v, in, sizeof v);
            if (v == 0 || v == UCS4_BOM || !ucs4_legal(v) || !hz_codec::from_ucs4(v, inc)) break;
            const int n = hz_codec::write(&e.st, w, inc, out, static_cast<size_t>(outend - out));
            if (n == 0) {
                e.st._errno = 0;
                break;
            }
            in += UNIT;
            out += n;
        }
        // The burst ran out with the run going on: the kernel's turn.
        more = left == 0;
    }
    if (in != start) {
        e.st.saved_len = 0;
        ucs4_codec::settle(static_cast<codec_udata<ucs4_codec> *>(e.st.from_enc_udata)->live);
    }
}

// UCS-4 (big-endian, or host order in slices) to HZ.
outcome encode(bool host_order, const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    engine e;
    open_engine(e, &ucs4be_desc, &hzgb2312_desc, pair::forward, opt);
    load_writer(e.to_slot, state);
    outcome result = outcome::done;
    unsigned char slice[STOP_SLICE_BYTES];
    while (in != inend) {
        const unsigned char *src = in;
        const unsigned char *src_end = inend;
        if (host_order) {
            // Straight from the caller's bytes as far as the pair's run
            // goes; the loop gets only a slice from where it stopped.
            host_order_run(e, in, inend, out, outend);
            if (in == inend) break;
            if (out == outend) {
                result = outcome::full;
                break;
            }
            const size_t n = static_cast<size_t>(inend - in) < STOP_SLICE_BYTES
                                 ? static_cast<size_t>(inend - in)
                                 : STOP_SLICE_BYTES;
            const size_t whole = n - n % UNIT;
            // Written so that the compiler turns it into a vector byte swap.
            for (size_t i = 0; i < whole; i += UNIT) {
                uint32_t v;
                memcpy(&v, in + i, sizeof v);
                v = __builtin_bswap32(v);
                memcpy(slice + i, &v, sizeof v);
            }
            memcpy(slice + whole, in + whole, n - whole);
            src = slice;
            src_end = slice + n;
        }
        const unsigned char *p = src;
        const size_t r = pass(e, p, src_end, out, outend);
        in += p - src;
        if (r != FAILED) {
            irreversible += r / UNIT;
            continue;
        }
        const int err = e.st._errno;
        size_t nonidentical = e.st.num_nonidentical;
        if (err == E2BIG && out != outend && counted_before_writing(e, p)) nonidentical -= UNIT;
        irreversible += nonidentical / UNIT;
        result = failure(err);
        if (result != outcome::illegal || !opt.ignore) break;
        // The UCS-4 reader rejects whole units only.
        in += UNIT;
        ++irreversible;
        state |= bits::SKIPPED;
        result = outcome::done;
    }
    state = (state & ~bits::ENC_GB2312) | store_writer(e.to_slot);
    return result;
}

// The length of the illegal character at `in`, read the way the engine read
// it; the reader's state moves past it as it would under a discard policy.
size_t illegal_length(engine &e, const unsigned char *in, const unsigned char *inend) {
    e.st._errno = 0;
    uint32_t inc = 0;
    const int k = e.st.from_enc->read_char(&e.st, in, static_cast<size_t>(inend - in), &inc);
    e.st._errno = 0;
    ICV_ASSERT(k > 0 && k <= inend - in);
    return static_cast<size_t>(k);
}

// HZ to UCS-4 (big-endian, or host order).
outcome decode(bool host_order, const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    engine e;
    open_engine(e, &hzgb2312_desc, &ucs4be_desc, pair::reverse, opt);
    load_reader(e.from_slot, state);
    outcome result = outcome::done;
    while (in != inend) {
        unsigned char *const written = out;
        const size_t r = pass(e, in, inend, out, outend);
        if (host_order) to_host_order(written, out);
        // UCS-4 has a code for every value the reader produces.
        ICV_ASSERT(e.st.num_nonidentical == 0);
        if (r != FAILED) break;
        result = failure(e.st._errno);
        if (result != outcome::illegal || !opt.ignore) break;
        in += illegal_length(e, in, inend);
        ++irreversible;
        state |= bits::SKIPPED;
        result = outcome::done;
    }
    state = (state & ~bits::DECODER) | store_reader(e.from_slot);
    return result;
}

// HZ to HZ: read into a UCS-4 batch and write from it, so every character is
// checked against GB2312 on the way.  When the writer stops inside a batch,
// the reading is redone with the batch cut where the writer stopped.
outcome recode(const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    constexpr uint32_t READER = bits::DECODER | bits::SKIPPED;
    unsigned char batch[BATCH_BYTES];
    for (;;) {
        const unsigned char *const in0 = in;
        const uint32_t state0 = state;
        size_t read_irr = 0;
        size_t write_irr = 0;
        unsigned char *filled = batch;
        const outcome read = decode(false, opt, state, in, inend, filled, batch + sizeof batch, read_irr);
        const unsigned char *taken = batch;
        const outcome wrote = filled == batch ? outcome::done
                                              : encode(false, opt, state, taken, filled, out, outend, write_irr);
        if (taken != filled) {
            in = in0;
            state = (state & ~READER) | (state0 & READER);
            unsigned char *cut = batch;
            read_irr = 0;
            decode(false, opt, state, in, inend, cut, const_cast<unsigned char *>(taken), read_irr);
            ICV_ASSERT(cut == taken);
            irreversible += read_irr + write_irr;
            return wrote;
        }
        irreversible += read_irr + write_irr;
        if (read != outcome::full) return read;
    }
}

}  // namespace

outcome convert(form from, form to, const options &opt, uint32_t &state, const unsigned char *&in,
                const unsigned char *inend, unsigned char *&out, unsigned char *outend,
                size_t &irreversible) {
    if (to == form::hz) {
        if (from == form::hz) return recode(opt, state, in, inend, out, outend, irreversible);
        return encode(from == form::internal, opt, state, in, inend, out, outend, irreversible);
    }
    ICV_ASSERT(from == form::hz);
    return decode(to == form::internal, opt, state, in, inend, out, outend, irreversible);
}

outcome finish(form /*from*/, form to, uint32_t &state, unsigned char *&out, unsigned char *outend) {
    if (to == form::hz) {
        engine e;
        open_engine(e, &ucs4be_desc, &hzgb2312_desc, pair::none, options{});
        load_writer(e.to_slot, state);
        char *op = reinterpret_cast<char *>(out);
        size_t ol = static_cast<size_t>(outend - out);
        if (_generic_iconv(&e.st, nullptr, nullptr, &op, &ol) == FAILED) return outcome::full;
        out = reinterpret_cast<unsigned char *>(op);
        ICV_ASSERT(store_writer(e.to_slot) == 0);
    }
    state = 0;
    return outcome::done;
}

}  // namespace icvgconv
