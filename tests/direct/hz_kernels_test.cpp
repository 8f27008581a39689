// The HZ kernels of every tier this processor runs, called directly and
// held against the codec classes: what a kernel takes must be exactly what
// the codecs' stretch converts for the same characters (the same input
// taken, the same bytes written, the same mode after them), it must stop in
// front of anything the stretch does not take, and it must write nothing
// past its room.  Texts are made so that vector blocks end exactly at a
// run's end, at a stop and at the end of the room, and every room from one
// byte to what the whole text needs and 64 more is tried.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gb2312_tables.h"
#include "pair_kernels.h"

namespace {

using bytes = std::vector<unsigned char>;
constexpr size_t GUARD = 64;
constexpr unsigned char GUARD_BYTE = 0xA5;

// What the codecs' stretch does, character by character, from the start:
// the input taken, the output written and the mode after each prefix.
struct reference {
    std::vector<size_t> in{0}, out{0};
    std::vector<unsigned> gb;
    bytes written;
};

enum class kind { ucs4be_to_hz, ucs4host_to_hz, hz_to_ucs4be, utf8_to_hz, hz_to_utf8, gb_from_ucs4be, gb_to_ucs4be, gb_to_utf8 };

const char *kind_name(kind k) {
    switch (k) {
    case kind::ucs4be_to_hz: return "UCS-4BE->HZ";
    case kind::ucs4host_to_hz: return "UCS-4(host)->HZ";
    case kind::hz_to_ucs4be: return "HZ->UCS-4BE";
    case kind::utf8_to_hz: return "UTF-8->HZ";
    case kind::hz_to_utf8: return "HZ->UTF-8";
    case kind::gb_from_ucs4be: return "GB run from UCS-4BE";
    case kind::gb_to_ucs4be: return "GB run to UCS-4BE";
    case kind::gb_to_utf8: return "GB run to UTF-8";
    }
    return "?";
}

template <class Src, class Dst>
reference stretch(const bytes &in, unsigned gb, bool host_order = false) {
    reference r;
    r.gb.push_back(gb);
    typename Src::state s{};
    typename Dst::state d{};
    Src::init(s);
    Dst::init(d);
    if constexpr (std::is_same_v<Src, hz_codec>) s.reading = gb ? hz::mode::gb2312 : hz::mode::ascii;
    if constexpr (std::is_same_v<Dst, hz_codec>) d.writing = gb ? hz::mode::gb2312 : hz::mode::ascii;
    size_t i = 0;
    while (i < in.size()) {
        uint32_t v;
        size_t len;
        if (host_order) {
            // The host-order writer: the same values, swapped in front.
            bytes be(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(std::min(in.size(), i + 4)));
            std::reverse(be.begin(), be.end());
            len = be.size() == 4 ? Src::read_simple(s, be.data(), 4, v) : 0;
        } else {
            len = Src::read_simple(s, in.data() + i, in.size() - i, v);
        }
        if (len == 0) break;
        unsigned char buf[8];
        const size_t w = Dst::write_simple(d, v, buf, sizeof buf);
        if (w == 0) break;
        i += len;
        r.written.insert(r.written.end(), buf, buf + w);
        r.in.push_back(i);
        r.out.push_back(r.written.size());
        unsigned mode = 0;
        if constexpr (std::is_same_v<Src, hz_codec>) mode = s.reading == hz::mode::gb2312;
        if constexpr (std::is_same_v<Dst, hz_codec>) mode = d.writing == hz::mode::gb2312;
        r.gb.push_back(mode);
    }
    return r;
}

// Inside a run: pairs and characters, no shifts.
reference gb_run_reference(const bytes &in, bool from_ucs4, bool to_utf8 = false) {
    reference r;
    r.gb.push_back(1);
    for (size_t i = 0;;) {
        if (from_ucs4) {
            if (in.size() - i < 4) break;
            const uint32_t v = load_be32(in.data() + i);
            const uint32_t code = v >= 0x80 ? hz::gb2312_code(v) : 0;
            if (code == 0) break;
            r.written.insert(r.written.end(), {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)});
            i += 4;
        } else {
            if (in.size() - i < 2) break;
            const uint32_t v = hz::pair_ucs4(in[i], in[i + 1]);
            if (v == 0) break;
            if (to_utf8) {
                unsigned char buf[4];
                utf8::encode(v, buf);
                r.written.insert(r.written.end(), buf, buf + utf8::encoded_length(v));
            } else {
                for (int s = 24; s >= 0; s -= 8) r.written.push_back(static_cast<unsigned char>(v >> s));
            }
            i += 2;
        }
        r.in.push_back(i);
        r.out.push_back(r.written.size());
        r.gb.push_back(1);
    }
    return r;
}

