// The engine driven on stack storage: a conversion state and the codecs'
// user data are set up for each call from the state word and written back
// to it afterwards, so nothing is allocated and nothing outlives the call.

#include "engine_pass.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "gb2312_tables.h"
#include "hzgb2312_udata.h"
#include "icv_assert.h"

namespace icvgconv {
namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr size_t UNIT = 4;
// Host-order input is converted in slices of this size; HZ-to-HZ goes
// through a UCS-4 batch of the same size.
constexpr size_t SLICE_BYTES = 4096;

// Room for either codec's user data: the HZ record, or the UCS-4 codec's
// private record, which is a few bytes.
union udata_slot {
    ust hz;
    std::max_align_t room[4];
};

struct engine {
    generic_iconv_state st;
    udata_slot from_slot;
    udata_slot to_slot;
};

// The codecs' init_udata only re-initialises user data that already exists,
// so pointing the state at the slots first keeps them off the heap.
void open_engine(engine &e, const enc_desc *from, const enc_desc *to, const options &opt) {
    memset(&e.st, 0, sizeof e.st);
    e.st.from_enc = from;
    e.st.to_enc = to;
    if (opt.translit) {
        e.st.flags = CB_NON_ID_TRANSLITERATE;
        e.st.translit_fn = opt.translit;
    }
    e.st.from_enc_udata = &e.from_slot;
    e.st.to_enc_udata = &e.to_slot;
    if (from->init_udata) from->init_udata(&e.st.from_enc_udata);
    if (to->init_udata) to->init_udata(&e.st.to_enc_udata);
    ICV_ASSERT(e.st.from_enc_udata == &e.from_slot && e.st.to_enc_udata == &e.to_slot);
}

void load_reader(ust &u, uint32_t state) {
    const hz_states h = {
        static_cast<unsigned char>((state >> bits::DEC_GSTATE_SHIFT) & 3u),
        static_cast<unsigned char>((state >> bits::DEC_RECOVER_SHIFT) & 3u),
        static_cast<unsigned char>((state & bits::DEC_GB2312) ? SHIFT_GB2312 : SHIFT_ASCII)};
    u.curr_states = h;
    u.saved_states = h;
}

uint32_t store_reader(const ust &u) {
    const hz_states &h = u.curr_states;
    ICV_ASSERT(h._gstate <= G3 && h._recover_gstate <= G3);
    ICV_ASSERT(h._shift_state == SHIFT_ASCII || h._shift_state == SHIFT_GB2312);
    return (uint32_t{h._gstate} << bits::DEC_GSTATE_SHIFT) |
           (uint32_t{h._recover_gstate} << bits::DEC_RECOVER_SHIFT) |
           (h._shift_state == SHIFT_GB2312 ? bits::DEC_GB2312 : 0u);
}

void load_writer(ust &u, uint32_t state) {
    u.curr_states._shift_state = (state & bits::ENC_GB2312) ? SHIFT_GB2312 : SHIFT_ASCII;
    u.saved_states = u.curr_states;
}

uint32_t store_writer(const ust &u) {
    ICV_ASSERT(u.curr_states._shift_state == SHIFT_ASCII ||
               u.curr_states._shift_state == SHIFT_GB2312);
    return u.curr_states._shift_state == SHIFT_GB2312 ? bits::ENC_GB2312 : 0u;
}

uint32_t load_be(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t load_host(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Big-endian units written by the engine, turned to host order in place.
void to_host_order(unsigned char *p, unsigned char *end) {
    ICV_ASSERT((end - p) % UNIT == 0);
    for (; p != end; p += UNIT) {
        const uint32_t v = load_be(p);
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
    const uint32_t ucs4 = load_be(at);
    return e.st.to_enc->ucs4_to_inc(&inc, &ucs4, sizeof ucs4) <= 0;
}

outcome failure(int err) {
    if (err == E2BIG) return outcome::full;
    if (err == EINVAL) return outcome::incomplete;
    ICV_ASSERT(err == EILSEQ);
    return outcome::illegal;
}

// UCS-4 (big-endian, or host order in slices) to HZ.
outcome encode_engine(bool host_order, const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    engine e;
    open_engine(e, &ucs4be_desc, &hzgb2312_desc, opt);
    load_writer(e.to_slot.hz, state);
    outcome result = outcome::done;
    unsigned char slice[SLICE_BYTES];
    while (in != inend) {
        const unsigned char *src = in;
        const unsigned char *src_end = inend;
        if (host_order) {
            const size_t n = static_cast<size_t>(inend - in) < SLICE_BYTES
                                 ? static_cast<size_t>(inend - in)
                                 : SLICE_BYTES;
            const size_t whole = n - n % UNIT;
            for (size_t i = 0; i < whole; i += UNIT) store_be(slice + i, load_host(in + i));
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
    state = (state & ~bits::ENC_GB2312) | store_writer(e.to_slot.hz);
    return result;
}

outcome encode(bool host_order, const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible);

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
    open_engine(e, &hzgb2312_desc, &ucs4be_desc, opt);
    load_reader(e.from_slot.hz, state);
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
    state = (state & ~bits::DECODER) | store_reader(e.from_slot.hz);
    return result;
}

// HZ to HZ: read into a UCS-4 batch and write from it, so every character is
// checked against GB2312 on the way.  When the writer stops inside a batch,
// the reading is redone with the batch cut where the writer stopped.
outcome recode(const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    constexpr uint32_t READER = bits::DECODER | bits::SKIPPED;
    unsigned char batch[SLICE_BYTES];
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

// A record: the bytes in bits 0-31, first byte lowest; their number in bits
// 32-39; flags above.  A zero record is a character not recorded.
struct char_table {
    static constexpr uint64_t NONIDENTICAL = uint64_t{1} << 40;  // counted, replaced
    static constexpr uint64_t GB2312_AFTER = uint64_t{1} << 41;  // writer in a GB2312 run after it
    static constexpr uint64_t RECORDED = uint64_t{1} << 42;
    static constexpr size_t MAX_BYTES = 4;
    static constexpr uint32_t CHARS = 0x10000;
    // [code point][writer in a GB2312 run]: both records of a character side
    // by side, so that they are fetched before the mode is known.
    uint64_t r[CHARS][2];
};

namespace {

void record(char_table &t, engine &e, uint32_t c) {
    for (uint32_t mode = 0; mode < 2; ++mode) {
        unsigned char in[UNIT];
        unsigned char out[4 * char_table::MAX_BYTES];
        store_be(in, c);
        load_writer(e.to_slot.hz, mode ? bits::ENC_GB2312 : 0u);
        const unsigned char *p = in;
        unsigned char *o = out;
        const size_t r = pass(e, p, in + UNIT, o, out + sizeof out);
        const size_t len = static_cast<size_t>(o - out);
        if (r == FAILED || p != in + UNIT || len > char_table::MAX_BYTES) continue;
        uint64_t rec = char_table::RECORDED | (uint64_t{len} << 32);
        for (size_t i = 0; i < len; ++i) rec |= uint64_t{out[i]} << (8 * i);
        if (r != 0) rec |= char_table::NONIDENTICAL;
        if (store_writer(e.to_slot.hz)) rec |= char_table::GB2312_AFTER;
        t.r[c][mode] = rec;
    }
}

}  // namespace

// Recording every character would cost the engine's time for 2 x 65536 of
// them at each step init; the ones worth it are ASCII and those the GB2312
// table has.  Which characters are recorded only decides speed: any other
// is converted by the engine when it comes.  Zeroed memory from the
// allocator stays unmapped where nothing is recorded.
char_table *record_char_table() {
    char_table *t = static_cast<char_table *>(calloc(1, sizeof(char_table)));
    if (t == nullptr) return nullptr;
    engine e;
    open_engine(e, &ucs4be_desc, &hzgb2312_desc, options{});
    for (uint32_t c = 0; c < 0x80; ++c) record(*t, e, c);
    for (const gb2312_map &m : unicode_gb2312_tab)
        if (m.ucs4 < char_table::CHARS) record(*t, e, m.ucs4);
    return t;
}

void free_char_table(char_table *table) { free(table); }

namespace {

size_t record_length(uint64_t rec) { return static_cast<size_t>(rec >> 32) & 0xFF; }

// Writes exactly the record's bytes.
inline unsigned char *put(unsigned char *o, uint64_t rec) {
    const size_t len = record_length(rec);
    switch (len) {
    case 4: o[3] = static_cast<unsigned char>(rec >> 24); [[fallthrough]];
    case 3: o[2] = static_cast<unsigned char>(rec >> 16); [[fallthrough]];
    case 2: o[1] = static_cast<unsigned char>(rec >> 8); [[fallthrough]];
    case 1: o[0] = static_cast<unsigned char>(rec); break;
    default: break;
    }
    return o + len;
}

// Writes the record's bytes as one 4-byte store that ends where they end:
// the store's first bytes rewrite, unchanged, the last bytes already
// written (`tail`, in memory order), so no byte past the record is touched.
// Needs 4 bytes written before `o` by the same call.
inline unsigned char *put_after(unsigned char *o, uint64_t rec, uint32_t &tail) {
    const size_t len = record_length(rec);
    tail = static_cast<uint32_t>((uint64_t{tail} >> (8 * len)) |
                                 ((rec & 0xFFFFFFFFu) << (8 * (4 - len))));
    memcpy(o + len - 4, &tail, sizeof tail);
    return o + len;
}

// The engine's rules, in the engine's order: a full output stops before
// anything else is looked at, then a partial unit is incomplete input, then
// a character without enough room stops before it.  While there is input
// and room for a whole batch of the longest records, the checks are made
// once per batch.
template <bool HostOrder>
outcome replay(const char_table &t, const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    // A record is replayed when it exists and, with transliteration on, is
    // not a replacement.
    const uint64_t check = opt.translit ? (char_table::RECORDED | char_table::NONIDENTICAL)
                                        : char_table::RECORDED;
    const unsigned char *p = in;
    unsigned char *o = out;
    size_t mode = (state & bits::ENC_GB2312) ? 1 : 0;
    size_t replaced = 0;
    uint32_t tail = 0;
    outcome result = outcome::done;
    for (;;) {
        if (o - out >= 4) memcpy(&tail, o - 4, sizeof tail);
        size_t batch = static_cast<size_t>(inend - p) / UNIT;
        const size_t room = static_cast<size_t>(outend - o) / char_table::MAX_BYTES;
        if (room < batch) batch = room;
        const unsigned char *const batch_end = p + batch * UNIT;
        while (p != batch_end) {
            const uint32_t c = HostOrder ? load_host(p) : load_be(p);
            if (c >= char_table::CHARS) break;
            const uint64_t r0 = t.r[c][0];
            const uint64_t r1 = t.r[c][1];
            const uint64_t rec = mode ? r1 : r0;
            if ((rec & check) != char_table::RECORDED) break;
            if (o - out >= 4) {
                o = put_after(o, rec, tail);
            } else {
                o = put(o, rec);
                if (o - out >= 4) memcpy(&tail, o - 4, sizeof tail);
            }
            p += UNIT;
            mode = (rec & char_table::GB2312_AFTER) ? 1 : 0;
            replaced += (rec & char_table::NONIDENTICAL) ? 1 : 0;
        }
        if (p == inend) break;
        if (p == batch_end) {
            // Near the end of the room or the input: one character, checked.
            if (o == outend) {
                result = outcome::full;
                break;
            }
            if (static_cast<size_t>(inend - p) < UNIT) {
                result = outcome::incomplete;
                break;
            }
            const uint32_t c = HostOrder ? load_host(p) : load_be(p);
            const uint64_t rec = c < char_table::CHARS ? t.r[c][mode] : 0;
            if ((rec & check) == char_table::RECORDED) {
                if (record_length(rec) > static_cast<size_t>(outend - o)) {
                    result = outcome::full;
                    break;
                }
                o = put(o, rec);
                p += UNIT;
                mode = (rec & char_table::GB2312_AFTER) ? 1 : 0;
                replaced += (rec & char_table::NONIDENTICAL) ? 1 : 0;
                continue;
            }
        }
        // Not recorded: this one character goes through the engine.
        state = (state & ~bits::ENC_GB2312) | (mode ? bits::ENC_GB2312 : 0u);
        result = encode_engine(HostOrder, opt, state, p, p + UNIT, o, outend, irreversible);
        mode = (state & bits::ENC_GB2312) ? 1 : 0;
        if (result != outcome::done) break;
    }
    in = p;
    out = o;
    irreversible += replaced;
    state = (state & ~bits::ENC_GB2312) | (mode ? bits::ENC_GB2312 : 0u);
    return result;
}

outcome encode(bool host_order, const options &opt, uint32_t &state, const unsigned char *&in,
               const unsigned char *inend, unsigned char *&out, unsigned char *outend,
               size_t &irreversible) {
    if (opt.table) {
        if (host_order) return replay<true>(*opt.table, opt, state, in, inend, out, outend, irreversible);
        return replay<false>(*opt.table, opt, state, in, inend, out, outend, irreversible);
    }
    return encode_engine(host_order, opt, state, in, inend, out, outend, irreversible);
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
        open_engine(e, &ucs4be_desc, &hzgb2312_desc, options{});
        load_writer(e.to_slot.hz, state);
        char *op = reinterpret_cast<char *>(out);
        size_t ol = static_cast<size_t>(outend - out);
        if (_generic_iconv(&e.st, nullptr, nullptr, &op, &ol) == FAILED) return outcome::full;
        out = reinterpret_cast<unsigned char *>(op);
        ICV_ASSERT(store_writer(e.to_slot.hz) == 0);
    }
    state = 0;
    return outcome::done;
}

}  // namespace icvgconv
