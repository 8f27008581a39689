// The direct runs are an optimisation only: random input, random flag words,
// random split points and output sizes give the same calls' results, bytes,
// counts and errors with and without them.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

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
std::vector<step> drive(const loaded_module &m, const bytes &input, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<step> trace;
    generic_iconv_state *cd = m.open_attr(static_cast<int>(random_flags(rng)), nullptr);
    size_t pos = 0;
    size_t extra = 0;
    for (int calls = 0; pos < input.size() && calls < 20000; ++calls) {
        const size_t piece = std::min(input.size() - pos, size_t{1} + rng() % 40 + extra);
        const size_t room = rng() % 4 == 0 ? rng() % 3 : rng() % 300;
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

// Runs the same random sessions on the build with direct runs and on the one
// without, and requires the same trace.
template <typename MakeInput>
void compare_builds(const std::string &module, uint32_t seed, MakeInput make_input) {
    loaded_module fast(module_path(module));
    loaded_module loop(std::string(ICV_TEST_LOOP_ONLY_DIR) + "/" + module + ".so");
    std::mt19937 rng(seed);
    for (int round = 0; round < 400; ++round) {
        const bytes input = make_input(rng, 1 + rng() % 200);
        const uint32_t session = static_cast<uint32_t>(rng());
        std::vector<step> a = drive(fast, input, session), b = drive(loop, input, session);
        ASSERT_TRUE(a == b) << "round " << round << ": " << describe(a, b);
    }
}

TEST(DirectRuns, ForwardMatchesTheLoopOnly) { compare_builds("UCS-4BE%HZ-GB2312", 20261220, random_ucs4); }

TEST(DirectRuns, ReverseMatchesTheLoopOnly) { compare_builds("HZ-GB2312%UCS-4BE", 1220, random_hz); }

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
    loaded_module fast(module_path("UCS-4BE%HZ-GB2312"));
    loaded_module loop(std::string(ICV_TEST_LOOP_ONLY_DIR) + "/UCS-4BE%HZ-GB2312.so");
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        bytes input = random_ucs4(rng, 1 + rng() % 60);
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

}  // namespace
