// The direct runs are an optimisation only: random input, random flag words,
// random split points and output sizes give the same calls' results, bytes,
// counts and errors with and without them, for every pair and at every
// vector width this processor runs.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ascii_kernels.h"
#include "gb2312_tables.h"
#include "module_loader.h"

using namespace icvtest;

namespace {

struct step {
    size_t ret;
    int err;
    bytes out;
    size_t consumed;
    bool operator==(const step &) const = default;
};

uint32_t random_flags(std::mt19937 &rng) {
    static const uint32_t words[] = {0,      0x0002, 0x0100, 0x0200, 0x0302, 0x0800, 0x1000,
                                     0x4000, 0x5000, 0x0400, 0x2000, 0x2400, 0x1200, 0xFFFFFFFF};
    if (rng() % 4 == 0) return static_cast<uint32_t>(rng());
    return words[rng() % (sizeof words / sizeof words[0])];
}

// One host-like session over the input: pieces, tight output room, flushes,
// flag changes.  Deterministic for a seed, so both builds see the same calls
// as long as they answer alike.
std::vector<step> drive(const loaded_module &m, const bytes &input, uint32_t seed, size_t max_piece = 40,
                        size_t max_room = 300) {
    std::mt19937 rng(seed);
    std::vector<step> trace;
    generic_iconv_state *cd = m.open_attr(static_cast<int>(random_flags(rng)), nullptr);
    size_t pos = 0;
    size_t extra = 0;
    for (int calls = 0; pos < input.size() && calls < 20000; ++calls) {
        const size_t piece = std::min(input.size() - pos, size_t{1} + rng() % max_piece + extra);
        const size_t room = rng() % 4 == 0 ? rng() % 3 : rng() % max_room;
        bytes in(input.begin() + static_cast<long>(pos), input.begin() + static_cast<long>(pos + piece));
        call_result r = convert_once(m, cd, in, room);
        trace.push_back({r.ret, r.err, r.out, piece - r.in_left});
        pos += piece - r.in_left;
        extra = r.err == EINVAL ? extra + 4 : 0;
        if (r.err == EILSEQ) ++pos;  // step over the offending byte, as a forgiving host might
        switch (rng() % 16) {
        case 0: {
            call_result f = flush_once(m, cd, rng() % 4);
            trace.push_back({f.ret, f.err, f.out, 0});
            break;
        }
        case 1: {
            int word = static_cast<int>(random_flags(rng));
            m.iconvctl(cd, REQ_SET_FLAGS, &word);
            break;
        }
        default:
            break;
        }
    }
    call_result f = flush_once(m, cd, 64);
    trace.push_back({f.ret, f.err, f.out, 0});
    m.close(cd);
    return trace;
}

bytes random_ucs4(std::mt19937 &rng, size_t chars) {
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < chars; ++i) {
        switch (rng() % 12) {
        case 0: cps.push_back(0x7E); break;
        case 1: cps.push_back(rng() % 0x80); break;
        case 2: cps.push_back(0xFEFF); break;
        case 3: cps.push_back(rng() % 3 == 0 ? 0x20AC : 0x9AD4); break;
        case 4: cps.push_back(0xD800 + rng() % 0x800); break;
        case 5: cps.push_back(static_cast<uint32_t>(rng())); break;
        case 6: {  // a hex string to restore, sometimes broken
            const char *s = rng() % 2 ? "IL--4" : "NI--e";
            for (const char *p = s; *p; ++p) cps.push_back(static_cast<unsigned char>(*p));
            cps.push_back(rng() % 2 ? 'F' : 'x');
            break;
        }
        default: cps.push_back(unicode_gb2312_tab[rng() % GB2312_ENCODE_ENTRIES].ucs4); break;
        }
    }
    bytes b;
    for (uint32_t c : cps)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(c >> s));
    if (rng() % 3 == 0) b.push_back(0);  // a stray tail byte
    return b;
}

