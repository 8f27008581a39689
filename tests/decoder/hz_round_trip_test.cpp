// UCS-4BE -> HZ-GB2312 -> UCS-4BE gives the text back: every GB2312
// character and every ASCII character but NUL, in one call, with the input
// split anywhere, and with output buffers of every size that a host drains
// and calls again with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gb2312_tables.h"
#include "module_loader.h"

using namespace icvtest;

namespace {

const char *const FORWARD = "UCS-4BE%HZ-GB2312";
const char *const REVERSE = "HZ-GB2312%UCS-4BE";

struct run_result {
    bytes out;
    bool ok = true;
    bool stuck = false;  // a call could neither read nor write
    std::string why;
};

// A host: feeds `in` in pieces ending at `cuts`, drains `room` bytes of
// output after every call, calls again on E2BIG, keeps an incomplete tail
// (EINVAL) for the next piece, and flushes at the end.
run_result drive(const loaded_module &m, const bytes &in, const std::vector<size_t> &cuts,
                 size_t room) {
    run_result res;
    generic_iconv_state *cd = m.open();
    if (cd == ICV_INVALID_HANDLE) return {{}, false, false, "open failed"};
    bytes pending;
    size_t start = 0;
    auto fail = [&](bool stuck, std::string why) {
        res.ok = false;
        res.stuck = stuck;
        res.why = std::move(why);
        m.close(cd);
        return res;
    };
    for (size_t cut : cuts) {
        pending.insert(pending.end(), in.begin() + static_cast<long>(start),
                       in.begin() + static_cast<long>(cut));
        start = cut;
        while (!pending.empty()) {
            call_result r = convert_once(m, cd, pending, room);
            res.out.insert(res.out.end(), r.out.begin(), r.out.end());
            const size_t used = pending.size() - r.in_left;
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
            if (r.ret != FAILED) {
                if (r.ret != 0) return fail(false, "non-identical count " + std::to_string(r.ret));
                if (r.in_left != 0) return fail(false, "success with input left");
                break;
            }
            if (r.err == EINVAL) break;
            if (r.err != E2BIG) return fail(false, "errno " + std::to_string(r.err));
            if (used == 0 && r.out.empty()) return fail(true, "no progress");
        }
    }
    if (!pending.empty()) return fail(false, "incomplete character at the end");
    for (;;) {
        call_result r = flush_once(m, cd, room);
        res.out.insert(res.out.end(), r.out.begin(), r.out.end());
        if (r.ret == 0) break;
        if (r.err != E2BIG) return fail(false, "flush errno " + std::to_string(r.err));
        if (r.out.empty()) return fail(true, "flush: no progress");
    }
    m.close(cd);
    return res;
}

run_result drive_whole(const loaded_module &m, const bytes &in, size_t room) {
    return drive(m, in, {in.size()}, room);
}

std::vector<size_t> every_byte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i <= n; ++i) cuts.push_back(i);
    return cuts;
}

char32_t hanzi(size_t i) { return static_cast<char32_t>(unicode_gb2312_tab[i % GB2312_ENCODE_ENTRIES].ucs4); }

// ASCII 0x01..0x7F, then every table entry with an ASCII character after
// every 37th, so that runs open and close with every ASCII character.
std::u32string table_text() {
    std::u32string t;
    for (char32_t c = 0x01; c <= 0x7F; ++c) t += c;
    char32_t next_ascii = 0x01;
    for (int i = 0; i < GB2312_ENCODE_ENTRIES; ++i) {
        t += hanzi(static_cast<size_t>(i));
        if (i % 37 == 36) {
            t += next_ascii;
            next_ascii = next_ascii == 0x7F ? 0x01 : next_ascii + 1;
        }
    }
    return t;
}

// A few hundred characters mixing letters, "~", "{", "}", LF and runs of
// GB2312 characters (symbols and hanzi) of varying length.
std::u32string mixed_text() {
    std::u32string t = U"~{~}~~\n";
    uint32_t x = 12345;
    auto rnd = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    };
    const char32_t specials[] = {U'~', U'{', U'}', U'\n', U' ', U'A', U'z', U'\t'};
    while (t.size() < 400) {
        switch (rnd(4)) {
        case 0:
            t += specials[rnd(8)];
            break;
        case 1:
            t += static_cast<char32_t>(0x20 + rnd(0x5F));
            break;
        default:
            for (uint32_t n = 1 + rnd(4); n > 0; --n) t += hanzi(rnd(GB2312_ENCODE_ENTRIES));
            break;
        }
    }
    t += U"中~";
    return t;
}

class HzRoundTrip : public ::testing::Test {
protected:
    loaded_module fwd{module_path(FORWARD)};
    loaded_module rev{module_path(REVERSE)};

    bytes encode(const bytes &ucs4) {
        run_result r = drive_whole(fwd, ucs4, ucs4.size() * 2 + 16);
        EXPECT_TRUE(r.ok) << r.why;
        return r.out;
    }
};

TEST_F(HzRoundTrip, WholeTableAndAsciiInOneCall) {
    const bytes text = ucs4be(table_text());
    // One call each way, with room to spare.
    run_result enc = drive_whole(fwd, text, text.size() * 2);
    ASSERT_TRUE(enc.ok) << enc.why;
    for (size_t i = 0; i < enc.out.size(); ++i) ASSERT_LT(enc.out[i], 0x80) << "byte " << i;
    run_result dec = drive_whole(rev, enc.out, text.size() + 16);
    ASSERT_TRUE(dec.ok) << dec.why;
    EXPECT_EQ(dec.out, text);
}

