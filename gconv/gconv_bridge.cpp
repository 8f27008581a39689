// HZ-GB2312 as a module of the C library's own iconv: the three entry points
// it looks up after loading the file, in front of the engine and codecs.
//
// A step is shared by every descriptor that uses it and may be called from
// many threads at once, so its data is fixed at init.  A descriptor's state
// lives in the 8 bytes the C library keeps per step and descriptor; bits 0-2
// of the count are the C library's, the state word sits above them.

#include <dlfcn.h>
#include <errno.h>
#include <gconv.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "engine_pass.h"
#include "icv_binding.h"
#include "icv_assert.h"
#include "icvhz/translit.h"

extern "C" int icv_gconv(struct __gconv_step *, struct __gconv_step_data *, const unsigned char **,
                         const unsigned char *, unsigned char **, size_t *, int, int);

using icvgconv::form;
using icvgconv::outcome;

namespace {

constexpr int STATE_SHIFT = 3;
constexpr int RESERVED_BITS = (1 << STATE_SHIFT) - 1;

struct direction {
    const char *from_name;
    const char *to_name;
    form from;
    form to;
};

// The names the C library hands over are canonical: upper case, aliases
// resolved, two slashes.
constexpr direction DIRECTIONS[] = {
    {"ISO-10646/UCS4/", "HZ-GB2312//", form::ucs4be, form::hz},
    {"INTERNAL", "HZ-GB2312//", form::internal, form::hz},
    {"HZ-GB2312//", "ISO-10646/UCS4/", form::hz, form::ucs4be},
    {"HZ-GB2312//", "INTERNAL", form::hz, form::internal},
    {"HZ-GB2312//", "HZ-GB2312//", form::hz, form::hz},
};
constexpr size_t DIRECTION_COUNT = sizeof DIRECTIONS / sizeof DIRECTIONS[0];

struct step_data {
    const direction *dir;
    void *translit_lib;
    icv_translit_fn translit_fn;
};

// Used when init cannot allocate: the step then works without
// transliteration.  The C library ignores what a repeated init returns, so
// init must not fail once the names are known.
const step_data WITHOUT_TRANSLIT[DIRECTION_COUNT] = {
    {&DIRECTIONS[0], nullptr, nullptr}, {&DIRECTIONS[1], nullptr, nullptr},
    {&DIRECTIONS[2], nullptr, nullptr}, {&DIRECTIONS[3], nullptr, nullptr},
    {&DIRECTIONS[4], nullptr, nullptr},
};

bool is_fallback(const void *p) {
    for (const step_data &s : WITHOUT_TRANSLIT)
        if (p == &s) return true;
    return false;
}

const direction *find_direction(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return nullptr;
    for (const direction &d : DIRECTIONS)
        if (strcmp(d.from_name, from) == 0 && strcmp(d.to_name, to) == 0) return &d;
    return nullptr;
}

uintptr_t rotate_right(uintptr_t v, int n) { return (v >> n) | (v << (64 - n)); }

// The C library stores the function pointers of a loaded step mangled with a
// per-process guard (x86-64: xor with the guard, then rotate left by 17) and
// those of its built-in steps plain.  The guard follows from this step's own
// stored pointer, which is known to be icv_gconv.
__gconv_fct next_function(const struct __gconv_step *step) {
    const struct __gconv_step *next = step + 1;
    if (next->__shlib_handle == nullptr) return next->__fct;
    const uintptr_t guard = rotate_right(reinterpret_cast<uintptr_t>(step->__fct), 17) ^
                            reinterpret_cast<uintptr_t>(&icv_gconv);
    return reinterpret_cast<__gconv_fct>(rotate_right(reinterpret_cast<uintptr_t>(next->__fct), 17) ^
                                         guard);
}

// Above the engine's state word: how many bytes of the output of the
// character at the input position the next step has already taken.  A
// step that reads HZ may stop inside the several characters one
// transliteration gives, or between a shift and its character, where this
// step cannot stop.
constexpr int PASSED_SHIFT = 7;
constexpr uint32_t PASSED_MAX = 0xFFFFu;
static_assert(icvgconv::bits::ALL < (1u << PASSED_SHIFT));
static_assert(STATE_SHIFT + PASSED_SHIFT + 16 < 31);

uint32_t load_state(const __mbstate_t *ps) {
    return (static_cast<uint32_t>(ps->__count) >> STATE_SHIFT) & icvgconv::bits::ALL;
}

size_t load_passed(const __mbstate_t *ps) {
    return (static_cast<uint32_t>(ps->__count) >> (STATE_SHIFT + PASSED_SHIFT)) & PASSED_MAX;
}

void store_state(__mbstate_t *ps, uint32_t state, size_t passed = 0) {
    ICV_ASSERT((state & ~icvgconv::bits::ALL) == 0 && passed <= PASSED_MAX);
    const uint32_t word = state | static_cast<uint32_t>(passed) << PASSED_SHIFT;
    ps->__count = (ps->__count & RESERVED_BITS) | static_cast<int>(word << STATE_SHIFT);
}

int status_of(outcome o) {
    switch (o) {
    case outcome::done:
        return __GCONV_EMPTY_INPUT;
    case outcome::full:
        return __GCONV_FULL_OUTPUT;
    case outcome::illegal:
        return __GCONV_ILLEGAL_INPUT;
    case outcome::incomplete:
        return __GCONV_INCOMPLETE_INPUT;
    }
    return __GCONV_ILLEGAL_INPUT;
}

// The end of a text (iconv with no input): the writer returns to its
// initial mode, then the state is reset; a following step is flushed too.
int flush(struct __gconv_step *step, struct __gconv_step_data *data, __gconv_fct next,
          size_t *irreversible, int do_flush, int consume_incomplete) {
    const step_data *sd = static_cast<const step_data *>(step->__data);
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    int status = __GCONV_OK;
    if (do_flush == 1) {
        uint32_t state = load_state(data->__statep);
        const uint32_t before = state;
        unsigned char *out = data->__outbuf;
        if (icvgconv::finish(sd->dir->from, sd->dir->to, state, out, data->__outbufend) ==
            outcome::full)
            return __GCONV_FULL_OUTPUT;
        store_state(data->__statep, state);
        if (last) {
            data->__outbuf = out;
        } else if (out != data->__outbuf) {
            const unsigned char *p = data->__outbuf;
            const int r = next(step + 1, data + 1, &p, out, nullptr, irreversible, 0,
                               consume_incomplete);
            if (r != __GCONV_EMPTY_INPUT) {
                // The next step did not take the closing bytes: keep the run open.
                if (p != out) store_state(data->__statep, before);
                return r;
            }
        }
    } else {
        data->__statep->__count &= RESERVED_BITS;
    }
    if (!last)
        status = next(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush,
                      consume_incomplete);
    return status;
}

// As the C library's own converters: a character the target lacks is an
// error like illegal input unless //TRANSLIT asks for a replacement.
icvgconv::options options_for(const step_data *sd, int flags, bool counting) {
    icvgconv::options opt;
    opt.ignore = counting && (flags & __GCONV_IGNORE_ERRORS) != 0;
    if ((flags & __GCONV_TRANSLIT) && sd->dir->to == form::hz) {
        opt.replace_lacking = true;
        opt.translit = sd->translit_fn;
    }
    return opt;
}

// Longer than the output of any one character, a transliteration's included.
constexpr size_t ONE_CHARACTER_ROOM = 256;

// The output of the character at `in` alone, as the conversion writes it:
// the smallest window that takes it whole.  Moves `in` and `state` past it;
// 0 when nothing converts there.
size_t one_character(const direction &dir, const icvgconv::options &opt, uint32_t &state,
                     const unsigned char *&in, const unsigned char *inend, unsigned char *buf,
                     size_t &irreversible) {
    for (size_t room = 1; room <= ONE_CHARACTER_ROOM; ++room) {
        uint32_t st = state;
        const unsigned char *ip = in;
        unsigned char *op = buf;
        size_t irr = 0;
        const outcome o = icvgconv::convert(dir.from, dir.to, opt, st, ip, inend, op, buf + room, irr);
        if (op != buf) {
            state = st;
            in = ip;
            irreversible += irr;
            return static_cast<size_t>(op - buf);
        }
        if (o != outcome::full) break;
    }
    return 0;
}

// A conversion that first passes on the rest of a character's output the
// next step took only part of, byte by byte as room allows.
outcome run(const direction &dir, const icvgconv::options &opt, uint32_t &state, size_t &passed,
            const unsigned char *&in, const unsigned char *inend, unsigned char *&out,
            unsigned char *outend, size_t &irreversible) {
    if (passed != 0) {
        unsigned char unit[ONE_CHARACTER_ROOM];
        uint32_t st = state;
        const unsigned char *after = in;
        size_t irr = 0;
        const size_t n = one_character(dir, opt, st, after, inend, unit, irr);
        // Not the character whose output was begun (the caller moved on):
        // nothing is owed.
        if (n <= passed) {
            passed = 0;
        } else {
            const size_t room = static_cast<size_t>(outend - out);
            const size_t k = n - passed < room ? n - passed : room;
            memcpy(out, unit + passed, k);
            out += k;
            if (passed + k < n) {
                passed += k;
                return outcome::full;
            }
            passed = 0;
            state = st;
            in = after;
            irreversible += irr;
        }
    }
    return icvgconv::convert(dir.from, dir.to, opt, state, in, inend, out, outend, irreversible);
}

int convert(struct __gconv_step *step, struct __gconv_step_data *data, const unsigned char **inptrp,
            const unsigned char *inend, size_t *irreversible, __gconv_fct next,
            int consume_incomplete) {
    const step_data *sd = static_cast<const step_data *>(step->__data);
    const direction &dir = *sd->dir;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    const icvgconv::options opt = options_for(sd, data->__flags, true);
    uint32_t state = load_state(data->__statep);
    size_t passed = load_passed(data->__statep);
    int status;
    for (;;) {
        const unsigned char *const in0 = *inptrp;
        const uint32_t state0 = state;
        const size_t passed0 = passed;
        size_t mine = 0;
        unsigned char *const outbuf = data->__outbuf;
        unsigned char *out = outbuf;
        status = status_of(run(dir, opt, state, passed, *inptrp, inend, out, data->__outbufend, mine));
        ++data->__invocation_counter;
        if (last) {
            data->__outbuf = out;
            *irreversible += mine;
            break;
        }
        if (out != outbuf) {
            const unsigned char *p = outbuf;
            const int r = next(step + 1, data + 1, &p, out, nullptr, irreversible, 0,
                               consume_incomplete);
            if (r != __GCONV_EMPTY_INPUT) {
                if (p != out) {
                    // The next step stopped inside our output: convert again,
                    // from the same point, only as far as it got.  Where that
                    // is inside one character's output, the bytes it took are
                    // owed no more.
                    *inptrp = in0;
                    state = state0;
                    passed = passed0;
                    mine = 0;
                    unsigned char *redo = outbuf;
                    run(dir, opt, state, passed, *inptrp, inend, redo, const_cast<unsigned char *>(p), mine);
                    passed += static_cast<size_t>(p - redo);
                }
                *irreversible += mine;
                status = r;
                break;
            }
            if (status == __GCONV_FULL_OUTPUT) status = __GCONV_OK;
        }
        *irreversible += mine;
        if (status != __GCONV_OK) break;
    }
    // Dropped input is reported once all input is used, as the C library's
    // own modules do, and also when the drop happened in an earlier call.
    if (status == __GCONV_EMPTY_INPUT && (state & icvgconv::bits::SKIPPED)) {
        state &= ~icvgconv::bits::SKIPPED;
        status = __GCONV_ILLEGAL_INPUT;
    }
    store_state(data->__statep, state, passed);
    return status;
}

}  // namespace