bytes random_hz(std::mt19937 &rng, size_t pieces) {
    static const char *fragments[] = {"~{", "~}", "~~", "~\n", "A", "\n", " ", "~", "VP", "!!",
                                      "w~", "0!", "~{VPVP~}", "x", "\x7f", "\x80", "\xff", "~x"};
    bytes b;
    for (size_t i = 0; i < pieces; ++i) {
        if (rng() % 6 == 0) {
            b.push_back(static_cast<unsigned char>(rng()));
        } else {
            const char *f = fragments[rng() % (sizeof fragments / sizeof fragments[0])];
            b.insert(b.end(), f, f + std::char_traits<char>::length(f));
        }
    }
    return b;
}

void put_utf8(bytes &b, uint32_t v) {
    if (v < 0x80) {
        b.push_back(static_cast<unsigned char>(v));
    } else if (v < 0x800) {
        b.insert(b.end(), {static_cast<unsigned char>(0xC0 | v >> 6), static_cast<unsigned char>(0x80 | (v & 0x3F))});
    } else if (v < 0x10000) {
        b.insert(b.end(), {static_cast<unsigned char>(0xE0 | v >> 12), static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F)),
                           static_cast<unsigned char>(0x80 | (v & 0x3F))});
    } else {
        b.insert(b.end(), {static_cast<unsigned char>(0xF0 | v >> 18), static_cast<unsigned char>(0x80 | (v >> 12 & 0x3F)),
                           static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F)), static_cast<unsigned char>(0x80 | (v & 0x3F))});
    }
}

// UTF-8 with everything its reader and writers treat apart: NUL, "~", the
// mark, characters GB2312 lacks, the non-characters, four-byte forms,
// overlong forms, surrogates, stray and cut sequences.
bytes random_utf8(std::mt19937 &rng, size_t pieces) {
    static const char *odd[] = {"\xC0\xAF", "\xED\xA0\x80", "\xE0\x80\x80", "\xE0\x82\xB7", "\xC1\x81",
                                "\xE4\xB8",  "\xFF",         "\x80",         "\xEF\xBF\xBE", "\xF4\x90\x80\x80",
                                "\xF0\x9F",  "\xC2",         "IL--4F",       "NI--e4"};
    bytes b;
    for (size_t i = 0; i < pieces; ++i) {
        switch (rng() % 12) {
        case 0: b.push_back(0x7E); break;
        case 1: b.push_back(static_cast<unsigned char>(rng() % 0x80)); break;
        case 2: put_utf8(b, 0xFEFF); break;
        case 3: put_utf8(b, rng() % 3 == 0 ? 0x20AC : 0x9AD4); break;
        case 4: put_utf8(b, 0x10000 + rng() % 0x100000); break;
        case 5: put_utf8(b, 0x80 + rng() % 0x780); break;
        case 6: {
            const char *o = odd[rng() % (sizeof odd / sizeof odd[0])];
            b.insert(b.end(), o, o + std::char_traits<char>::length(o));
            break;
        }
        default: put_utf8(b, unicode_gb2312_tab[rng() % GB2312_ENCODE_ENTRIES].ucs4); break;
        }
    }
    if (rng() % 3 == 0) b.push_back(0xE4);  // a cut tail
    return b;
}

// Text in long stretches, ASCII and GB2312, for the vector kernels to
// bite on, broken now and then by what ends a run.  Written out in the
// three forms; a token for which a form has no text becomes illegal input.
enum class token { ascii, gb, tilde, nul, mark, lacking, astral, illegal };
struct item {
    token t;
    uint32_t v;   // the code point
    uint32_t gb;  // its GB2312 code, for token::gb
};