TEST_F(HzRoundTrip, WholeTableFedOneByteAtATime) {
    const bytes text = ucs4be(table_text());
    const bytes hz = encode(text);
    run_result enc = drive(fwd, text, every_byte(text.size()), 64);
    ASSERT_TRUE(enc.ok) << enc.why;
    EXPECT_EQ(enc.out, hz);
    run_result dec = drive(rev, hz, every_byte(hz.size()), 64);
    ASSERT_TRUE(dec.ok) << dec.why;
    EXPECT_EQ(dec.out, text);
}

TEST_F(HzRoundTrip, InputSplitAtEveryPosition) {
    const bytes text = ucs4be(mixed_text());
    const bytes hz = encode(text);
    ASSERT_EQ(drive_whole(rev, hz, text.size()).out, text);
    for (size_t p = 1; p < text.size(); ++p) {
        run_result r = drive(fwd, text, {p, text.size()}, hz.size());
        ASSERT_TRUE(r.ok) << "split at " << p << ": " << r.why;
        ASSERT_EQ(r.out, hz) << "split at " << p;
    }
    for (size_t p = 1; p < hz.size(); ++p) {
        run_result r = drive(rev, hz, {p, hz.size()}, text.size());
        ASSERT_TRUE(r.ok) << "split at " << p << ": " << r.why;
        ASSERT_EQ(r.out, text) << "split at " << p;
    }
}

TEST_F(HzRoundTrip, OutputBufferOfEverySize) {
    const bytes text = ucs4be(mixed_text());
    const bytes hz = encode(text);
    // The largest single character in HZ is four bytes ("~{" and a pair, or
    // "~}~~"); below that the host cannot get through this text.
    for (size_t room = 1; room <= hz.size() + 1; ++room) {
        run_result r = drive_whole(fwd, text, room);
        if (room >= 4) {
            ASSERT_TRUE(r.ok) << "room " << room << ": " << r.why;
            ASSERT_EQ(r.out, hz) << "room " << room;
        } else {
            ASSERT_TRUE(r.stuck) << "room " << room << ": " << r.why;
            ASSERT_LE(r.out.size(), hz.size());
            ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), hz.begin())) << "room " << room;
        }
    }
    for (size_t room = 1; room <= text.size() + 1; ++room) {
        run_result r = drive_whole(rev, hz, room);
        if (room >= 4) {
            ASSERT_TRUE(r.ok) << "room " << room << ": " << r.why;
            ASSERT_EQ(r.out, text) << "room " << room;
        } else {
            ASSERT_TRUE(r.stuck) << "room " << room << ": " << r.why;
            ASSERT_TRUE(r.out.empty()) << "room " << room;
        }
    }
}

}  // namespace

namespace {

bytes convert_with(const loaded_module &m, uint32_t flags, const bytes &in, size_t *ret) {
    generic_iconv_state *cd = m.open_attr(static_cast<int>(flags), nullptr);
    if (cd == ICV_INVALID_HANDLE) throw std::runtime_error("open failed");
    call_result r = convert_once(m, cd, in, in.size() * 8 + 64);
    call_result f = flush_once(m, cd, 16);
    m.close(cd);
    if (r.ret == FAILED || r.in_left != 0 || f.ret != 0) throw std::runtime_error("conversion failed");
    *ret = r.ret;
    r.out.insert(r.out.end(), f.out.begin(), f.out.end());
    return r.out;
}

// A hex string written by one module and restored by the other gives back
// the source bytes that could not be converted.
TEST_F(HzRoundTrip, HexStringsCarryUnconvertibleInputThroughBothModules) {
    const uint32_t replace = CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX;
    const uint32_t restore = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;
    {
        SCOPED_TRACE("UCS-4BE with characters GB2312 lacks and illegal values");
        const bytes text = ucs4be({0x41, 0x20AC, 0x4E2D, 0x1F600, 0x4E2D, 0xD800, 0x42, 0xFFFE,
                                   0x80000000u, 0x7E, 0xC0, 0x0A});
        size_t nonid = 0, unused = 0;
        const bytes hz = convert_with(fwd, replace, text, &nonid);
        EXPECT_EQ(nonid, 3u * 4);
        EXPECT_EQ(convert_with(rev, restore, hz, &unused), text);
    }
    const struct {
        const char *name;
        bytes hz;
    } cases[] = {
        {"illegal bytes in ASCII mode", {0x41, 0x80, 0x42, 0xFF, 0x7E, 0x78, 0x43}},
        {"illegal bytes inside a GB2312 run", {0x7E, 0x7B, 0x56, 0x50, 0x80, 0x56, 0x50, 0x20, 0x56, 0x50,
                                               0x7E, 0x7D}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t unused = 0;
        const bytes ucs4 = convert_with(rev, CB_ILLEGAL_REPLACE_HEX, c.hz, &unused);
        EXPECT_EQ(convert_with(fwd, restore, ucs4, &unused), c.hz);
    }
}

}  // namespace
