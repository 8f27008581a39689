// Converting in pieces must give what one call with ample room gives: the
// same bytes, the same final error and input left, and each successful call
// must count exactly the non-identical characters it consumed.  The input is
// cut at every position (and fed byte by byte), the output offered in every
// size up to a little more than the longest character's output, and a host
// retries on E2BIG, growing its buffer when a call made no progress.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "translit_slot.h"

using namespace flagtest;

namespace {

struct sample {
    const char *name;
    std::vector<uint32_t> cps;
    bytes tail;  // stray bytes after the last character
};

const std::vector<sample> &samples() {
    static const std::vector<sample> s = {
        {"ascii", {'H', 'z', ' ', '!', 'N', 'I', 'L'}, {}},
        {"hanzi", {0x41, 0x4E2D, 0x6587, 0x42, 0x4E2D}, {}},
        {"non_identical", {0x20AC, 0x4E2D, 0xC0, 0x1F600, 0x7FFFFFFF, 0x41}, {}},
        {"surrogates", {0x41, 0xD800, 0x4E2D, 0xDFFF, 0xFFFE, 0x80000000}, {}},
        {"boms", {0xFEFF, 0x4E2D, 0xFEFF, 0x4E2D, 0xFEFF, 0x41, 0xFEFF}, {}},
        {"tildes", {0x7E, 0x4E2D, 0x7E, 0x7B, 0x7D, 0x7E}, {}},
        {"nul", {0x41, 0, 0x4E2D, 0, 0x20AC, 0}, {}},
        {"stray_tail", {0x4E2D, 0x41}, {0x00, 0x00, 0x4E}},
        {"hex_strings", {'I', 'L', '-', '-', '4', '1', 0x4E2D, 'N', 'I', '-', '-', '7', 'e'}, {}},
        {"hex_near_misses", {'N', 'I', 'L', '-', '-', '4', '1', 'I', 'L', '-', 'I', 'L', '-', '-', 'F', 'F'}, {}},
        {"hex_held_at_end", {0x4E2D, 'I', 'L', '-', '-', '4'}, {0x00}},
    };
    return s;
}

bytes encode(const sample &s) {
    bytes b;
    for (uint32_t c : s.cps)
        for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<unsigned char>(c >> sh));
    b.insert(b.end(), s.tail.begin(), s.tail.end());
    return b;
}

std::vector<uint32_t> flag_words() {
    std::vector<uint32_t> w = {0x0000, 0x0002, 0x0100, 0x0200, 0x0800, 0x1000, 0x4000, 0x5000,
                               0x0302, 0x0400, 0x2000, 0x2400, 0x3600, 0x5A03, 0x0080, 0xFFFFFFFF};
    std::mt19937 gen(20261220);
    for (int i = 0; i < 12; ++i) w.push_back(static_cast<uint32_t>(gen()));
    return w;
}

// What a whole run leaves: the bytes of every call and of the final flush,
// the error that ended it, and the input it could not consume.
struct run_result {
    std::string out;
    int final_err = 0;
    size_t in_left = 0;
    std::string count_fault;  // a successful call that miscounted
};

// Non-identical bytes per 4-byte character: a character counts 4 exactly
// when, alone, the module counts it.
std::vector<size_t> char_counts(const bytes &in) {
    std::vector<size_t> c;
    for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        handle cd(variant(), variant().open());
        icvtest::call_result r =
            icvtest::convert_once(variant(), cd.get(), bytes(in.begin() + static_cast<long>(i),
                                                             in.begin() + static_cast<long>(i + 4)), AMPLE);
        c.push_back(r.ret == FAILED ? 0 : r.ret);
    }
    return c;
}

size_t expected_count(const std::vector<size_t> &counts, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from / 4; i < to / 4; ++i) n += counts[i];
    return n;
}

// One host: ends of the input pieces, the first output size offered.
run_result run_in_pieces(uint32_t flags, const bytes &in, const std::vector<size_t> &ends, size_t room,
                         const std::vector<size_t> &counts) {
    handle cd(variant(), open_with(variant(), flags));
    run_result res;
    size_t start = 0;
    size_t piece = 0;
    for (int guard = 0;; ++guard) {
        if (guard > 100000) throw std::runtime_error("the host made no progress");
        const size_t avail = ends[piece];
        if (start == avail && piece + 1 < ends.size()) {
            ++piece;
            continue;
        }
        if (start == avail) break;
        bytes slice(in.begin() + static_cast<long>(start), in.begin() + static_cast<long>(avail));
        icvtest::call_result r = icvtest::convert_once(variant(), cd.get(), slice, room);
        const size_t consumed = slice.size() - r.in_left;
        res.out += icvtest::as_text(r.out);
        if (r.ret != FAILED) {
            if (r.in_left != 0) throw std::runtime_error("success with input left");
            const size_t want = expected_count(counts, start, avail);
            if (r.ret != want && res.count_fault.empty())
                res.count_fault = "call over [" + std::to_string(start) + "," + std::to_string(avail) +
                                  ") returned " + std::to_string(r.ret) + ", expected " + std::to_string(want);
        }
        start += consumed;
        if (r.ret != FAILED) continue;
        if (r.err == E2BIG) {
            if (consumed == 0 && r.out.empty()) ++room;
            continue;
        }
        if (r.err == EINVAL && piece + 1 < ends.size()) {
            ++piece;  // an incomplete character: wait for more input
            continue;
        }
        res.final_err = r.err;
        break;
    }
    res.in_left = in.size() - start;
    for (;;) {
        icvtest::call_result f = flush_guarded(variant(), cd.get(), room);
        res.out += icvtest::as_text(f.out);
        if (f.ret != FAILED) break;
        if (f.err != E2BIG) throw std::runtime_error("flush failed with other than E2BIG");
        if (f.out.empty()) ++room;
    }
    return res;
}

