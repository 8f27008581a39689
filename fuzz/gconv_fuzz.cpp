// The gconv bridge's step function, called the way the C library calls it:
// as the last step, writing into the caller's buffer with the room the plan
// gives, or in the middle of a chain with a buffer of its own, in front of a
// step that takes whole UCS-4 units up to a budget (or, for HZ output, in
// front of another bridge step reading it back), with //IGNORE and
// //TRANSLIT; input fed in pieces, a flush at the end.
//
// Input: a control byte (bits 0-2: the direction; bit 3: middle step; bit 4:
// //IGNORE; bit 5: //TRANSLIT; bit 6: token payload), the size of the
// step's own buffer, the plan's length (low 7 bits of one byte), the plan,
// the payload.
//
// Checks: the bytes that come out of the chain, where it stops and the
// irreversible count against the modules' conversion of the same input
// (discarding illegal input for //IGNORE, transliterating for //TRANSLIT,
// and without it stopping at, or under //IGNORE dropping, what GB2312
// lacks): the count is the modules' non-identical characters plus the
// illegal reads skipped; the flush closes the text.

#include <dlfcn.h>
#include <gconv.h>

#include "fuzz_model.h"
#include "fuzz_tokens.h"
#include "icvhz/translit.h"

extern "C" int icv_gconv(struct __gconv_step *, struct __gconv_step_data *, const unsigned char **,
                         const unsigned char *, unsigned char **, size_t *, int, int);
extern "C" int gconv_init(struct __gconv_step *);
extern "C" void gconv_end(struct __gconv_step *);

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 12;
constexpr const char *UCS4 = "ISO-10646/UCS4/";
constexpr const char *HZ = "HZ-GB2312//";
constexpr const char *INTERNAL = "INTERNAL";

struct direction {
    const char *from, *to;
};
constexpr direction DIRECTIONS[] = {
    {UCS4, HZ}, {INTERNAL, HZ}, {HZ, UCS4}, {HZ, INTERNAL}, {HZ, HZ},
};

// How the C library keeps a loaded step's function pointer (x86-64).
constexpr uintptr_t GUARD = 0x5DEECE66Dull * 0x9E3779B97F4A7C15ull;
__gconv_fct mangle(__gconv_fct f) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(f) ^ GUARD;
    return reinterpret_cast<__gconv_fct>((v << 17) | (v >> 47));
}

// The last step of a middle chain: whole 4-byte units, at most `budget`.
struct sink {
    bytes got;
    size_t budget = 0;
    int flushes = 0;
};

int sink_fct(struct __gconv_step *step, struct __gconv_step_data *, const unsigned char **inptrp,
             const unsigned char *inend, unsigned char **, size_t *, int do_flush, int) {
    sink *s = static_cast<sink *>(step->__data);
    if (do_flush) {
        ++s->flushes;
        return __GCONV_OK;
    }
    size_t n = static_cast<size_t>(inend - *inptrp);
    FUZZ_CHECK(n % 4 == 0, "the step passed on %zu bytes, not whole units", n);
    if (n > s->budget) n = s->budget - s->budget % 4;
    s->got.insert(s->got.end(), *inptrp, *inptrp + n);
    *inptrp += n;
    s->budget -= n;
    return *inptrp == inend ? __GCONV_EMPTY_INPUT : __GCONV_FULL_OUTPUT;
}

struct chain {
    std::vector<__gconv_step> steps;
    std::vector<__gconv_step_data> data;
    std::vector<bytes> buffers;
    sink s;
    int marker = 0;

