// The UTF-8 codec through the four modules that carry it, loaded as a host
// loads them: what the reader takes as one character, one illegal sequence
// or an incomplete tail, and what the writer writes.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

struct session {
    loaded_module m;
    generic_iconv_state *cd;
    session(const char *name, uint32_t flags)
        : m(module_path(name)), cd(m.open_attr(static_cast<int>(flags), nullptr)) {
        if (cd == ICV_INVALID_HANDLE) throw std::runtime_error("open failed");
    }
    ~session() { m.close(cd); }
    call_result run(const bytes &in, size_t room = 4096) { return convert_once(m, cd, in, room); }
};

bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}


// Code points at the edges of every sequence length.
const struct {
    uint32_t cp;
    bytes utf8;
} VALID[] = {
    {0x00, {0x00}},
    {0x41, {0x41}},
    {0x7F, {0x7F}},
    {0x80, {0xC2, 0x80}},
    {0x7FF, {0xDF, 0xBF}},
    {0x800, {0xE0, 0xA0, 0x80}},
    {0x4E2D, {0xE4, 0xB8, 0xAD}},
    {0xD7FF, {0xED, 0x9F, 0xBF}},
    {0xE000, {0xEE, 0x80, 0x80}},
    {0xFFFD, {0xEF, 0xBF, 0xBD}},
    {0x10000, {0xF0, 0x90, 0x80, 0x80}},
    {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
};

TEST(Utf8Codec, ReadsAndWritesEveryLength) {
    for (const auto &v : VALID) {
        session rd("UTF-8%UCS-4BE", 0);
        call_result r = rd.run(v.utf8);
        EXPECT_EQ(r.ret, 0u) << std::hex << v.cp;
        EXPECT_EQ(r.in_left, 0u) << std::hex << v.cp;
        EXPECT_EQ(r.out, ucs4be({v.cp})) << std::hex << v.cp;

        session wr("UCS-4BE%UTF-8", 0);
        r = wr.run(ucs4be({v.cp}));
        EXPECT_EQ(r.ret, 0u) << std::hex << v.cp;
        EXPECT_EQ(r.out, v.utf8) << std::hex << v.cp;
    }
}

// Each case: the illegal sequences as the reader must cut them, then valid
// bytes that follow them.  Every sequence is one maximal subpart: a byte
// that cannot begin a sequence stands alone, and a sequence cut short by a
// byte that cannot continue it ends before that byte.
const struct {
    const char *what;
    std::vector<bytes> illegal;
    std::string after;
} ILLEGAL[] = {
    {"overlong C0 80", {{0xC0}, {0x80}}, "z"},
    {"overlong C1 BF", {{0xC1}, {0xBF}}, "z"},
    {"overlong E0 80 80", {{0xE0}, {0x80}, {0x80}}, "z"},
    {"overlong E0 9F BF", {{0xE0}, {0x9F}, {0xBF}}, "z"},
    {"overlong F0 80 80 80", {{0xF0}, {0x80}, {0x80}, {0x80}}, "z"},
    {"overlong F0 8F BF BF", {{0xF0}, {0x8F}, {0xBF}, {0xBF}}, "z"},
    {"surrogate ED A0 80", {{0xED}, {0xA0}, {0x80}}, "z"},
    {"surrogate ED BF BF", {{0xED}, {0xBF}, {0xBF}}, "z"},
    {"beyond U+10FFFF F4 90 80 80", {{0xF4}, {0x90}, {0x80}, {0x80}}, "z"},
    {"lead F5", {{0xF5}, {0x80}, {0x80}, {0x80}}, "z"},
    {"lead F6", {{0xF6}, {0xBF}}, "z"},
    {"lead F7", {{0xF7}, {0xBF}, {0xBF}, {0xBF}}, "z"},
    {"lead F8..FF", {{0xF8}, {0xF9}, {0xFA}, {0xFB}, {0xFC}, {0xFD}, {0xFE}, {0xFF}}, "z"},
    {"lone continuation bytes", {{0x80}, {0xBF}}, "z"},
    {"three-byte sequence cut by ASCII", {{0xE4, 0xB8}}, "A"},
    {"four-byte sequence cut by ASCII", {{0xF0, 0x9F, 0x98}}, "A"},
    {"two-byte lead before ASCII", {{0xC2}}, "A"},
    {"cut by a new lead byte", {{0xE4, 0xB8}}, "\xE4\xB8\xAD"},
    {"U+FFFE, illegal as in UCS-4", {{0xEF, 0xBF, 0xBE}}, "z"},
    {"U+FFFF", {{0xEF, 0xBF, 0xBF}}, "z"},
};

TEST(Utf8Codec, IllegalSequencesReachTheirMaximalSubpart) {
    for (const auto &c : ILLEGAL) {
        bytes bad;
        std::string questions, hex;
        for (const bytes &seq : c.illegal) {
            bad = bad + seq;
            questions += "?";
            hex += il_hex(seq);
        }
        const bytes in = as_bytes("a") + bad + as_bytes(c.after);
        // The HZ writer shows what follows "a" as plain text.
        const std::string after_hz = c.after == std::string("\xE4\xB8\xAD") ? "~{VP~}" : c.after;

        session stop("UTF-8%HZ-GB2312", 0);
        call_result r = stop.run(in);
        EXPECT_EQ(r.ret, FAILED) << c.what;
        EXPECT_EQ(r.err, EILSEQ) << c.what;
        EXPECT_EQ(as_text(r.out), "a") << c.what;
        EXPECT_EQ(r.in_left, in.size() - 1) << c.what;

        const struct {
            uint32_t flags;
            std::string middle;
        } policies[] = {{CB_ILLEGAL_REPLACE_CHAR, questions},
                        {CB_ILLEGAL_REPLACE_HEX, hex},
                        {CB_ILLEGAL_DISCARD, ""}};
        for (const auto &p : policies) {
            session s("UTF-8%HZ-GB2312", p.flags);
            r = s.run(in);
            call_result end = flush_once(s.m, s.cd, 16);
            EXPECT_EQ(r.ret, 0u) << c.what << " flags " << p.flags;  // illegal input is not counted
            EXPECT_EQ(r.in_left, 0u) << c.what << " flags " << p.flags;
            EXPECT_EQ(as_text(r.out) + as_text(end.out), "a" + p.middle + after_hz)
                << c.what << " flags " << p.flags;
        }
    }
}

TEST(Utf8Codec, SequenceCutShortAtTheEndIsIncomplete) {
    const bytes tails[] = {{0xC2},       {0xDF},       {0xE0},       {0xE0, 0xA0}, {0xE4, 0xB8},
                           {0xED, 0x9F}, {0xF0, 0x90}, {0xF0, 0x90, 0x80},         {0xF4, 0x8F, 0xBF},
                           {0xEF, 0xBB}};  // the start of a byte-order mark
    for (const bytes &tail : tails) {
        session s("UTF-8%UCS-4BE", 0);
        call_result r = s.run(as_bytes("ab") + tail);
        EXPECT_EQ(r.ret, FAILED);
        EXPECT_EQ(r.err, EINVAL);
        EXPECT_EQ(r.in_left, tail.size()) << "nothing of the tail is consumed";
        EXPECT_EQ(r.out, ucs4be({'a', 'b'}));

        // A whole-buffer conversion replaces the tail once.
        bytes in = as_bytes("ab") + tail;
        bytes out(64);
        size_t il = in.size(), ol = out.size();
        const size_t ret = s.m.iconvstr(reinterpret_cast<char *>(in.data()), &il,
                                        reinterpret_cast<char *>(out.data()), &ol,
                                        static_cast<int>(CB_ILLEGAL_REPLACE_CHAR));
        EXPECT_EQ(ret, 0u);
        EXPECT_EQ(il, 0u);
        out.resize(out.size() - ol);
        EXPECT_EQ(out, ucs4be({'a', 'b', '?'}));
    }
    // A second byte that cannot follow the lead is illegal even at the end.
    for (const bytes &tail : {bytes{0xE0, 0x9F}, bytes{0xED, 0xA0}, bytes{0xF0, 0x8F}, bytes{0xF4, 0x90}}) {
        session s("UTF-8%UCS-4BE", 0);
        call_result r = s.run(tail);
        EXPECT_EQ(r.err, EILSEQ);
        EXPECT_EQ(r.in_left, 2u);
    }
}

TEST(Utf8Codec, ByteOrderMarkIsDroppedWhereverItStands) {
    const bytes bom = {0xEF, 0xBB, 0xBF};
    const bytes text = bom + as_bytes("a") + bom + bom + as_bytes("\xE4\xB8\xAD") + bom;
    session s("UTF-8%UCS-4BE", 0);
    call_result r = s.run(text);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.in_left, 0u);
    EXPECT_EQ(r.out, ucs4be({'a', 0x4E2D}));

    session hz("UTF-8%HZ-GB2312", 0);
    r = hz.run(bom + as_bytes("x"));
    EXPECT_EQ(as_text(r.out), "x");
}