std::string describe(const run_result &r) {
    std::ostringstream os;
    os << outcome{0, r.final_err, r.out, r.in_left};
    return os.str();
}

// Every handle loads the slot's library; holding it here makes each of
// those loads only a reference.
class Pieces : public testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() {
        install_translit("mixed");
        held_ = dlopen(FLAGS_SLOT, RTLD_LAZY);
        ASSERT_NE(held_, nullptr);
    }
    static void TearDownTestSuite() {
        if (held_) dlclose(held_);
    }
    static void *held_;
};
void *Pieces::held_ = nullptr;

TEST_P(Pieces, SameAsOneCall) {
    const sample &s = samples()[GetParam()];
    const bytes in = encode(s);
    const std::vector<size_t> counts = char_counts(in);
    constexpr size_t MAX_ROOM = 28;  // "~}" and a 24-byte hex string, and then some

    for (uint32_t flags : flag_words()) {
        SCOPED_TRACE(testing::Message() << s.name << " flags 0x" << std::hex << flags);
        // The reference: one call with ample room, then a flush.
        run_result ref;
        {
            handle cd(variant(), open_with(variant(), flags));
            icvtest::call_result r = icvtest::convert_once(variant(), cd.get(), in, AMPLE);
            ASSERT_NE(r.err, E2BIG);
            ref.out = icvtest::as_text(r.out);
            ref.final_err = r.err;
            ref.in_left = r.in_left;
            if (r.ret != FAILED) {
                EXPECT_EQ(r.ret, expected_count(counts, 0, in.size() - r.in_left));
            }
            icvtest::call_result f = flush_guarded(variant(), cd.get(), AMPLE);
            ASSERT_EQ(f.ret, 0u);
            ref.out += icvtest::as_text(f.out);
        }

        std::vector<std::vector<size_t>> plans;
        for (size_t cut = 0; cut <= in.size(); ++cut) plans.push_back({cut, in.size()});
        std::vector<size_t> bytewise;
        for (size_t end = 1; end <= in.size(); ++end) bytewise.push_back(end);
        plans.push_back(bytewise);

        int failures = 0;
        for (size_t p = 0; p < plans.size() && failures < 3; ++p) {
            for (size_t room = 1; room <= MAX_ROOM && failures < 3; ++room) {
                run_result got = run_in_pieces(flags, in, plans[p], room, counts);
                const std::string where = (plans[p].size() > 2 ? std::string("byte by byte")
                                                                  : "cut at " + std::to_string(plans[p][0])) +
                                          ", room " + std::to_string(room);
                if (got.out != ref.out || got.final_err != ref.final_err || got.in_left != ref.in_left) {
                    ++failures;
                    ADD_FAILURE() << where << ": got " << describe(got) << ", one call gives " << describe(ref);
                }
                if (!got.count_fault.empty()) {
                    ++failures;
                    ADD_FAILURE() << where << ": " << got.count_fault;
                }
            }
        }
    }
}

// A string split over calls is restored as in one call: a cut inside a
// character of the string, or held characters broken off by a character
// that starts a new string.
TEST(RestorationAcrossCalls, SplitStringsAsInOneCall) {
    install_translit("mixed");
    struct split_case {
        const char *what;
        uint32_t flags;
        std::u32string text;
        size_t cut;  // bytes in the first piece
    };
    const split_case cases[] = {
        {"cut inside the L of IL--41", CB_ILLEGAL_RESTORE_HEX, U"IL--41", 6},
        {"held IL-, then IL--41", CB_ILLEGAL_RESTORE_HEX, U"IL-IL--41", 12},
        {"held N, then IL--41", CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX, U"NIL--41", 4},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes in = icvtest::ucs4be(c.text);
        const std::vector<size_t> counts = char_counts(in);
        const run_result one = run_in_pieces(c.flags, in, {in.size()}, AMPLE, counts);
        const run_result two = run_in_pieces(c.flags, in, {c.cut, in.size()}, AMPLE, counts);
        EXPECT_EQ(describe(two), describe(one));
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, Pieces, testing::Range<size_t>(0, samples().size()),
                         [](const testing::TestParamInfo<size_t> &i) { return std::string(samples()[i.param].name); });

}  // namespace