    chain(const std::vector<direction> &names, size_t buffer_bytes, int flags, bool with_sink)
        : steps(names.size() + with_sink), data(names.size() + with_sink), buffers(names.size()) {
        for (size_t i = 0; i < names.size(); ++i) {
            __gconv_step &st = steps[i];
            std::memset(&st, 0, sizeof st);
            st.__shlib_handle = reinterpret_cast<struct __gconv_loaded_object *>(&marker);
            st.__from_name = const_cast<char *>(names[i].from);
            st.__to_name = const_cast<char *>(names[i].to);
            st.__fct = mangle(icv_gconv);
            FUZZ_CHECK(gconv_init(&st) == __GCONV_OK, "init refused %s -> %s", names[i].from,
                       names[i].to);
            // The C library's buffers hold at least the longest output of one character.
            buffers[i].resize(std::max<size_t>(buffer_bytes, static_cast<size_t>(st.__max_needed_to)));
        }
        if (with_sink) {
            __gconv_step &last = steps.back();
            std::memset(&last, 0, sizeof last);
            last.__fct = sink_fct;
            last.__data = &s;
        }
        for (size_t i = 0; i < data.size(); ++i) {
            std::memset(&data[i], 0, sizeof data[i]);
            data[i].__flags = (i + 1 == data.size() ? __GCONV_IS_LAST : 0) | flags;
            data[i].__statep = &data[i].__state;
            if (i < buffers.size()) {
                data[i].__outbuf = buffers[i].data();
                data[i].__outbufend = buffers[i].data() + buffers[i].size();
            }
        }
    }
    ~chain() {
        for (size_t i = 0; i < buffers.size(); ++i) gconv_end(&steps[i]);
    }
    chain(const chain &) = delete;
    chain &operator=(const chain &) = delete;
};

struct chain_result {
    bytes out;
    size_t irreversible = 0;
    bool stopped = false;  // illegal input without //IGNORE
    bool incomplete = false;
    bool reported = false;  // //IGNORE said it dropped something
    size_t stop_pos = 0;
};

// The input in pieces of the plan's sizes, what is left unconsumed carried
// into the next piece, as iconv(3) callers do.  For the last step, every
// call gets the room the plan says and the caller drains its buffer.
chain_result run_chain(chain &c, bool last, const bytes &in, tape &plan) {
    chain_result r;
    __gconv_step_data &d0 = c.data[0];
    bytes out_buf;
    auto set_room = [&](size_t room) {
        out_buf.assign(room + 1, 0);
        d0.__outbuf = out_buf.data();
        d0.__outbufend = out_buf.data() + room;
    };
    auto take_out = [&] {
        r.out.insert(r.out.end(), out_buf.data(), d0.__outbuf);
        d0.__outbuf = out_buf.data();
    };
    size_t pos = 0, fed = 0;
    int rounds = 0;
    while (pos < in.size() || fed < in.size()) {
        const uint8_t b = plan.next();
        fed = b == 0 ? in.size() : std::min(in.size(), fed + b % 24 + 1);
        size_t room = plan.next() % 48;
        for (;;) {
            FUZZ_CHECK(++rounds < 200000, "no progress");
            if (last) set_room(room);
            c.s.budget = 4 * (plan.next() % 8) + (plan.done() ? 1u << 20 : 4);
            const unsigned char *p = in.data() + pos;
            const unsigned char *end = in.data() + fed;
            const int status = icv_gconv(&c.steps[0], &d0, &p, end, nullptr, &r.irreversible, 0, 0);
            if (last) take_out();
            const size_t used = static_cast<size_t>(p - (in.data() + pos));
            pos += used;
            if (status == __GCONV_FULL_OUTPUT) {
                if (used == 0) room = room * 2 + 8;
                continue;
            }
            if (status == __GCONV_ILLEGAL_INPUT) {
                if (p == end && (d0.__flags & __GCONV_IGNORE_ERRORS)) {
                    r.reported = true;
                    break;
                }
                r.stopped = true;
                r.stop_pos = pos;
                goto end;
            }
            if (status == __GCONV_INCOMPLETE_INPUT) {
                if (fed == in.size()) {
                    r.incomplete = true;
                    r.stop_pos = pos;
                    goto end;
                }
                break;
            }
            FUZZ_CHECK(status == __GCONV_EMPTY_INPUT && p == end, "status %d with %zu bytes left",
                       status, static_cast<size_t>(end - p));
            break;
        }
    }
end:
    // The text ends with a flush, after a stop too.
    for (size_t room = plan.next() % 4;; room = room * 2 + 1) {
        FUZZ_CHECK(++rounds < 200000, "the flush makes no progress");
        if (last) set_room(room);
        c.s.budget = 1u << 20;
        const int status = icv_gconv(&c.steps[0], &d0, nullptr, nullptr, nullptr, &r.irreversible, 1, 0);
        if (last) take_out();
        if (status == __GCONV_OK) break;
        FUZZ_CHECK(status == __GCONV_FULL_OUTPUT, "flush status %d", status);
    }
    return r;
}