std::vector<item> stretches(std::mt19937 &rng, size_t parts) {
    std::vector<item> items;
    for (size_t i = 0; i < parts; ++i) {
        if (rng() % 4 == 0) {
            // Real text: ASCII and GB2312 switching every few characters.
            for (size_t runs = 1 + rng() % 40; runs > 0; --runs) {
                for (size_t n = 1 + rng() % 8; n > 0; --n) {
                    const gb2312_map &m = unicode_gb2312_tab[rng() % GB2312_ENCODE_ENTRIES];
                    items.push_back({token::gb, m.ucs4, m.gb});
                }
                for (size_t n = 1 + rng() % 8; n > 0; --n) items.push_back({token::ascii, static_cast<uint32_t>(0x20 + rng() % 0x5E), 0});
            }
            continue;
        }
        const unsigned r = rng() % 20;
        if (r < 8) {
            for (size_t n = 1 + rng() % 300; n > 0; --n) {
                uint32_t v = 1 + rng() % 0x7F;
                if (v == 0x7E) v = '\n';
                items.push_back({token::ascii, v, 0});
            }
        } else if (r < 13) {
            for (size_t n = 1 + rng() % 120; n > 0; --n) {
                const gb2312_map &m = unicode_gb2312_tab[rng() % GB2312_ENCODE_ENTRIES];
                items.push_back({token::gb, m.ucs4, m.gb});
            }
        } else {
            static const item singles[] = {{token::tilde, 0x7E, 0},   {token::nul, 0, 0},
                                           {token::mark, 0xFEFF, 0},  {token::lacking, 0x20AC, 0},
                                           {token::astral, 0x1F600, 0}, {token::illegal, 0xD800, 0},
                                           {token::tilde, 0x7E, 0}};
            items.push_back(singles[r - 13]);
        }
    }
    return items;
}

bytes as_ucs4be(const std::vector<item> &items) {
    bytes b;
    for (const item &it : items)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(it.v >> s));
    return b;
}

bytes as_utf8(const std::vector<item> &items) {
    bytes b;
    for (const item &it : items) {
        if (it.t == token::illegal)
            b.insert(b.end(), {0xED, 0xA0, 0x80});
        else
            put_utf8(b, it.v);
    }
    return b;
}

bytes as_hz(const std::vector<item> &items) {
    bytes b;
    bool in_run = false;
    const auto shift = [&](bool run) {
        if (run != in_run) b.insert(b.end(), {0x7E, static_cast<unsigned char>(run ? '{' : '}')});
        in_run = run;
    };
    for (const item &it : items) {
        switch (it.t) {
        case token::gb:
            shift(true);
            b.insert(b.end(), {static_cast<unsigned char>(it.gb >> 8), static_cast<unsigned char>(it.gb)});
            break;
        case token::ascii:
        case token::nul:
            shift(false);
            b.push_back(static_cast<unsigned char>(it.v));
            break;
        case token::tilde: b.insert(b.end(), {0x7E, 0x7E}); break;  // a "~" in either mode
        case token::mark: b.insert(b.end(), {0x7E, '\n'}); break;  // a line continuation
        case token::lacking: b.insert(b.end(), {0x7E, static_cast<unsigned char>(in_run ? '{' : '}')}); break;
        default: b.push_back(in_run ? 0x78 : 0x80); break;         // no lead byte, no ASCII
        }
    }
    if (in_run && items.size() % 2) shift(false);
    return b;
}

// Text that needs a policy every few characters (30 % that GB2312 lacks),
// long enough for the loop to back off from the kernels, between long
// stretches that bring them back: every answer of the fast stretch, and
// the back-off engaging and releasing.
std::vector<item> policy_dense(std::mt19937 &rng, size_t parts) {
    static const uint32_t LACKING[] = {0x20AC, 0x9AD4, 0x5011, 0x8AAA};  // the hanzi traditional forms
    std::vector<item> items;
    for (size_t i = 0; i < parts; ++i) {
        if (i % 2 == 0) {
            for (size_t n = 200 + rng() % 3000; n > 0; --n) {
                const unsigned r = rng() % 20;
                if (r < 6) {
                    items.push_back({token::lacking, LACKING[rng() % 4], 0});
                } else if (r < 13) {
                    const gb2312_map &m = unicode_gb2312_tab[rng() % GB2312_ENCODE_ENTRIES];
                    items.push_back({token::gb, m.ucs4, m.gb});
                } else if (r == 13 && rng() % 8 == 0) {
                    items.push_back({token::tilde, 0x7E, 0});
                } else {
                    items.push_back({token::ascii, static_cast<uint32_t>(0x20 + rng() % 0x5E), 0});
                }
                if (items.back().t == token::ascii && items.back().v == 0x7E) items.back().t = token::tilde;
            }
        } else {
            const std::vector<item> more = stretches(rng, 4 + rng() % 12);
            items.insert(items.end(), more.begin(), more.end());
        }
    }
    return items;
}

