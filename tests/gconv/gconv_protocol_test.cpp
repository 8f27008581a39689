// The bridge's entry points called the way the C library calls them, on step
// chains built here: positions the C library never gives it with these
// names (in the middle, in front of another of its own steps), mangled and
// plain neighbours, tiny buffers, a next step that stops early.

#include <dlfcn.h>
#include <errno.h>
#include <gconv.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gconv_test_util.h"

using namespace gconvtest;

namespace {

constexpr const char *UCS4 = "ISO-10646/UCS4/";
constexpr const char *HZ = "HZ-GB2312//";
constexpr const char *INTERNAL = "INTERNAL";

struct bridge {
    void *lib = nullptr;
    __gconv_fct fct = nullptr;
    __gconv_init_fct init = nullptr;
    __gconv_end_fct end = nullptr;
    bridge() {
        // The build's bridge, or the variant CTest names.
        const char *dir = getenv("ICV_TEST_BRIDGE_DIR");
        const std::string path = std::string(dir ? dir : ICV_TEST_GCONV_DIR) + "/HZ-GB2312.so";
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) throw std::runtime_error(dlerror());
        fct = reinterpret_cast<__gconv_fct>(dlsym(lib, "gconv"));
        init = reinterpret_cast<__gconv_init_fct>(dlsym(lib, "gconv_init"));
        end = reinterpret_cast<__gconv_end_fct>(dlsym(lib, "gconv_end"));
        if (!fct || !init || !end) throw std::runtime_error("missing entry point");
    }
    ~bridge() { dlclose(lib); }
};

// How the C library keeps the function pointers of a loaded step (x86-64):
// xor with a per-process guard, rotate left by 17.  Any guard will do, as
// long as every loaded step of a chain uses the same.
constexpr uintptr_t GUARD = 0x2545F4914F6CDD1Dull;
__gconv_fct mangle(__gconv_fct f) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(f) ^ GUARD;
    return reinterpret_cast<__gconv_fct>((v << 17) | (v >> 47));
}

// The last step of a test chain: takes whole 4-byte units, at most `budget`
// bytes until the test drains it, like a step whose output filled up.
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
    if (n > s->budget) n = s->budget - s->budget % 4;
    s->got.insert(s->got.end(), *inptrp, *inptrp + n);
    *inptrp += n;
    s->budget -= n;
    return *inptrp == inend ? __GCONV_EMPTY_INPUT : __GCONV_FULL_OUTPUT;
}

// A chain of bridge steps, ending in a sink unless the bridge is last.
struct chain {
    bridge &b;
    std::vector<__gconv_step> steps;
    std::vector<__gconv_step_data> data;
    std::vector<bytes> buffers;
    sink s;
    int loaded_marker = 0;

    chain(bridge &br, const std::vector<std::pair<const char *, const char *>> &names,
          size_t buffer_bytes, bool with_sink = true)
        : b(br), steps(names.size() + with_sink), data(names.size() + with_sink),
          buffers(names.size()) {
        for (size_t i = 0; i < names.size(); ++i) {
            __gconv_step &st = steps[i];
            memset(&st, 0, sizeof st);
            st.__shlib_handle = reinterpret_cast<struct __gconv_loaded_object *>(&loaded_marker);
            st.__from_name = const_cast<char *>(names[i].first);
            st.__to_name = const_cast<char *>(names[i].second);
            st.__fct = mangle(b.fct);
            if (b.init(&st) != __GCONV_OK) throw std::runtime_error("init refused");
            buffers[i].resize(buffer_bytes);
        }
        if (with_sink) {
            __gconv_step &last = steps.back();
            memset(&last, 0, sizeof last);
            last.__fct = sink_fct;  // built in: a plain pointer
            last.__data = &s;
        }
        for (size_t i = 0; i < data.size(); ++i) {
            memset(&data[i], 0, sizeof data[i]);
            data[i].__flags = i + 1 == data.size() ? __GCONV_IS_LAST : 0;
            data[i].__statep = &data[i].__state;
            if (i < buffers.size()) {
                data[i].__outbuf = buffers[i].data();
                data[i].__outbufend = buffers[i].data() + buffers[i].size();
            }
        }
    }
    ~chain() {
        for (size_t i = 0; i < buffers.size(); ++i) b.end(&steps[i]);
    }

