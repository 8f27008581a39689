// Hex restoration across calls: wherever the input is split, and however
// little room a call has, the bytes are those of one call with ample room.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

bytes ascii_ucs4(const std::string &s) {
    bytes b;
    for (unsigned char c : s) b.insert(b.end(), {0, 0, 0, c});
    return b;
}

TEST(RestoreSplit, HeldCharactersAcrossCalls) {
    struct split_case {
        std::vector<std::string> calls;
        std::string out;  // all calls and the flush
    };
    const split_case cases[] = {
        {{"NI--41"}, "A"},
        {{"NI", "--41"}, "A"},          // a string split between calls
        {{"NNI--41"}, "NA"},
        {{"N", "NI--41"}, "NA"},        // held "N" proves no string, "NI--41" is one
        {{"NI-", "X"}, "NI-X"},
        {{"NI--4"}, "NI--4"},           // the flush writes what is held
        {{"N", "", "I--41"}, "A"},      // an empty call changes nothing
    };
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    for (const split_case &c : cases) {
        generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_NON_ID_RESTORE_HEX), nullptr);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        std::string out;
        for (const std::string &piece : c.calls) {
            call_result r = convert_once(m, cd, ascii_ucs4(piece), 64);
            EXPECT_EQ(r.ret, 0u) << piece;
            EXPECT_EQ(r.in_left, 0u) << piece;
            out += as_text(r.out);
        }
        out += as_text(flush_once(m, cd, 16).out);
        EXPECT_EQ(out, c.out) << c.calls.size() << " calls, first " << c.calls[0];
        m.close(cd);
    }
}

TEST(RestoreSplit, RetryAfterFullOutputContinuesExactly) {
    loaded_module m(module_path("UCS-4BE%HZ-GB2312"));
    generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_NON_ID_RESTORE_HEX), nullptr);
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    EXPECT_EQ(convert_once(m, cd, ascii_ucs4("N"), 64).out.size(), 0u);
    const bytes rest = ascii_ucs4("NI--41");
    call_result tight = convert_once(m, cd, rest, 1);
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_EQ(as_text(tight.out), "N");
    bytes left(rest.end() - static_cast<long>(tight.in_left), rest.end());
    call_result more = convert_once(m, cd, left, 64);
    EXPECT_EQ(more.ret, 0u);
    EXPECT_EQ(as_text(tight.out) + as_text(more.out), "NA");
    m.close(cd);
}

// HZ text holds escapes that give no character; a split inside or around
// them must not change what is restored.
TEST(RestoreSplit, HzInputGivesTheBytesOfOneCallAtEverySplit) {
    const struct {
        std::string in;
        uint32_t flags;
    } cases[] = {
        {"IL--~{~}AA", CB_ILLEGAL_RESTORE_HEX},
        {"IL--~\nAA", CB_ILLEGAL_RESTORE_HEX},
        {"~}IL--A~}A", CB_ILLEGAL_RESTORE_HEX},
        {"IL" + std::string(20, '~') + "--AA", CB_ILLEGAL_RESTORE_HEX},
        {"NI--~{~}~{~}~{~}~{~}~{~}~{~}~{~}~{~}~{~}~{~}4e!", CB_NON_ID_RESTORE_HEX},
        {"IL--~{VP~}AA", CB_ILLEGAL_RESTORE_HEX},
        {"IL--~{~}A~", CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX},
        // Cut as "~{~}" | "IL-~" | "~x", the held "IL-" once came out twice.
        {"~{~}IL-~x", CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX},
    };
    loaded_module m(module_path("HZ-GB2312%UCS-4BE"));
    auto run = [&](const std::string &in, uint32_t flags, size_t cut1, size_t cut2) {
        generic_iconv_state *cd = m.open_attr(static_cast<int>(flags), nullptr);
        bytes out;
        std::string pending;
        for (auto [a, b] : {std::pair{size_t{0}, cut1}, {cut1, cut2}, {cut2, in.size()}}) {
            pending += in.substr(a, b - a);
            call_result r = convert_once(m, cd, bytes(pending.begin(), pending.end()), 4096);
            out.insert(out.end(), r.out.begin(), r.out.end());
            if (r.err == EILSEQ) return bytes{0xEE};  // the same everywhere, checked below
            pending = pending.substr(pending.size() - r.in_left);
        }
        call_result f = flush_once(m, cd, 64);
        out.insert(out.end(), f.out.begin(), f.out.end());
        m.close(cd);
        return out;
    };
    for (const auto &c : cases) {
        const bytes whole = run(c.in, c.flags, 0, 0);
        for (size_t i = 0; i <= c.in.size(); ++i)
            for (size_t j = i; j <= c.in.size(); ++j)
                ASSERT_EQ(run(c.in, c.flags, i, j), whole) << c.in << " cut at " << i << ", " << j;
    }
    // The reported reproducer restores its byte.
    EXPECT_EQ(run("IL--~{~}AA", CB_ILLEGAL_RESTORE_HEX, 6, 8), bytes{0xAA});
}

// Held text comes before anything after it when restoration is turned off,
// in both directions, at the next call or at the flush.
TEST(RestoreSplit, TurningRestorationOffWritesWhatIsHeldFirst) {
    const struct {
        const char *module;
        bool ucs4_in;
    } modules[] = {{"UCS-4BE%HZ-GB2312", true}, {"HZ-GB2312%UCS-4BE", false}};
    for (const auto &mod : modules) {
        SCOPED_TRACE(mod.module);
        loaded_module m(module_path(mod.module));
        auto text = [&](const std::string &s) { return mod.ucs4_in ? ascii_ucs4(s) : bytes(s.begin(), s.end()); };
        auto shown = [&](const bytes &b) {
            if (mod.ucs4_in) return as_text(b);
            std::string t;
            for (size_t i = 3; i < b.size(); i += 4) t += static_cast<char>(b[i]);
            return t;
        };
        for (bool flush_first : {false, true}) {
            generic_iconv_state *cd = m.open_attr(static_cast<int>(CB_ILLEGAL_RESTORE_HEX), nullptr);
            std::string out = shown(convert_once(m, cd, text("AIL-"), 64).out);
            int none = 0;
            ASSERT_EQ(m.iconvctl(cd, REQ_SET_FLAGS, &none), 0);
            if (flush_first) out += shown(flush_once(m, cd, 64).out);
            out += shown(convert_once(m, cd, text("-41B"), 64).out);
            out += shown(flush_once(m, cd, 64).out);
            EXPECT_EQ(out, "AIL--41B") << (flush_first ? "flush first" : "no flush between");
            m.close(cd);
        }
    }
}

}  // namespace