TEST(Utf8Codec, WriterTreatsWhatUtf8CannotHoldAsNonIdentical) {
    const struct {
        uint32_t cp;
        std::string hex;
    } cases[] = {{0x110000, "NI--00NI--11NI--00NI--00"}, {0x7FFFFFFF, "NI--7FNI--FFNI--FFNI--FF"}};
    for (const auto &c : cases) {
        const bytes in = ucs4be({'a', c.cp, 'b'});
        session plain("UCS-4BE%UTF-8", 0);
        call_result r = plain.run(in);
        EXPECT_EQ(r.ret, 4u) << "counted in input bytes";
        EXPECT_EQ(as_text(r.out), "a?b");

        session hex("UCS-4BE%UTF-8", CB_NON_ID_REPLACE_HEX);
        r = hex.run(in);
        EXPECT_EQ(r.ret, 4u);
        EXPECT_EQ(as_text(r.out), "a" + c.hex + "b");
    }
    // GB2312 text is all in the BMP, so UTF-8 writes every HZ character.
    session hz("HZ-GB2312%UTF-8", 0);
    call_result r = hz.run(as_bytes("A~{VP~}~~B"));
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(as_text(r.out), "A\xE4\xB8\xAD~B");
}

// One character of each length, a NUL among them.
const struct {
    uint32_t cp;
    bytes utf8;
} MIXED[] = {
    {'a', {0x61}},
    {0xE9, {0xC3, 0xA9}},
    {0x4E2D, {0xE4, 0xB8, 0xAD}},
    {0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
    {0x800, {0xE0, 0xA0, 0x80}},
    {0, {0x00}},
    {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
    {'z', {0x7A}},
};

TEST(Utf8Codec, FullOutputWritesWholeCharactersOnly) {
    bytes utf8, ucs4;
    for (const auto &c : MIXED) {
        utf8 = utf8 + c.utf8;
        ucs4 = ucs4 + ucs4be({c.cp});
    }
    const size_t count = std::size(MIXED);
    // The room each direction needs for its first k characters.
    auto utf8_bytes = [&](size_t k) {
        size_t n = 0;
        for (size_t i = 0; i < k; ++i) n += MIXED[i].utf8.size();
        return n;
    };
    for (size_t room = 0; room < utf8.size(); ++room) {
        size_t chars = 0;
        while (utf8_bytes(chars + 1) <= room) ++chars;
        session s("UCS-4BE%UTF-8", 0);
        call_result r = s.run(ucs4, room);
        EXPECT_EQ(r.ret, FAILED) << room;
        EXPECT_EQ(r.err, E2BIG) << room;
        EXPECT_EQ(r.out, bytes(utf8.begin(), utf8.begin() + static_cast<long>(utf8_bytes(chars)))) << room;
        EXPECT_EQ(r.in_left, 4 * (count - chars)) << room;
    }
    for (size_t room = 0; room < ucs4.size(); ++room) {
        const size_t chars = room / 4;
        session s("UTF-8%UCS-4BE", 0);
        call_result r = s.run(utf8, room);
        EXPECT_EQ(r.ret, FAILED) << room;
        EXPECT_EQ(r.err, E2BIG) << room;
        EXPECT_EQ(r.out, bytes(ucs4.begin(), ucs4.begin() + static_cast<long>(4 * chars))) << room;
        EXPECT_EQ(r.in_left, utf8.size() - utf8_bytes(chars)) << room;
    }
}

struct conversion {
    bytes out;
    size_t nonidentical = 0;
    bool ok = true;  // no error but an incomplete tail in the first call
};

// Feeds the input in two calls split at `at`, as a host does: what the first
// call left unconsumed goes in front of the second.  at == 0: one call.
conversion in_two_calls(const char *module, const bytes &in, size_t at) {
    session s(module, 0);
    conversion c;
    size_t left = 0;
    if (at > 0) {
        call_result a = s.run(bytes(in.begin(), in.begin() + static_cast<long>(at)));
        c.ok = a.ret != FAILED || (a.err == EINVAL && a.in_left < 4);
        c.out = a.out;
        // A failed call returns no count; the state still holds it.
        c.nonidentical = s.cd->num_nonidentical;
        left = a.in_left;
    }
    call_result b = s.run(bytes(in.begin() + static_cast<long>(at - left), in.end()));
    c.ok = c.ok && b.ret != FAILED && b.in_left == 0;
    c.nonidentical += s.cd->num_nonidentical;
    c.out = c.out + b.out + flush_once(s.m, s.cd, 16).out;
    return c;
}

TEST(Utf8Codec, SplitAnywhereGivesTheOutputOfOneCall) {
    const bytes bom = {0xEF, 0xBB, 0xBF};
    bytes in = bom;
    for (const auto &c : MIXED) in = in + c.utf8;
    in = in + bom + as_bytes("\xE4\xB8\xAD");
    for (const char *module : {"UTF-8%UCS-4BE", "UTF-8%HZ-GB2312"}) {
        const conversion whole = in_two_calls(module, in, 0);
        ASSERT_TRUE(whole.ok);
        for (size_t at = 1; at < in.size(); ++at) {
            const conversion split = in_two_calls(module, in, at);
            EXPECT_TRUE(split.ok) << module << " split at " << at;
            EXPECT_EQ(split.out, whole.out) << module << " split at " << at;
            EXPECT_EQ(split.nonidentical, whole.nonidentical) << module << " split at " << at;
        }
    }
}

TEST(Utf8Codec, HexStringsInUtf8InputAreRestored) {
    // The prefix and digit slots serve restoration; a character cut short
    // inside a candidate string waits for the rest of it.
    const struct {
        std::vector<std::string> calls;
        std::string out;
    } cases[] = {
        {{"IL--41"}, "A"},
        {{"xIL--e4y"}, "x\xE4y"},
        {{"IL-", "-4", "1"}, "A"},
        {{"IL--4\xE4\xB8", "\xAD"}, "IL--4~{VP~}"},
        {{"IL\xE4", "\xB8\xAD"}, "IL~{VP~}"},
    };
    for (const auto &c : cases) {
        session s("UTF-8%HZ-GB2312", CB_ILLEGAL_RESTORE_HEX);
        std::string out;
        bytes carry;  // what a call left for the next, as a host keeps it
        for (const std::string &piece : c.calls) {
            const bytes in = carry + as_bytes(piece);
            call_result r = s.run(in);
            out += as_text(r.out);
            carry.clear();
            if (r.ret == FAILED) {
                EXPECT_EQ(r.err, EINVAL) << c.out;
                carry.assign(in.end() - static_cast<long>(r.in_left), in.end());
            }
        }
        out += as_text(flush_once(s.m, s.cd, 16).out);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