    int call(const unsigned char **in, const unsigned char *inend, size_t *irr, int do_flush = 0) {
        return b.fct(&steps[0], &data[0], in, inend, nullptr, irr, do_flush, 0);
    }

    // The whole input, fed in pieces of `piece` bytes, with the sink taking
    // `limit` bytes between drains; then the flush.  Fails the test on any
    // status a caller would not retry.  Adds the steps' count of characters
    // converted non-reversibly to `irr`.
    void run(const bytes &input, size_t piece, size_t limit, size_t &irr) {
        bytes pending;
        size_t fed = 0;
        int rounds = 0;
        while (fed < input.size() || !pending.empty()) {
            const size_t n = std::min(piece, input.size() - fed);
            pending.insert(pending.end(), input.begin() + static_cast<long>(fed),
                           input.begin() + static_cast<long>(fed + n));
            fed += n;
            const unsigned char *p = pending.data();
            const unsigned char *end = pending.data() + pending.size();
            int status;
            do {
                s.budget = limit;
                status = call(&p, end, &irr);
                ASSERT_LT(++rounds, 1000000) << "no progress";
            } while (status == __GCONV_FULL_OUTPUT);
            if (status == __GCONV_INCOMPLETE_INPUT) {
                ASSERT_LT(fed, input.size()) << "incomplete at the real end";
            } else {
                ASSERT_EQ(status, __GCONV_EMPTY_INPUT);
            }
            pending.erase(pending.begin(), pending.begin() + (p - pending.data()));
        }
        s.budget = limit;
        ASSERT_EQ(call(nullptr, nullptr, &irr, 1), __GCONV_OK);
    }
};

// With characters GB2312 lacks, some outside the tables the bridge records.
std::u32string sample_text() {
    std::u32string t = U"HZ ~ 中文，混合 ASCII。~{ 不是转义 ~} 行\n第二行：“引号”…€";
    for (int i = 0; i < 6; ++i) t += U"汉字与 tilde ~~ 交替 ab 中 c 文 ~ 與€\U0001D11E\n";
    return t;
}

TEST(GconvProtocol, InitKnowsItsDirectionsAndRefusesOthers) {
    bridge b;
    struct init_case {
        const char *from;
        const char *to;
        int status;
        int min_from, min_to;
    } cases[] = {
        {UCS4, HZ, __GCONV_OK, 4, 1},         {INTERNAL, HZ, __GCONV_OK, 4, 1},
        {HZ, UCS4, __GCONV_OK, 1, 4},         {HZ, INTERNAL, __GCONV_OK, 1, 4},
        {HZ, HZ, __GCONV_OK, 1, 1},           {"UTF-8//", HZ, __GCONV_NOCONV, 0, 0},
        {HZ, "ISO-10646/UTF8/", __GCONV_NOCONV, 0, 0}, {"HZ-GB-2312//", UCS4, __GCONV_NOCONV, 0, 0},
    };
    for (const init_case &c : cases) {
        __gconv_step st;
        memset(&st, 0, sizeof st);
        st.__from_name = const_cast<char *>(c.from);
        st.__to_name = const_cast<char *>(c.to);
        ASSERT_EQ(b.init(&st), c.status) << c.from << " -> " << c.to;
        if (c.status != __GCONV_OK) continue;
        EXPECT_EQ(st.__min_needed_from, c.min_from);
        EXPECT_EQ(st.__min_needed_to, c.min_to);
        EXPECT_GE(st.__max_needed_from, 4);
        EXPECT_GE(st.__max_needed_to, 4);
        EXPECT_EQ(st.__stateful, 1);
        EXPECT_NE(st.__data, nullptr);
        b.end(&st);
        EXPECT_EQ(st.__data, nullptr);
        // A step is initialised again on the same record once it is reused.
        ASSERT_EQ(b.init(&st), __GCONV_OK);
        b.end(&st);
    }
}