// The modules' conversion of the whole input, one call and a flush.
struct module_result {
    bytes out;
    size_t nonidentical = 0;  // characters
    bool stopped = false;
    int err = 0;
    size_t stop_pos = 0;
};

module_result convert_module(const enc_desc *from, const enc_desc *to, uint32_t flags, const bytes &in) {
    generic_iconv_state *cd = open_pair_with_run(from, to);
    int arg = static_cast<int>(flags);
    FUZZ_CHECK(_icv_iconvctl(cd, REQ_SET_FLAGS, &arg) == 0, "REQ_SET_FLAGS");
    module_result m;
    call_result r = guarded_convert(cd, in.data(), in.size(), 80 * in.size() + 64);
    m.out = r.out;
    if (r.ret == FAILED) {
        FUZZ_CHECK(r.err != E2BIG, "E2BIG with ample room");
        m.stopped = true;
        m.err = r.err;
        m.stop_pos = r.consumed;
        m.nonidentical = r.nonid_field / 4;
    } else {
        m.nonidentical = r.ret / (from == &ucs4be_desc ? 4 : 1);
    }
    call_result f = guarded_flush(cd, 64, end_kind::flush, false);
    FUZZ_CHECK(f.ret == 0, "flush failed");
    m.out.insert(m.out.end(), f.out.begin(), f.out.end());
    _icv_close(cd);
    return m;
}

void swap_units(bytes &b) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
}