struct outcome {
    size_t chars, in, out;
    unsigned gb;
};

outcome call(const ascii::hz_kernels &k, kind what, const bytes &in, unsigned char *out, size_t room, unsigned gb) {
    switch (what) {
    case kind::ucs4be_to_hz: {
        const ascii::hz_step s = k.from_ucs4be(in.data(), in.size() / 4, out, room, gb);
        return {s.chars, 4 * s.chars, s.bytes, s.gb};
    }
    case kind::ucs4host_to_hz: {
        const ascii::hz_step s = k.from_ucs4host(in.data(), in.size() / 4, out, room, gb);
        return {s.chars, 4 * s.chars, s.bytes, s.gb};
    }
    case kind::hz_to_ucs4be: {
        const ascii::hz_step s = k.to_ucs4be(in.data(), in.size(), out, room, gb);
        return {s.chars, s.bytes, 4 * s.chars, s.gb};
    }
    case kind::utf8_to_hz: {
        const ascii::hz_move m = k.from_utf8(in.data(), in.size(), out, room, gb);
        return {m.chars, m.in, m.out, m.gb};
    }
    case kind::hz_to_utf8: {
        const ascii::hz_move m = k.to_utf8(in.data(), in.size(), out, room, gb);
        return {m.chars, m.in, m.out, m.gb};
    }
    case kind::gb_from_ucs4be: {
        const ascii::gb_run r = k.gb_from_ucs4be(in.data(), in.size() / 4, out, room);
        return {r.chars, r.in, r.out, 1};
    }
    case kind::gb_to_ucs4be: {
        const ascii::gb_run r = k.gb_to_ucs4be(in.data(), in.size(), out, room);
        return {r.chars, r.in, r.out, 1};
    }
    case kind::gb_to_utf8: {
        const ascii::gb_run r = k.gb_to_utf8(in.data(), in.size(), out, room);
        return {r.chars, r.in, r.out, 1};
    }
    }
    return {};
}

reference expected(kind what, const bytes &in, unsigned gb) {
    switch (what) {
    case kind::ucs4be_to_hz: return stretch<ucs4_codec, hz_codec>(in, gb);
    case kind::ucs4host_to_hz: return stretch<ucs4_codec, hz_codec>(in, gb, true);
    case kind::hz_to_ucs4be: return stretch<hz_codec, ucs4_codec>(in, gb);
    case kind::utf8_to_hz: return stretch<utf8_codec, hz_codec>(in, gb);
    case kind::hz_to_utf8: return stretch<hz_codec, utf8_codec>(in, gb);
    case kind::gb_from_ucs4be: return gb_run_reference(in, true);
    case kind::gb_to_ucs4be: return gb_run_reference(in, false);
    case kind::gb_to_utf8: return gb_run_reference(in, false, true);
    }
    return {};
}

bool present(const ascii::hz_kernels &k, kind what) {
    switch (what) {
    case kind::ucs4be_to_hz: return k.from_ucs4be;
    case kind::ucs4host_to_hz: return k.from_ucs4host;
    case kind::hz_to_ucs4be: return k.to_ucs4be;
    case kind::utf8_to_hz: return k.from_utf8;
    case kind::hz_to_utf8: return k.to_utf8;
    case kind::gb_from_ucs4be: return k.gb_from_ucs4be;
    case kind::gb_to_ucs4be: return k.gb_to_ucs4be;
    case kind::gb_to_utf8: return k.gb_to_utf8;
    }
    return false;
}

// ---- texts ------------------------------------------------------------------

// A character of the text, and what it is to the kernels.
enum class piece { ascii, gb, stop };

struct text {
    std::vector<uint32_t> chars;
    bool clean;  // nothing in it that a kernel must stop at
};

uint32_t some_gb(std::mt19937 &rng) { return unicode_gb2312_tab[rng() % GB2312_ENCODE_ENTRIES].ucs4; }
uint32_t some_ascii(std::mt19937 &rng) {
    for (;;) {
        const uint32_t v = 0x20 + rng() % 0x5F;
        if (v != 0x7E && v != 0x7F) return v;
    }
}

// Run lengths that end blocks of 8, 16, 32 and 64 exactly, and one off.
size_t run_length(std::mt19937 &rng) {
    static const size_t lengths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 21, 31, 32, 33, 48, 63, 64, 65, 96, 128};
    return lengths[rng() % std::size(lengths)];
}

// One stop, after a run, varied by the round: a character the writers do
// not take, or (MARKED + j) the j-th malformed form of the reader's input.
constexpr uint32_t MARKED = 0x110000;

