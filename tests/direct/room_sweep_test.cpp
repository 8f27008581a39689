// The output room of every call, swept over each size from 1 to the text's
// whole need + 64, on texts whose vector blocks fill the output to the last
// byte: a kernel that checks its room too loosely writes past the offer
// (the guard around the window sees it) or wraps the count.  Every pair at
// every width the processor runs, and the built modules as they choose, go
// only through the modules' entry points; the same pair without its run
// answers each call for comparison.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_call.h"
#include "module_loader.h"

using namespace icvtest;

namespace {

enum class form { ucs4be, utf8, hz };

struct pair_case {
    const char *module;
    form from, to;
};

const pair_case PAIRS[] = {
    {"UCS-4BE%HZ-GB2312", form::ucs4be, form::hz}, {"HZ-GB2312%UCS-4BE", form::hz, form::ucs4be},
    {"UTF-8%HZ-GB2312", form::utf8, form::hz},     {"HZ-GB2312%UTF-8", form::hz, form::utf8},
    {"UTF-8%UCS-4BE", form::utf8, form::ucs4be},   {"UCS-4BE%UTF-8", form::ucs4be, form::utf8},
};

// The GB2312 characters the texts use, with their codes (lead, trail).
struct gb_char {
    uint32_t v;
    unsigned char lead, trail;
};
constexpr gb_char ZHONG{0x4E2D, 0x56, 0x50};  // "VP"
constexpr gb_char WEN{0x6587, 0x4E, 0x44};    // "ND"

struct text {
    std::string name;
    std::vector<uint32_t> cps;
};

void put_utf8(bytes &b, uint32_t v) {
    if (v < 0x80) {
        b.push_back(static_cast<unsigned char>(v));
    } else if (v < 0x800) {
        b.push_back(static_cast<unsigned char>(0xC0 | v >> 6));
        b.push_back(static_cast<unsigned char>(0x80 | (v & 0x3F)));
    } else {
        b.push_back(static_cast<unsigned char>(0xE0 | v >> 12));
        b.push_back(static_cast<unsigned char>(0x80 | (v >> 6 & 0x3F)));
        b.push_back(static_cast<unsigned char>(0x80 | (v & 0x3F)));
    }
}

// The text in a form, and what a flush adds at its end (HZ's closing shift).
bytes encode(const std::vector<uint32_t> &cps, form f, bytes *closing = nullptr) {
    bytes b;
    bool gb = false;
    for (uint32_t v : cps) {
        switch (f) {
        case form::ucs4be:
            for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
            break;
        case form::utf8: put_utf8(b, v); break;
        case form::hz:
            if (v < 0x80) {
                if (gb) b.insert(b.end(), {'~', '}'});
                gb = false;
                b.push_back(static_cast<unsigned char>(v));
            } else {
                const gb_char &c = v == ZHONG.v ? ZHONG : WEN;
                if (!gb) b.insert(b.end(), {'~', '{'});
                gb = true;
                b.insert(b.end(), {c.lead, c.trail});
            }
            break;
        }
    }
    if (f == form::hz && gb) {
        if (closing) *closing = {'~', '}'};
        else b.insert(b.end(), {'~', '}'});
    }
    return b;
}

// ASCII letters in turn, so that a piece written at the wrong place shows.
void ascii(std::vector<uint32_t> &cps, size_t n) {
    for (size_t i = 0; i < n; ++i) cps.push_back('A' + static_cast<uint32_t>(cps.size() % 26));
}
void chinese(std::vector<uint32_t> &cps, size_t n) {
    for (size_t i = 0; i < n; ++i) cps.push_back(cps.size() % 3 ? ZHONG.v : WEN.v);
}

// The reader's block is 64 input bytes: a GB2312 run of a pairs in front
// puts the block boundaries at every phase of the ASCII after it, and at
// a = 30 the second block is 64 ASCII bytes, 256 bytes of UCS-4 exactly.
// The writer's block is 16 characters, fullest when every one needs a shift.
std::vector<text> texts() {
    std::vector<text> t;
    for (size_t a = 1; a <= 33; ++a)
        for (size_t b : {62, 64, 72}) {
            text x{"gb" + std::to_string(a) + "+ascii" + std::to_string(b), {}};
            chinese(x.cps, a);
            ascii(x.cps, b);
            t.push_back(x);
        }
    for (size_t n = 8; n <= 48; ++n)
        for (int gb_first = 0; gb_first < 2; ++gb_first) {
            text x{std::string("alternating") + (gb_first ? "-gb" : "-ascii") + std::to_string(n), {}};
            for (size_t i = 0; i < n; ++i) {
                if ((i % 2 == 0) == (gb_first == 1)) chinese(x.cps, 1);
                else ascii(x.cps, 1);
            }
            t.push_back(x);
        }
    for (size_t b : {7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65})
        for (size_t a : {8, 16, 32, 33, 64}) {
            text x{"ascii" + std::to_string(b) + "+gb" + std::to_string(a) + "+ascii8", {}};
            ascii(x.cps, b);
            chinese(x.cps, a);
            ascii(x.cps, 8);
            t.push_back(x);
        }
    // The reproducer of the reader's bound: 31 pairs, 62 + 10 ASCII.
    text r{"reader-bound", std::vector<uint32_t>(31, ZHONG.v)};
    ascii(r.cps, 72);
    t.push_back(r);
    return t;
}

// One call as answered.
struct answer {
    size_t room;
    size_t ret;
    int err;
    size_t consumed;
    bytes out;
    bool operator==(const answer &) const = default;
};

std::string describe(const answer &a) {
    std::ostringstream s;
    s << "room " << a.room << " ret " << static_cast<long long>(a.ret) << " errno " << a.err << " consumed "
      << a.consumed << " wrote " << a.out.size();
    return s.str();
}

// The whole text with room per call: after a call that takes nothing, the
// next one has 4 bytes more (every character fits in 4), then back to room.
// fault is set to the first breach the guard saw.
std::vector<answer> sweep_one(const module_entries &m, const bytes &in, size_t room, std::string &fault,
                              uint32_t flags = 0) {
    std::vector<answer> calls;
    generic_iconv_state *cd = flags ? m.open_attr(static_cast<int>(flags), nullptr) : m.open();
    if (cd == nullptr || cd == ICV_INVALID_HANDLE) {
        fault = "open failed";
        return calls;
    }
    size_t pos = 0, extra = 0;
    while (pos < in.size() && calls.size() < 4 * in.size() + 8) {
        guarded_args s;
        s.in = in.data() + pos;
        s.in_len = in.size() - pos;
        s.room = room + extra;
        const guarded_outcome g = guarded_iconv(m.iconv, cd, s);
        calls.push_back({s.room, g.ret, g.ret == FAILED ? g.err : 0, g.consumed, g.out});
        if (g.fault) {
            fault = g.fault;
            m.close(cd);
            return calls;
        }
        if (g.ret == FAILED && g.err != E2BIG) break;
        extra = g.consumed == 0 ? extra + 4 : 0;
        pos += g.consumed;
    }
    guarded_args f;
    f.input = in_form::null_inbuf;
    f.null_inleft = true;
    f.room = 16;
    const guarded_outcome g = guarded_iconv(m.iconv, cd, f);
    calls.push_back({f.room, g.ret, g.ret == FAILED ? g.err : 0, 0, g.out});
    if (g.fault) fault = std::string("flush: ") + g.fault;
    m.close(cd);
    return calls;
}

std::string where(const text &t, size_t room) {
    return t.name + " with room " + std::to_string(room);
}

// The variants of a pair the processor runs: the built module, then the
// module fixed at each width.
struct variant {
    std::string name;
    std::shared_ptr<loaded_module> mod;
    int width;  // -1: the built module's own choice
};

void PrintTo(const pair_case &p, std::ostream *os) { *os << p.module; }

class RoomSweep : public ::testing::TestWithParam<pair_case> {};

TEST_P(RoomSweep, EveryRoomAroundTheBlocks) {
    const pair_case &p = GetParam();
    const std::string file = std::string(p.module) + ".so";
    loaded_module loop(std::string(ICV_TEST_LOOP_ONLY_DIR) + "/" + file);
    std::vector<variant> variants;
    variants.push_back({"built", std::make_shared<loaded_module>(module_path(p.module)), -1});
    auto fixed = std::make_shared<loaded_module>(std::string(ICV_TEST_AT_WIDTH_DIR) + "/" + file);
    int (*set_width)(int) = nullptr;
    fixed->resolve(set_width, "icv_test_set_width");
    static const char *const names[] = {"scalar", "sse2", "avx2", "avx512bw"};
    std::string ran;
    for (int w = 0; w < 4; ++w) {
        if (set_width(w) != 0) continue;
        variants.push_back({names[w], fixed, w});
        ran += std::string(" ") + names[w];
    }
    EXPECT_EQ(set_width(4), -1) << "a width beyond the widest";
    RecordProperty("widths", ran);
    ASSERT_GE(variants.size(), 2u) << "not even the scalar width";

    for (const text &t : texts()) {
        bytes closing;
        const bytes in = encode(t.cps, p.from);
        bytes expected = encode(t.cps, p.to, &closing);
        expected.insert(expected.end(), closing.begin(), closing.end());
        const size_t need = expected.size();
        for (size_t room = 1; room <= need + 64; ++room) {
            std::string fault;
            const std::vector<answer> reference = sweep_one(loop, in, room, fault);
            ASSERT_EQ(fault, "") << "without the run: " << where(t, room);
            bytes whole;
            for (const answer &a : reference) whole.insert(whole.end(), a.out.begin(), a.out.end());
            ASSERT_EQ(whole, expected) << "without the run: " << where(t, room);
            for (const variant &v : variants) {
                if (v.width >= 0) {
                    ASSERT_EQ(set_width(v.width), 0);
                }
                const std::vector<answer> got = sweep_one(*v.mod, in, room, fault);
                ASSERT_EQ(fault, "") << v.name << ": " << where(t, room) << ", call " << got.size() - 1 << ": "
                                     << describe(got.back());
                for (size_t i = 0; i < got.size() && i < reference.size(); ++i) {
                    ASSERT_EQ(got[i], reference[i])
                        << v.name << ": " << where(t, room) << ", call " << i << ": " << describe(got[i])
                        << ", without the run " << describe(reference[i]);
                }
                ASSERT_EQ(got.size(), reference.size()) << v.name << ": " << where(t, room);
            }
        }
    }
}

// A hex string is written as a list, and a list near the end of the room
// is built aside.  After a vector kernel's output the scratch it stored
// past what it reports must be written over before a call can end for lack
// of room: a long list right after a kernel's last block shows a kernel
// that was given too much of the room.
bytes offender(const pair_case &p) {
    switch (p.from) {
    case form::hz: return as_bytes("~{~}~{~}~{~}~{~}~{~}\x80");  // ten escapes and a high byte: 19 bytes spelled
    case form::utf8: return p.to == form::hz ? as_bytes("\xE2\x82\xAC") : as_bytes("\xFF");
    case form::ucs4be: return p.to == form::hz ? bytes{0, 0, 0x20, 0xAC} : bytes{0x7F, 0xFF, 0xFF, 0xFF};
    }
    return {};
}

TEST_P(RoomSweep, HexStringRightAfterTheKernelsOutput) {
    const pair_case &p = GetParam();
    const std::string file = std::string(p.module) + ".so";
    loaded_module loop(std::string(ICV_TEST_LOOP_ONLY_DIR) + "/" + file);
    auto fixed = std::make_shared<loaded_module>(std::string(ICV_TEST_AT_WIDTH_DIR) + "/" + file);
    int (*set_width)(int) = nullptr;
    fixed->resolve(set_width, "icv_test_set_width");
    constexpr uint32_t FLAGS = CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX;
    for (size_t a : {16, 31, 32, 33, 48, 64}) {
        for (int gb = 0; gb < 2; ++gb) {
            std::vector<uint32_t> head, tail;
            if (gb) chinese(head, a);
            else ascii(head, a);
            ascii(tail, 8);
            bytes closing;  // an open run stays open
            bytes in = encode(head, p.from, &closing);
            const bytes off = offender(p);
            in.insert(in.end(), off.begin(), off.end());
            const bytes rest = encode(tail, p.from);
            in.insert(in.end(), rest.begin(), rest.end());
            const text t{(gb ? "gb" : "ascii") + std::to_string(a) + "+hex", {}};
            std::string fault;
            const std::vector<answer> ample = sweep_one(loop, in, 4096, fault, FLAGS);
            ASSERT_EQ(fault, "") << "without the run: " << t.name;
            size_t need = 0;
            for (const answer &x : ample) need += x.out.size();
            for (size_t room = 1; room <= need + 64; ++room) {
                const std::vector<answer> reference = sweep_one(loop, in, room, fault, FLAGS);
                ASSERT_EQ(fault, "") << "without the run: " << where(t, room);
                for (int w = 0; w < 4; ++w) {
                    if (set_width(w) != 0) continue;
                    const std::vector<answer> got = sweep_one(*fixed, in, room, fault, FLAGS);
                    ASSERT_EQ(fault, "") << "width " << w << ": " << where(t, room) << ", call " << got.size() - 1
                                         << ": " << describe(got.back());
                    ASSERT_EQ(got, reference) << "width " << w << ": " << where(t, room);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, RoomSweep, ::testing::ValuesIn(PAIRS), [](const auto &info) {
    std::string n = info.param.module;
    for (char &c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
});

}  // namespace