// The bridge in front of another of its own steps (mangled pointer) and in
// the middle of a chain, with the sink stopping early and the intermediate
// buffers small: everything arrives once, in order, whatever the sizes.
TEST(GconvProtocol, MiddleStepLosesAndRepeatsNothing) {
    bridge b;
    icvtest::loaded_module fwd(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    icvtest::loaded_module rev(icvtest::module_path("HZ-GB2312%UCS-4BE"));
    // Without what GB2312 lacks, at which the step stops
    // (LackingCharacterIsIllegalWithoutTranslit).
    std::u32string text;
    for (char32_t ch : sample_text())
        if (forward(fwd, std::u32string(1, ch)).count == 0) text += ch;
    const forward_result hz = forward(fwd, text);
    const bytes input = icvtest::ucs4be(text);
    const bytes expected = icvtest::ucs4be(backward(rev, hz.hz));
    ASSERT_EQ(hz.count, 0u);
    for (size_t buffer : {size_t{7}, size_t{64}, size_t{8160 * 4}}) {
        for (size_t limit : {size_t{4}, size_t{8}, size_t{12}, size_t{20}, size_t{44}, size_t{1000},
                             size_t{1} << 20}) {
            for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{9}, input.size()}) {
                chain c(b, {{UCS4, HZ}, {HZ, UCS4}}, buffer);
                size_t irr = 0;
                c.run(input, piece, limit, irr);
                ASSERT_EQ(c.s.got, expected)
                    << "buffer " << buffer << " limit " << limit << " piece " << piece;
                EXPECT_EQ(irr, hz.count) << "buffer " << buffer << " limit " << limit << " piece " << piece;
                EXPECT_EQ(c.s.flushes, 1);
            }
        }
    }
}