text make_text(std::mt19937 &rng, unsigned style, int stop) {
    static const uint32_t stops[] = {0x7E,         0x00,         0x20AC,       0xFEFF,       0x1F600,
                                     0xFFFE,       0x2015,       MARKED + 0,   MARKED + 1,   MARKED + 2,
                                     MARKED + 3,   MARKED + 4,   MARKED + 5};
    // Style 3 shifts at nearly every character, with "~" among the letters:
    // the most output a writer's block can make ("~{" pair "~}~~" ...).
    const bool dense = style == 3;
    text t{{}, stop < 0 && !dense};
    const size_t target = 40 + rng() % 260;
    bool stopped = stop < 0;
    while (t.chars.size() < target) {
        const size_t n = dense ? 1 + rng() % 2 : run_length(rng);
        const bool gb = style == 0 ? true : style == 1 ? false : dense ? t.chars.size() % 2 == 0 : rng() % 2 == 0;
        for (size_t i = 0; i < n; ++i)
            t.chars.push_back(gb ? some_gb(rng) : dense && rng() % 2 ? uint32_t{0x7E} : some_ascii(rng));
        if (!stopped && (rng() % 3 == 0 || t.chars.size() >= target)) {
            t.chars.push_back(stops[static_cast<size_t>(stop) % std::size(stops)]);
            stopped = true;
        }
    }
    return t;
}

bytes ucs4be_of(const std::vector<uint32_t> &cs, bool host = false) {
    bytes b;
    for (uint32_t c : cs)
        for (int s = 0; s < 4; ++s) b.push_back(static_cast<unsigned char>(c >> (host ? 8 * s : 24 - 8 * s)));
    return b;
}

void put_utf8(bytes &b, uint32_t v) {
    unsigned char buf[4];
    utf8::encode(v, buf);
    b.insert(b.end(), buf, buf + utf8::encoded_length(v));
}

// UTF-8, with the stops as forms the reader refuses or the kernels leave:
// a surrogate, an overlong form, a cut sequence, a stray continuation.
bytes utf8_of(const std::vector<uint32_t> &cs) {
    static const bytes bad[] = {{0xED, 0xA0, 0x80}, {0xE0, 0x80, 0xAF}, {0xC0, 0xAF}, {0xE4, 0xB8}, {0x80}, {0xF8}};
    bytes b;
    for (uint32_t c : cs) {
        if (c >= MARKED) {
            const bytes &x = bad[(c - MARKED) % std::size(bad)];
            b.insert(b.end(), x.begin(), x.end());
        } else {
            put_utf8(b, c);
        }
    }
    return b;
}

// HZ as a writer makes it, the stops as escapes, unassigned pairs and bytes
// that are no character.
bytes hz_of(const std::vector<uint32_t> &cs, std::mt19937 &rng) {
    bytes b;
    bool run = false;
    for (uint32_t c : cs) {
        const uint32_t code = c >= 0x80 ? hz::gb2312_code(c) : 0;
        if (code) {
            if (!run) b.insert(b.end(), {'~', '{'});
            run = true;
            b.insert(b.end(), {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)});
        } else if (c >= 1 && c < 0x80 && c != 0x7E) {
            if (run) b.insert(b.end(), {'~', '}'});
            run = false;
            b.push_back(static_cast<unsigned char>(c));
        } else {
            static const bytes odd_run[] = {{'~', '~'},   {'~', '\n'},  {0x2A, 0x21}, {'~', '{'},
                                            {0x80, 0x41}, {0x21, 0x7F}, {0x00, 0x24}};
            // A shift into a run whose first pair is unassigned stops in front of the shift.
            static const bytes odd_ascii[] = {{'~', '~'}, {'~', '\n'}, {0x00},       {'~', '}'},
                                              {0x80},     {'~', 'x'},  {'~', '{', 0x2A, 0x21}};
            const size_t j = c >= MARKED ? c - MARKED : rng();
            const bytes &x = run ? odd_run[j % std::size(odd_run)] : odd_ascii[j % std::size(odd_ascii)];
            b.insert(b.end(), x.begin(), x.end());
        }
    }
    if (run && rng() % 2) b.insert(b.end(), {'~', '}'});
    return b;
}

bytes input_for(kind what, const text &t, std::mt19937 &rng, unsigned &gb) {
    gb = 0;
    switch (what) {
    case kind::ucs4be_to_hz:
    case kind::gb_from_ucs4be:
        gb = what == kind::gb_from_ucs4be || rng() % 4 == 0;
        return ucs4be_of(t.chars);
    case kind::ucs4host_to_hz: gb = rng() % 4 == 0; return ucs4be_of(t.chars, true);
    case kind::utf8_to_hz: gb = rng() % 4 == 0; return utf8_of(t.chars);
    case kind::hz_to_ucs4be:
    case kind::hz_to_utf8: return hz_of(t.chars, rng);
    case kind::gb_to_ucs4be:
    case kind::gb_to_utf8: {
        // The pairs of a run alone, as the reader leaves them.
        bytes b;
        for (uint32_t c : t.chars) {
            const uint32_t code = c >= 0x80 ? hz::gb2312_code(c) : 0;
            if (code) b.insert(b.end(), {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)});
            else b.insert(b.end(), {0x2A, 0x21});  // unassigned
        }
        gb = 1;
        return b;
    }
    }
    return {};
}

