// The ASCII kernels of every width this processor runs, against the plain
// definition of their sets: each converts exactly the characters in front
// of the first one outside its set, writes nothing past them and reads
// nothing past its n characters (the sanitizer build checks the reads,
// since every input is a heap block of exactly its size).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ascii_kernels.h"

namespace {

using bytes = std::vector<unsigned char>;

struct kernel_case {
    const char *name;
    ascii::kernel ascii::kernels::*fn;
    bool plain;   // "~" outside the set
    bool widens;  // bytes in, UCS-4BE out
    bool narrows; // UCS-4BE in, bytes out
};

const kernel_case CASES[] = {
    {"widen_plain", &ascii::kernels::widen_plain, true, true, false},
    {"widen_ascii", &ascii::kernels::widen_ascii, false, true, false},
    {"narrow_plain", &ascii::kernels::narrow_plain, true, false, true},
    {"narrow_ascii", &ascii::kernels::narrow_ascii, false, false, true},
    {"copy_plain", &ascii::kernels::copy_plain, true, false, false},
};

// Values that end a run, for a byte input and for a UCS-4 input: NUL, the
// escape byte, bytes with the top bit, and values whose low byte alone
// would pass.
const uint32_t BYTE_STOPS[] = {0x00, 0x7E, 0x80, 0xFF, 0xC3, 0xE4};
const uint32_t UCS4_STOPS[] = {0x00, 0x7E, 0x80, 0xFF, 0x4E2D, 0x141, 0x41000000, 0x00410041, 0x80000041, 0xFEFF};

uint32_t in_set_value(std::mt19937 &rng, bool plain) {
    static const uint32_t edges[] = {0x01, 0x7F, 0x7D, 0x20, 'A', '\n'};
    if (rng() % 4 == 0) return edges[rng() % 6];
    for (;;) {
        const uint32_t v = 1 + rng() % 0x7F;
        if (!plain || v != 0x7E) return v;
    }
}

// The output at `align` bytes past a 64-byte boundary.
void check(const ascii::kernels &k, const kernel_case &c, const std::vector<uint32_t> &values, size_t expect,
           const std::string &what, size_t align = 0) {
    const size_t n = values.size();
    const size_t in_unit = c.narrows ? 4 : 1, out_unit = c.widens ? 4 : 1;
    bytes in(n * in_unit);
    for (size_t i = 0; i < n; ++i) {
        if (in_unit == 4) {
            for (int s = 0; s < 4; ++s) in[4 * i + s] = static_cast<unsigned char>(values[i] >> (24 - 8 * s));
        } else {
            in[i] = static_cast<unsigned char>(values[i]);
        }
    }
    bytes room(n * out_unit + 1 + 64 + align, 0xA5);
    const size_t skip = (64 - reinterpret_cast<uintptr_t>(room.data()) % 64) % 64 + align;
    unsigned char *const out = room.data() + skip;
    const size_t size = n * out_unit + 1;
    const size_t got = (k.*c.fn)(in.data(), n, out);
    ASSERT_EQ(got, expect) << what;
    // The whole output at once; character by character only to say where it differs.
    bytes want(size, 0xA5);
    for (size_t i = 0; i < got; ++i) {
        if (out_unit == 4) {
            for (int s = 0; s < 4; ++s) want[4 * i + s] = static_cast<unsigned char>(values[i] >> (24 - 8 * s));
        } else {
            want[i] = static_cast<unsigned char>(values[i]);
        }
    }
    if (std::equal(want.begin(), want.end(), out)) return;
    for (size_t i = 0; i < got; ++i) {
        if (out_unit == 4) {
            const uint32_t v = uint32_t{out[4 * i]} << 24 | uint32_t{out[4 * i + 1]} << 16 |
                               uint32_t{out[4 * i + 2]} << 8 | out[4 * i + 3];
            ASSERT_EQ(v, values[i]) << what << " at " << i;
        } else {
            ASSERT_EQ(out[i], values[i]) << what << " at " << i;
        }
    }
    for (size_t i = got * out_unit; i < size; ++i) ASSERT_EQ(out[i], 0xA5) << what << ": written past the run at " << i;
}

TEST(AsciiKernels, StopAtTheFirstCharacterOutsideTheSet) {
    int widths_run = 0;
    for (ascii::width w : ascii::WIDTHS) {
        if (!ascii::processor_runs(w)) continue;
        ++widths_run;
        const ascii::kernels &k = ascii::kernels_at(w);
        for (const kernel_case &c : CASES) {
            std::mt19937 rng(static_cast<uint32_t>(w) * 100 + static_cast<uint32_t>(&c - CASES));
            const uint32_t *stops = c.narrows ? UCS4_STOPS : BYTE_STOPS;
            const size_t nstops = c.narrows ? std::size(UCS4_STOPS) : std::size(BYTE_STOPS);
            for (size_t n = 0; n <= 150; ++n) {
                std::vector<uint32_t> values(n);
                for (auto &v : values) v = in_set_value(rng, c.plain);
                if (!c.plain && n > 3) values[n / 2] = 0x7E;  // "~" belongs to the ascii set
                check(k, c, values, n, std::string(ascii::width_name(w)) + " " + c.name + " n=" + std::to_string(n));
                for (size_t p = 0; p < n; ++p) {
                    std::vector<uint32_t> stopped = values;
                    uint32_t stop = stops[(n + p) % nstops];
                    if (stop == 0x7E && !c.plain) stop = 0;
                    stopped[p] = stop;
                    // Characters behind the stop outside the set too, now and then.
                    if (p + 1 < n && rng() % 3 == 0) stopped[p + 1 + rng() % (n - p - 1)] = 0x80;
                    check(k, c, stopped, p,
                          std::string(ascii::width_name(w)) + " " + c.name + " n=" + std::to_string(n) + " stop at " +
                              std::to_string(p) + " value " + std::to_string(stop));
                }
            }
        }
    }
    EXPECT_GE(widths_run, 1);
}

// Runs long enough that the widening kernels write them past the caches:
// every output alignment (those that are no multiple of four cannot
// stream), stops in front of the first whole line, inside the lines and
// in the last ones.
TEST(AsciiKernels, LongWideningRunsAtEveryAlignment) {
    const size_t n = ascii::STREAM_CHARS + 300;
    for (ascii::width w : ascii::WIDTHS) {
        if (!ascii::processor_runs(w)) continue;
        const ascii::kernels &k = ascii::kernels_at(w);
        for (const kernel_case &c : CASES) {
            if (!c.widens) continue;
            std::mt19937 rng(static_cast<uint32_t>(w) * 7 + static_cast<uint32_t>(&c - CASES));
            std::vector<uint32_t> values(n);
            for (auto &v : values) v = in_set_value(rng, c.plain);
            for (size_t align : {0, 1, 4, 60}) {
                for (size_t stop : {n, size_t{5}, size_t{16 + 3}, size_t{16 + 16 + 64 * 3 + 1}, n - 200, n - 1}) {
                    std::vector<uint32_t> stopped = values;
                    if (stop < n) stopped[stop] = 0;
                    check(k, c, stopped, stop,
                          std::string(ascii::width_name(w)) + " " + c.name + " align " + std::to_string(align) +
                              " stop at " + std::to_string(stop),
                          align);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(AsciiKernels, WidestIsTheWidestTheProcessorRuns) {
    EXPECT_TRUE(ascii::processor_runs(ascii::width::scalar));
#if defined(__x86_64__)
    EXPECT_TRUE(ascii::processor_runs(ascii::width::sse2));  // the baseline
#endif
    ascii::width widest = ascii::width::scalar;
    for (ascii::width w : ascii::WIDTHS)
        if (ascii::processor_runs(w)) widest = w;
    EXPECT_EQ(ascii::widest_width(), widest);
    // Widths only add instructions.
    bool gap = false;
    for (ascii::width w : ascii::WIDTHS) {
        if (!ascii::processor_runs(w)) gap = true;
        else EXPECT_FALSE(gap) << ascii::width_name(w) << " without a narrower width";
    }
}

}  // namespace