// Illegal reads in HZ input (the format's tokens), and where reading stops.
size_t hz_illegal_reads(const bytes &in) {
    hz_tokenizer tz{in.data(), in.size()};
    size_t n = 0;
    for (size_t pos = 0; pos < in.size();) {
        const token t = tz.next(pos);
        if (t.kind == tok::incomplete) break;
        n += t.kind == tok::illegal;
        pos = t.end;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dlopen(icv_translit_path, RTLD_NOW | RTLD_NODELETE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::choose_tier(data, size);
    if (size < 3) return 0;
    const uint8_t control = data[0];
    const direction dir = DIRECTIONS[(control & 7) % 5];
    const bool middle = control & 8, ignore = control & 16;
    const bool translit = control & 32;
    const size_t buffer_bytes = data[1] < 128 ? data[1] % 40 + 1 : 8160u * 4;
    const size_t plan_len = std::min<size_t>(data[2] & 127, size - 3);
    tape plan{data + 3, plan_len};
    const uint8_t *payload = data + 3 + plan_len;
    const size_t payload_len = std::min(size - 3 - plan_len, INPUT_LIMIT);
    const bool from_hz = dir.from == HZ, to_hz = dir.to == HZ;
    bytes in = !(control & 64) ? bytes(payload, payload + payload_len)
               : from_hz       ? hz_tokens(payload, payload_len, INPUT_LIMIT)
                               : ucs4_tokens(payload, payload_len, INPUT_LIMIT);

    const int gflags = (ignore ? __GCONV_IGNORE_ERRORS : 0) | (translit ? __GCONV_TRANSLIT : 0);
    std::vector<direction> names{dir};
    // HZ output goes on to a step that reads HZ, whose output the sink takes.
    if (middle && to_hz) names.push_back({HZ, UCS4});
    chain c(names, buffer_bytes, gflags, middle);
    const chain_result got = run_chain(c, !middle, in, plan);

    // The modules on the same input; host order goes through big-endian.
    // As the C library's converters, without //TRANSLIT a character GB2312
    // lacks is illegal input: an error, or dropped and counted under //IGNORE.
    const bool strict = to_hz && !from_hz && !translit;
    const uint32_t mflags = (ignore ? CB_ILLEGAL_DISCARD | (strict ? CB_NON_ID_DISCARD : 0u) : 0u) |
                            (translit && to_hz && !from_hz ? CB_NON_ID_TRANSLITERATE : 0u);
    bytes be = in;
    if (dir.from == INTERNAL) swap_units(be);
    module_result m;
    size_t illegal = 0;
    if (!from_hz) {
        size_t lacking = be.size();  // the first character GB2312 lacks
        for (size_t i = 0; i + 4 <= be.size() && lacking == be.size(); i += 4) {
            const uint32_t v = get_be32(&be[i]);
            if (model_ucs4_legal(v) && v != 0 && v != 0xFEFF && !hz_encodable(v)) lacking = i;
        }
        if (strict && !ignore && lacking < be.size()) {
            m = convert_module(&ucs4be_desc, &hzgb2312_desc, mflags,
                               bytes(be.begin(), be.begin() + static_cast<long>(lacking)));
            if (!m.stopped) {
                m.stopped = true;
                m.err = EILSEQ;
                m.stop_pos = lacking;
            }
        } else {
            m = convert_module(&ucs4be_desc, &hzgb2312_desc, mflags, be);
        }
        for (size_t i = 0; i + 4 <= be.size(); i += 4) illegal += !model_ucs4_legal(get_be32(&be[i]));
    } else {
        m = convert_module(&hzgb2312_desc, &ucs4be_desc, mflags, be);
        illegal = hz_illegal_reads(be);
        if (to_hz) {
            // All the reader gives is GB2312 or ASCII: nothing non-identical.
            module_result w = convert_module(&ucs4be_desc, &hzgb2312_desc, 0, m.out);
            FUZZ_CHECK(!w.stopped && w.nonidentical == 0, "decoded text does not encode");
            m.out = w.out;
        }
    }
    bytes expected = m.out;
    if (middle && to_hz) {
        module_result back = convert_module(&hzgb2312_desc, &ucs4be_desc, 0, expected);
        FUZZ_CHECK(!back.stopped, "HZ written by the module does not read back");
        expected = back.out;
    }
    if (dir.to == INTERNAL) swap_units(expected);
    const bytes &out = middle ? c.s.got : got.out;
    FUZZ_CHECK(out == expected, "bridge output differs from the modules' at byte %zu (%zu vs %zu)",
               first_difference(out, expected), out.size(), expected.size());

    // In HZ a stop may fall before or after escapes that give no character.
    token_layout<hz_tokenizer> layout;
    if (from_hz) layout.init(be.data(), be.size());
    auto same_stop = [&](size_t a, size_t b) { return from_hz ? layout.same_stop(a, b) : a == b; };
    if (m.stopped && m.err == EILSEQ) {
        FUZZ_CHECK(!ignore, "illegal input stopped the modules with discarding on");
        FUZZ_CHECK(got.stopped && same_stop(got.stop_pos, m.stop_pos), "bridge stopped %d at %zu, modules at %zu",
                   got.stopped, got.stop_pos, m.stop_pos);
        FUZZ_CHECK(got.irreversible == m.nonidentical, "irreversible %zu, modules counted %zu",
                   got.irreversible, m.nonidentical);
        return 0;
    }
    FUZZ_CHECK(!got.stopped, "the bridge stopped at %zu on input the modules take", got.stop_pos);
    if (m.stopped) {
        FUZZ_CHECK(got.incomplete && same_stop(got.stop_pos, m.stop_pos), "incomplete end: bridge %d at %zu, modules at %zu",
                   got.incomplete, got.stop_pos, m.stop_pos);
    } else {
        FUZZ_CHECK(!got.incomplete, "the bridge found an incomplete end the modules did not");
    }
    // Illegal input is only met with //IGNORE here, and each read skipped counts.
    const size_t skipped = ignore ? illegal : 0;
    FUZZ_CHECK(got.irreversible == m.nonidentical + skipped, "irreversible %zu, expected %zu + %zu",
               got.irreversible, m.nonidentical, skipped);
    if (!got.incomplete)
        FUZZ_CHECK(got.reported == (skipped + (strict ? m.nonidentical : 0) != 0),
                   "//IGNORE reported a drop %d with %zu skipped", got.reported, skipped);
    if (middle) FUZZ_CHECK(c.s.flushes == 1, "the next step was flushed %d times", c.s.flushes);
    return 0;
}