std::string hex_around(const bytes &in, size_t at) {
    std::string s;
    char b[8];
    for (size_t i = at > 24 ? at - 24 : 0; i < std::min(in.size(), at + 8); ++i) {
        std::snprintf(b, sizeof b, i == at ? "[%02X]" : " %02X", in[i]);
        s += b;
    }
    return s;
}

// Every room from 1 to what the text needs and 64 more: the kernel's
// result is a prefix of the reference and nothing lands past the room.
void check_rooms(const ascii::hz_kernels &k, kind what, const bytes &in, unsigned gb, bool clean,
                 const std::string &label) {
    const reference ref = expected(what, in, gb);
    const size_t need = ref.written.size();
    size_t best = 0;
    // At least the room of a kernel's largest block (64 characters of UCS-4).
    for (size_t room = 1; room <= std::max(need + 64, size_t{320}); ++room) {
        bytes buf(room + GUARD, GUARD_BYTE);
        const outcome o = call(k, what, in, buf.data(), room, gb);
        const std::string at = label + " room " + std::to_string(room);
        ASSERT_LE(o.chars, ref.in.size() - 1) << at << ": took a character the codecs do not take in a stretch";
        ASSERT_EQ(o.in, ref.in[o.chars]) << at << " after " << o.chars << " characters, input " << hex_around(in, o.in);
        ASSERT_EQ(o.out, ref.out[o.chars]) << at << " after " << o.chars << " characters";
        ASSERT_LE(o.out, room) << at;
        ASSERT_EQ(o.gb, ref.gb[o.chars]) << at << ": mode after " << o.chars << " characters";
        for (size_t i = 0; i < o.out; ++i) ASSERT_EQ(buf[i], ref.written[i]) << at << " byte " << i;
        for (size_t i = room; i < buf.size(); ++i) ASSERT_EQ(buf[i], GUARD_BYTE) << at << ": wrote past the room at " << i;
        best = std::max(best, o.chars);
    }
    // On text without stops a kernel with room to spare takes something.
    if (clean && ref.in.size() > 1) {
        EXPECT_GT(best, 0u) << label;
    }
}

class HzKernels : public testing::TestWithParam<kind> {};

TEST_P(HzKernels, AgreeWithTheCodecsAtEveryRoom) {
    const kind what = GetParam();
    int tiers = 0;
    for (ascii::width w : ascii::WIDTHS) {
        if (!ascii::processor_runs(w)) continue;
        const ascii::hz_kernels &k = pair_kernels_at<true>(w)->hz;
        if (!present(k, what)) continue;
        ++tiers;
        std::mt19937 rng(static_cast<uint32_t>(what) * 10 + static_cast<uint32_t>(w));
        for (int round = 0; round < 80; ++round) {
            // All GB2312, all ASCII, mixed; then dense shifts.
            const unsigned style = round < 60 ? static_cast<unsigned>(round % 3) : 3;
            const int stop = round < 12 ? -1 : round < 60 ? round - 12 : round % 2 ? -1 : round;
            const text t = make_text(rng, style, stop);
            unsigned gb;
            const bytes in = input_for(what, t, rng, gb);
            check_rooms(k, what, in, gb, t.clean,
                        std::string(ascii::width_name(w)) + " " + kind_name(what) + " round " + std::to_string(round));
            if (HasFatalFailure()) return;
        }
    }
    // Every tier has the runs; from AVX2 on, the mixed kernels too.
    if (what == kind::gb_from_ucs4be || what == kind::gb_to_ucs4be || what == kind::gb_to_utf8 ||
        ascii::processor_runs(ascii::width::avx2)) {
        EXPECT_GE(tiers, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTier, HzKernels,
                         testing::Values(kind::ucs4be_to_hz, kind::ucs4host_to_hz, kind::hz_to_ucs4be,
                                         kind::utf8_to_hz, kind::hz_to_utf8, kind::gb_from_ucs4be,
                                         kind::gb_to_ucs4be, kind::gb_to_utf8),
                         [](const auto &info) {
                             std::string name = kind_name(info.param);
                             std::string out;
                             for (char c : name)
                                 if (isalnum(static_cast<unsigned char>(c))) out += c;
                             return out;
                         });

}  // namespace