// Under //TRANSLIT in the middle of a chain, with the step's own buffer
// from the least the C library gives it up: a transliteration or "?" that
// does not fit the buffer is written after the drain, counted once.  The
// next step may stop anywhere inside the several characters of one
// transliteration; what it took is not passed on again.
TEST(GconvProtocol, MiddleStepTransliteratesAcrossBufferSizes) {
    bridge b;
    icvtest::loaded_module fwd(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    icvtest::loaded_module rev(icvtest::module_path("HZ-GB2312%UCS-4BE"));
    const std::u32string text = sample_text();
    const forward_result hz = forward(fwd, text, CB_NON_ID_TRANSLITERATE);
    ASSERT_GT(hz.count, 0u);
    const bytes input = icvtest::ucs4be(text);
    const bytes as_hz(hz.hz.begin(), hz.hz.end());
    const bytes as_ucs4 = icvtest::ucs4be(backward(rev, hz.hz));
    __gconv_step probe;
    memset(&probe, 0, sizeof probe);
    probe.__from_name = const_cast<char *>(UCS4);
    probe.__to_name = const_cast<char *>(HZ);
    ASSERT_EQ(b.init(&probe), __GCONV_OK);
    const size_t least = static_cast<size_t>(probe.__max_needed_to);
    b.end(&probe);
    std::vector<size_t> buffers;
    for (size_t n = least; n < least + 24; ++n) buffers.push_back(n);
    buffers.insert(buffers.end(), {size_t{64}, size_t{8160 * 4}});
    for (bool read_back : {false, true}) {
        for (size_t buffer : buffers) {
            for (size_t piece : {size_t{4}, size_t{12}, input.size()}) {
                for (size_t limit : {size_t{4}, size_t{8}, size_t{12}, size_t{1} << 20}) {
                    std::vector<std::pair<const char *, const char *>> names{{UCS4, HZ}};
                    if (read_back) names.push_back({HZ, UCS4});
                    chain c(b, names, buffer);
                    c.data[0].__flags |= __GCONV_TRANSLIT;
                    size_t irr = 0;
                    c.run(input, piece, limit, irr);
                    const std::string where = "buffer " + std::to_string(buffer) + " piece " +
                                              std::to_string(piece) + " limit " + std::to_string(limit) +
                                              (read_back ? ", read back" : "");
                    ASSERT_EQ(c.s.got, read_back ? as_ucs4 : as_hz) << where;
                    EXPECT_EQ(irr, hz.count) << where;
                }
            }
        }
    }
}

// HZ to HZ in the middle, the next step stopping at any byte: between a
// shift and its character too.
TEST(GconvProtocol, MiddleRecodeStopsAnywhereInItsOutput) {
    bridge b;
    icvtest::loaded_module fwd(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    const std::string hz = forward(fwd, sample_text()).hz;
    const bytes input(hz.begin(), hz.end());
    for (size_t buffer : {size_t{7}, size_t{64}, size_t{8160 * 4}}) {
        for (size_t limit : {size_t{4}, size_t{8}, size_t{1} << 20}) {
            for (size_t piece : {size_t{1}, size_t{5}, input.size()}) {
                chain c(b, {{HZ, HZ}}, buffer);
                size_t irr = 0;
                c.run(input, piece, limit, irr);
                ASSERT_EQ(c.s.got, input) << "buffer " << buffer << " limit " << limit << " piece " << piece;
                EXPECT_EQ(irr, 0u);
            }
        }
    }
}

// The bridge first: HZ split anywhere, the next step stopping early, output
// in either UCS-4 byte order.
TEST(GconvProtocol, FirstStepReadsHzSplitAnywhere) {
    bridge b;
    icvtest::loaded_module fwd(icvtest::module_path("UCS-4BE%HZ-GB2312"));
    icvtest::loaded_module rev(icvtest::module_path("HZ-GB2312%UCS-4BE"));
    const std::string hz = forward(fwd, sample_text()).hz;
    const std::u32string text = backward(rev, hz);
    const bytes input(hz.begin(), hz.end());
    bytes host_order;
    for (char32_t c : text) {
        const uint32_t v = static_cast<uint32_t>(c);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&v);
        host_order.insert(host_order.end(), p, p + 4);
    }
    for (const auto &[to, expected] : {std::pair{UCS4, icvtest::ucs4be(text)}, std::pair{INTERNAL, host_order}}) {
        for (size_t limit : {size_t{4}, size_t{24}, size_t{1} << 20}) {
            for (size_t piece = 1; piece <= 9; ++piece) {
                chain c(b, {{HZ, to}}, 64);
                size_t irr = 0;
                c.run(input, piece, limit, irr);
                EXPECT_EQ(irr, 0u);
                ASSERT_EQ(c.s.got, expected) << to << " limit " << limit << " piece " << piece;
            }
        }
    }
}

// A flush passes the closing "~}" on to the next step and then flushes it.
TEST(GconvProtocol, FlushGoesDownTheChain) {
    bridge b;
    chain c(b, {{UCS4, HZ}, {HZ, UCS4}}, 64);
    const bytes input = icvtest::ucs4be(U"中");
    const unsigned char *p = input.data();
    size_t irr = 0;
    c.s.budget = 1 << 20;
    ASSERT_EQ(c.call(&p, input.data() + input.size(), &irr), __GCONV_EMPTY_INPUT);
    EXPECT_NE(c.data[0].__statep->__count, 0) << "the writer is inside a GB2312 run";
    ASSERT_EQ(c.call(nullptr, nullptr, &irr, 1), __GCONV_OK);
    EXPECT_EQ(c.data[0].__statep->__count, 0);
    EXPECT_EQ(c.s.flushes, 1);
    EXPECT_EQ(c.s.got, input);
}

TEST(GconvProtocol, LeavesErrnoAlone) {
    bridge b;
    chain c(b, {{UCS4, HZ}}, 0, false);
    unsigned char out[2];
    const bytes input = icvtest::ucs4be({0x4E2D, 0xD800});
    struct call_case {
        size_t room;
        int status;
    } cases[] = {{sizeof out, __GCONV_FULL_OUTPUT}, {0, __GCONV_FULL_OUTPUT}};
    for (const call_case &k : cases) {
        c.data[0].__outbuf = out;
        c.data[0].__outbufend = out + k.room;
        const unsigned char *p = input.data();
        size_t irr = 0;
        errno = 4242;
        EXPECT_EQ(c.call(&p, input.data() + input.size(), &irr), k.status);
        EXPECT_EQ(errno, 4242);
    }
    unsigned char big[16];
    c.data[0].__outbuf = big;
    c.data[0].__outbufend = big + sizeof big;
    const unsigned char *p = input.data();
    size_t irr = 0;
    errno = 4242;
    EXPECT_EQ(c.call(&p, input.data() + input.size(), &irr), __GCONV_ILLEGAL_INPUT);
    EXPECT_EQ(p, input.data() + 4) << "stops at the surrogate";
    EXPECT_EQ(errno, 4242);
}

// A character GB2312 lacks is illegal input unless the step is told to
// transliterate: the step stops in front of it, also in the middle of a
// chain, or drops and counts it under //IGNORE and reports that at the end.
TEST(GconvProtocol, LackingCharacterIsIllegalWithoutTranslit) {
    bridge b;
    const bytes input = icvtest::ucs4be(U"中€文");
    struct lacking_case {
        int flags;
        int status;
        size_t stop;  // input bytes taken
        std::string hz;
        size_t irr;
    } cases[] = {
        {0, __GCONV_ILLEGAL_INPUT, 4, "~{VP", 0},
        {__GCONV_IGNORE_ERRORS, __GCONV_ILLEGAL_INPUT, 12, "~{VPND", 1},
        {__GCONV_TRANSLIT, __GCONV_EMPTY_INPUT, 12, "~{VP~}EUR~{ND", 1},
    };
    for (const lacking_case &k : cases) {
        for (bool middle : {false, true}) {
            SCOPED_TRACE(testing::Message() << "flags " << k.flags << (middle ? " in the middle" : " last"));
            chain c(b, {{UCS4, HZ}}, 64, middle);
            c.data[0].__flags |= k.flags;
            c.s.budget = 1 << 20;
            const unsigned char *p = input.data();
            size_t irr = 0;
            unsigned char *const start = c.data[0].__outbuf;
            EXPECT_EQ(c.call(&p, input.data() + input.size(), &irr), k.status);
            EXPECT_EQ(static_cast<size_t>(p - input.data()), k.stop);
            EXPECT_EQ(irr, k.irr);
            const std::string got = middle ? std::string(c.s.got.begin(), c.s.got.end())
                                           : std::string(start, c.data[0].__outbuf);
            EXPECT_EQ(got, k.hz);
        }
    }
}

// A caller writing at its own position (the C library's transliteration
// helper re-entering a step): output at *outbufstart, the step's own
// buffer pointer left alone, no next step called.
TEST(GconvProtocol, WritesAtTheCallersPosition) {
    bridge b;
    chain c(b, {{UCS4, HZ}, {HZ, UCS4}}, 64);
    unsigned char *const own = c.data[0].__outbuf;
    unsigned char area[16] = {};
    c.data[0].__outbufend = area + sizeof area;
    unsigned char *pos = area;
    const bytes input = icvtest::ucs4be(U"A中");
    const unsigned char *p = input.data();
    EXPECT_EQ(b.fct(&c.steps[0], &c.data[0], &p, input.data() + input.size(), &pos, nullptr, 0, 0),
              __GCONV_EMPTY_INPUT);
    EXPECT_EQ(std::string(area, pos), "A~{VP");
    EXPECT_EQ(c.data[0].__outbuf, own);
    EXPECT_TRUE(c.s.got.empty());
    c.data[0].__outbufend = own + 64;
}

// A flush whose closing shift the next step does not take leaves the run
// open, so that the next flush writes the shift again.
TEST(GconvProtocol, FlushTheNextStepRefusesIsRepeated) {
    bridge b;
    chain c(b, {{UCS4, HZ}}, 64);
    const bytes input = icvtest::ucs4be(U"中");
    const unsigned char *p = input.data();
    size_t irr = 0;
    c.s.budget = 1 << 20;
    ASSERT_EQ(c.call(&p, input.data() + input.size(), &irr), __GCONV_EMPTY_INPUT);
    EXPECT_EQ(c.s.got, (bytes{'~', '{', 'V', 'P'}));
    c.s.budget = 0;
    EXPECT_EQ(c.call(nullptr, nullptr, &irr, 1), __GCONV_FULL_OUTPUT);
    EXPECT_NE(c.data[0].__statep->__count, 0) << "the run is still open";
    c.s.budget = 1 << 20;
    ASSERT_EQ(c.call(nullptr, nullptr, &irr, 1), __GCONV_OK);
    EXPECT_EQ(c.data[0].__statep->__count, 0);
    EXPECT_EQ(c.s.got, (bytes{'~', '{', 'V', 'P', '~', '}'}));
}

}  // namespace