extern "C" {

int icv_gconv(struct __gconv_step *step, struct __gconv_step_data *data,
              const unsigned char **inptrp, const unsigned char *inend, unsigned char **outbufstart,
              size_t *irreversible, int do_flush, int consume_incomplete) {
    const int saved_errno = errno;
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    const __gconv_fct next = last ? nullptr : next_function(step);
    int status;
    if (do_flush) {
        status = flush(step, data, next, irreversible, do_flush, consume_incomplete);
    } else if (outbufstart != nullptr) {
        // A caller writing at its own position: no next step, no skipping.
        const step_data *sd = static_cast<const step_data *>(step->__data);
        uint32_t state = load_state(data->__statep);
        size_t ignored = 0;
        status = status_of(icvgconv::convert(sd->dir->from, sd->dir->to,
                                             options_for(sd, data->__flags, false), state, *inptrp,
                                             inend, *outbufstart, data->__outbufend, ignored));
        if (irreversible) *irreversible += ignored;
        store_state(data->__statep, state);
    } else {
        status = convert(step, data, inptrp, inend, irreversible, next, consume_incomplete);
    }
    errno = saved_errno;
    return status;
}

__attribute__((visibility("default"), alias("icv_gconv"))) int gconv(
    struct __gconv_step *, struct __gconv_step_data *, const unsigned char **,
    const unsigned char *, unsigned char **, size_t *, int, int);

__attribute__((visibility("default"))) int gconv_init(struct __gconv_step *step) {
    const direction *d = find_direction(step->__from_name, step->__to_name);
    if (d == nullptr) return __GCONV_NOCONV;
    const int saved_errno = errno;
    // HZ: one byte at least; a character read may carry a shift sequence
    // in front of it, and one written may be a transliteration into several.
    step->__min_needed_from = d->from == form::hz ? 1 : 4;
    step->__max_needed_from = 4;
    step->__min_needed_to = d->to == form::hz ? 1 : 4;
    step->__max_needed_to = d->to == form::hz ? static_cast<int>(4 * ICV_TRANSLIT_MAX_VALUES) : 4;
    step->__stateful = 1;

    const size_t index = static_cast<size_t>(d - DIRECTIONS);
    step_data *sd = static_cast<step_data *>(malloc(sizeof(step_data)));
    if (sd == nullptr) {
        step->__data = const_cast<step_data *>(&WITHOUT_TRANSLIT[index]);
    } else {
        sd->dir = d;
        sd->translit_lib = nullptr;
        sd->translit_fn = nullptr;
        // Only a step that writes HZ meets characters GB2312 lacks.
        if (d->to == form::hz && d->from != form::hz) {
            sd->translit_lib = icv_translit_open();
            if (sd->translit_lib)
                sd->translit_fn = reinterpret_cast<icv_translit_fn>(
                    dlsym(sd->translit_lib, ICV_TRANSLIT_SYMBOL));
        }
        step->__data = sd;
    }
    errno = saved_errno;
    return __GCONV_OK;
}

__attribute__((visibility("default"))) void gconv_end(struct __gconv_step *step) {
    void *p = step->__data;
    step->__data = nullptr;
    if (p == nullptr || is_fallback(p)) return;
    step_data *sd = static_cast<step_data *>(p);
    if (sd->translit_lib) dlclose(sd->translit_lib);
    free(sd);
}

}  // extern "C"