bytes stretches_ucs4be(std::mt19937 &rng, size_t parts) { return as_ucs4be(stretches(rng, parts)); }
bytes policy_dense_ucs4be(std::mt19937 &rng, size_t parts) { return as_ucs4be(policy_dense(rng, parts)); }
bytes policy_dense_utf8(std::mt19937 &rng, size_t parts) { return as_utf8(policy_dense(rng, parts)); }
bytes stretches_utf8(std::mt19937 &rng, size_t parts) { return as_utf8(stretches(rng, parts)); }
bytes stretches_hz(std::mt19937 &rng, size_t parts) { return as_hz(stretches(rng, parts)); }

std::string describe(const std::vector<step> &a, const std::vector<step> &b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (!(a[i] == b[i])) {
            std::ostringstream s;
            s << "call " << i << ": ret " << a[i].ret << " vs " << b[i].ret << ", errno " << a[i].err
              << " vs " << b[i].err << ", consumed " << a[i].consumed << " vs " << b[i].consumed
              << ", out " << as_text(a[i].out) << " vs " << as_text(b[i].out);
            return s.str();
        }
    return "lengths " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

using make_input_fn = bytes (*)(std::mt19937 &, size_t);

struct session_shape {
    int rounds;
    size_t max_parts;  // of the input generator
    size_t max_piece;  // input bytes per call
    size_t max_room;   // output bytes per call
};
// Short pieces and small rooms: the runs stop at every edge.
constexpr session_shape SMALL = {400, 200, 40, 300};
// Pieces and rooms large enough for whole vectors of ASCII.
constexpr session_shape LARGE = {40, 30, 3000, 5000};

// Runs the same random sessions on a module with direct runs and on the
// same module without, and requires the same trace.
void compare_with_loop(const loaded_module &fast, const std::string &module, uint32_t seed, make_input_fn make_input,
                       session_shape shape) {
    loaded_module loop(std::string(ICV_TEST_LOOP_ONLY_DIR) + "/" + module + ".so");
    std::mt19937 rng(seed);
    for (int round = 0; round < shape.rounds; ++round) {
        const bytes input = make_input(rng, 1 + rng() % shape.max_parts);
        const uint32_t session = static_cast<uint32_t>(rng());
        std::vector<step> a = drive(fast, input, session, shape.max_piece, shape.max_room),
                          b = drive(loop, input, session, shape.max_piece, shape.max_room);
        ASSERT_TRUE(a == b) << module << " round " << round << ": " << describe(a, b);
    }
}

void compare_builds(const std::string &module, uint32_t seed, make_input_fn make_input, session_shape shape = SMALL) {
    loaded_module fast(module_path(module));
    compare_with_loop(fast, module, seed, make_input, shape);
}

// The loop over two descriptors, as a foreign module pairing ours runs it,
// against the pair's own loop: the same template over other sides, so the
// same answers to every call, the stretch's own answers included.
TEST(DirectRuns, DescriptorLoopMatchesThePairLoop) {
    const struct {
        const char *module;
        make_input_fn make_input;
    } pairs[] = {
        {"UCS-4BE%HZ-GB2312", random_ucs4}, {"HZ-GB2312%UCS-4BE", random_hz}, {"UTF-8%HZ-GB2312", random_utf8},
        {"HZ-GB2312%UTF-8", random_hz},     {"UTF-8%UCS-4BE", random_utf8},  {"UCS-4BE%UTF-8", random_ucs4},
    };
    for (const auto &p : pairs) {
        loaded_module desc(std::string(ICV_TEST_DESC_LOOP_DIR) + "/" + p.module + ".so");
        compare_with_loop(desc, p.module, 2026, p.make_input, SMALL);
    }
}

TEST(DirectRuns, ForwardMatchesTheLoopOnly) { compare_builds("UCS-4BE%HZ-GB2312", 20261220, random_ucs4); }

TEST(DirectRuns, ReverseMatchesTheLoopOnly) { compare_builds("HZ-GB2312%UCS-4BE", 1220, random_hz); }

TEST(DirectRuns, Utf8ToHzMatchesTheLoopOnly) { compare_builds("UTF-8%HZ-GB2312", 81, random_utf8); }

TEST(DirectRuns, HzToUtf8MatchesTheLoopOnly) { compare_builds("HZ-GB2312%UTF-8", 82, random_hz); }

TEST(DirectRuns, Utf8ToUcs4MatchesTheLoopOnly) { compare_builds("UTF-8%UCS-4BE", 83, random_utf8); }

TEST(DirectRuns, Ucs4ToUtf8MatchesTheLoopOnly) { compare_builds("UCS-4BE%UTF-8", 84, random_ucs4); }

struct pair_inputs {
    const char *module;
    make_input_fn random;     // anything the reader may meet
    make_input_fn stretches;  // long runs of text
};
const pair_inputs PAIRS[] = {
    {"UCS-4BE%HZ-GB2312", random_ucs4, stretches_ucs4be}, {"HZ-GB2312%UCS-4BE", random_hz, stretches_hz},
    {"UTF-8%HZ-GB2312", random_utf8, stretches_utf8},     {"HZ-GB2312%UTF-8", random_hz, stretches_hz},
    {"UTF-8%UCS-4BE", random_utf8, stretches_utf8},       {"UCS-4BE%UTF-8", random_ucs4, stretches_ucs4be},
};

TEST(DirectRuns, LongStretchesMatchTheLoopOnly) {
    uint32_t seed = 500;
    for (const pair_inputs &p : PAIRS) compare_builds(p.module, ++seed, p.stretches, LARGE);
}

// Calls of many characters, so that the back-off grows and the fast
// stretch writes, in rooms large enough for it.
constexpr session_shape DENSE = {12, 8, 24000, 40000};

const struct {
    const char *module;
    make_input_fn make_input;
} DENSE_PAIRS[] = {{"UCS-4BE%HZ-GB2312", policy_dense_ucs4be}, {"UTF-8%HZ-GB2312", policy_dense_utf8}};

// The kernels backing off and coming back at every width: the module
// against its loop alone.
TEST(DirectRuns, PolicyDenseTextMatchesTheLoopOnly) {
    uint32_t seed = 900;
    for (const auto &p : DENSE_PAIRS) {
        compare_builds(p.module, ++seed, p.make_input, DENSE);
        loaded_module fixed(std::string(ICV_TEST_AT_WIDTH_DIR) + "/" + p.module + ".so");
        int (*set_width)(int) = nullptr;
        fixed.resolve(set_width, "icv_test_set_width");
        for (ascii::width w : ascii::WIDTHS) {
            if (!ascii::processor_runs(w)) continue;
            ASSERT_EQ(set_width(static_cast<int>(w)), 0);
            SCOPED_TRACE("width " + std::to_string(static_cast<int>(w)));
            compare_with_loop(fixed, p.module, ++seed, p.make_input, DENSE);
        }
    }
}

// The fast stretch (the module and its loop alone share it) against the
// loop over descriptors, which has no stretch.
TEST(DirectRuns, PolicyDenseTextMatchesTheDescriptorLoop) {
    uint32_t seed = 950;
    for (const auto &p : DENSE_PAIRS) {
        loaded_module desc(std::string(ICV_TEST_DESC_LOOP_DIR) + "/" + p.module + ".so");
        compare_with_loop(desc, p.module, ++seed, p.make_input, DENSE);
    }
}

// The same at each width the processor runs, through test modules whose run
// is fixed at the width chosen before the handle opens.  One test per pair,
// so that they run side by side.
class EveryWidth : public testing::TestWithParam<pair_inputs> {};

TEST_P(EveryWidth, MatchesTheLoopOnly) {
    const pair_inputs &p = GetParam();
    loaded_module fixed(std::string(ICV_TEST_AT_WIDTH_DIR) + "/" + p.module + ".so");
    int (*set_width)(int) = nullptr;
    fixed.resolve(set_width, "icv_test_set_width");
    for (ascii::width w : ascii::WIDTHS) {
        const int wi = static_cast<int>(w);
        if (!ascii::processor_runs(w)) {
            EXPECT_EQ(set_width(wi), -1) << "width " << wi;
            continue;
        }
        ASSERT_EQ(set_width(wi), 0) << "width " << wi;
        SCOPED_TRACE("width " + std::to_string(wi));
        compare_with_loop(fixed, p.module, 700 + static_cast<uint32_t>(wi), p.stretches, LARGE);
        compare_with_loop(fixed, p.module, 800 + static_cast<uint32_t>(wi), p.random, {100, 200, 40, 300});
    }
}

INSTANTIATE_TEST_SUITE_P(DirectRuns, EveryWidth, testing::ValuesIn(PAIRS), [](const auto &info) {
    std::string name = info.param.module;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// A caller may claim more room than the address space holds; the runs must
// count it, not form pointers from it (the sanitizer build checks that).
TEST(DirectRuns, RoomBeyondTheAddressSpace) {
    const struct {
        const char *module;
        bytes in;
    } cases[] = {
        {"UCS-4BE%HZ-GB2312", {0, 0, 0, 'A', 0, 0, 0, 'B', 0, 0, 0, 'C', 0, 0, 0, 'D', 0, 0, 0x4E, 0x2D,
                               0, 0, 0x4E, 0x2D, 0, 0, 0, '~', 0, 0, 0x20, 0xAC}},
        {"HZ-GB2312%UCS-4BE", {'A', 'B', '~', '{', 'V', 'P', 'V', 'P', '~', '}', 'C', '~', '~'}},
        {"HZ-GB2312%UTF-8", {'A', 'B', '~', '{', 'V', 'P', 'V', 'P', '~', '}', 'C', '~', '~'}},
        {"UTF-8%HZ-GB2312", {'A', 'B', 0xE4, 0xB8, 0xAD, 0xE4, 0xB8, 0xAD, '~', 'C', 0xE2, 0x82, 0xAC}},
        {"UTF-8%UCS-4BE", {'A', 'B', 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80, '~', 'C', 0xEF, 0xBB, 0xBF, 'D'}},
        {"UCS-4BE%UTF-8", {0, 0, 0, 'A', 0, 0, 0x4E, 0x2D, 0, 1, 0xF6, 0x00, 0, 0, 0, '~', 0, 0, 0xFE, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        loaded_module m(module_path(c.module));
        const call_result want = [&] {
            generic_iconv_state *cd = m.open();
            call_result r = convert_once(m, cd, c.in, 4096);
            m.close(cd);
            return r;
        }();
        generic_iconv_state *cd = m.open();
        bytes in = c.in, out(4096);
        char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
        size_t il = in.size(), ol = SIZE_MAX;
        EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), want.ret);
        EXPECT_EQ(il, 0u);
        EXPECT_EQ(SIZE_MAX - ol, want.out.size());
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(want.out.size())), want.out);
        m.close(cd);
    }
}

TEST(DirectRuns, WholeBufferCallsMatchTheLoopOnly) {
    uint32_t seed = 7;
    for (const pair_inputs &p : PAIRS) {
        SCOPED_TRACE(p.module);
        loaded_module fast(module_path(p.module));
        loaded_module loop(std::string(ICV_TEST_LOOP_ONLY_DIR) + "/" + p.module + ".so");
        std::mt19937 rng(seed++);
        for (int round = 0; round < 400; ++round) {
            bytes input = p.random(rng, 1 + rng() % 60);
            const size_t room = rng() % 400;
            const int flags = static_cast<int>(rng());
            step res[2];
            const loaded_module *mods[2] = {&fast, &loop};
            for (int k = 0; k < 2; ++k) {
                bytes out(room + 1);
                size_t il = input.size(), ol = room;
                errno = 0;
                size_t r = mods[k]->iconvstr(reinterpret_cast<char *>(input.data()), &il,
                                             reinterpret_cast<char *>(out.data()), &ol, flags);
                out.resize(room - ol);
                res[k] = {r, r == FAILED ? errno : 0, out, input.size() - il};
            }
            ASSERT_TRUE(res[0] == res[1]) << "round " << round;
        }
    }
}

}  // namespace
