// Pins the generated GB2312 tables: shape, the GBK-specific choices and the
// round trip between the encoding and decoding tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>

#include "gb2312_tables.h"

namespace {

constexpr uint32_t kEmptyCell = 0xFFFD;

const gb2312_map* encode_begin() { return std::begin(unicode_gb2312_tab); }
const gb2312_map* encode_end() { return std::end(unicode_gb2312_tab); }

std::optional<uint32_t> encode(uint32_t ucs4) {
    auto it = std::lower_bound(encode_begin(), encode_end(), ucs4,
                               [](const gb2312_map& m, uint32_t u) { return m.ucs4 < u; });
    if (it == encode_end() || it->ucs4 != ucs4) return std::nullopt;
    return it->gb;
}

int decode_index(uint32_t gb) {
    return static_cast<int>(((gb >> 8) - 0x21) * 94 + ((gb & 0xFF) - 0x21));
}

bool valid_code(uint32_t gb) {
    uint32_t row = gb >> 8, col = gb & 0xFF;
    return row >= 0x21 && row <= 0x77 && col >= 0x21 && col <= 0x7E;
}

TEST(Gb2312EncodeTable, SortedStrictlyAscendingWithExpectedEnds) {
    static_assert(std::size(unicode_gb2312_tab) == 7450);
    for (int i = 1; i < GB2312_ENCODE_ENTRIES; ++i)
        ASSERT_LT(unicode_gb2312_tab[i - 1].ucs4, unicode_gb2312_tab[i].ucs4) << "index " << i;
    EXPECT_EQ(unicode_gb2312_tab[0].ucs4, 0x00A4u);
    EXPECT_EQ(unicode_gb2312_tab[0].gb, 0x2168u);
    EXPECT_EQ(unicode_gb2312_tab[GB2312_ENCODE_ENTRIES - 1].ucs4, 0xFFE5u);
    EXPECT_EQ(unicode_gb2312_tab[GB2312_ENCODE_ENTRIES - 1].gb, 0x2324u);
}

TEST(Gb2312EncodeTable, CodesAreValidAndUniqueAndNothingBelow0x80) {
    std::set<uint32_t> seen;
    for (const auto& m : unicode_gb2312_tab) {
        EXPECT_GE(m.ucs4, 0x80u);
        EXPECT_NE(m.ucs4, kEmptyCell);
        EXPECT_TRUE(valid_code(m.gb)) << std::hex << m.gb;
        EXPECT_TRUE(seen.insert(m.gb).second) << "duplicate gb " << std::hex << m.gb;
    }
}

TEST(Gb2312EncodeTable, EntriesPerRow) {
    struct Case { uint32_t row; int count; };
    static constexpr Case kCases[] = {
        {0x21, 94}, {0x22, 72}, {0x23, 94}, {0x24, 83}, {0x25, 86}, {0x26, 48},
        {0x27, 66}, {0x28, 63}, {0x29, 76}, {0x2A, 0},  {0x2B, 0},  {0x2C, 0},
        {0x2D, 0},  {0x2E, 0},  {0x2F, 0},
    };
    int counts[0x78] = {};
    for (const auto& m : unicode_gb2312_tab)
        if (valid_code(m.gb)) ++counts[m.gb >> 8];
    for (const auto& c : kCases) EXPECT_EQ(counts[c.row], c.count) << "row " << std::hex << c.row;
    for (uint32_t row = 0x30; row <= 0x77; ++row) EXPECT_EQ(counts[row], 94) << "row " << std::hex << row;
}

TEST(Gb2312EncodeTable, PinnedEntries) {
    struct Case { uint32_t ucs4; uint32_t gb; };
    static constexpr Case kCases[] = {
        {0x3000, 0x2121}, {0x3001, 0x2122}, {0xFF5E, 0x212B}, {0x2016, 0x212C},
        {0x2225, 0x214E}, {0x00A4, 0x2168}, {0x4E2D, 0x5650}, {0xFFE5, 0x2324},
        // GBK choices instead of the common GB2312 mapping.
        {0x00B7, 0x2124}, {0x2014, 0x212A},
        // Private-use additions in the free cells of row 0x57.
        {0xE810, 0x577A}, {0xE811, 0x577B}, {0xE812, 0x577C}, {0xE813, 0x577D}, {0xE814, 0x577E},
    };
    for (const auto& c : kCases) {
        auto gb = encode(c.ucs4);
        ASSERT_TRUE(gb.has_value()) << "U+" << std::hex << c.ucs4;
        EXPECT_EQ(*gb, c.gb) << "U+" << std::hex << c.ucs4;
    }
}

// The table stays one-to-one; the older values encode through the index only.
TEST(Gb2312EncodeTable, CommonMappingsReplacedByGbkHaveNoEntry) {
    for (uint32_t ucs4 : {0x30FBu, 0x2015u})
        EXPECT_FALSE(encode(ucs4).has_value()) << "U+" << std::hex << ucs4;
}

TEST(Gb2312Tables, DecodeTableIsExactInverseOfEncodeTable) {
    static_assert(std::size(gb2312_unicode_tab) == 8178);
    for (int i = 0; i < GB2312_DECODE_ENTRIES; ++i) {
        const auto& d = gb2312_unicode_tab[i];
        ASSERT_TRUE(valid_code(d.gb)) << "index " << i;
        EXPECT_EQ(decode_index(d.gb), i);
    }
    for (const auto& m : unicode_gb2312_tab)
        EXPECT_EQ(gb2312_unicode_tab[decode_index(m.gb)].ucs4, m.ucs4) << std::hex << m.gb;
    int filled = 0;
    for (int i = 0; i < GB2312_DECODE_ENTRIES; ++i) {
        const auto& d = gb2312_unicode_tab[i];
        if (d.ucs4 == kEmptyCell) continue;
        ++filled;
        auto gb = encode(d.ucs4);
        ASSERT_TRUE(gb.has_value()) << "U+" << std::hex << d.ucs4;
        EXPECT_EQ(decode_index(*gb), i) << "U+" << std::hex << d.ucs4;
    }
    EXPECT_EQ(filled, GB2312_ENCODE_ENTRIES);
}

}  // namespace

#include "gb2312_index.h"

// The direct index is the fast form of the table search: the two must agree
// on every value a reader can produce, but for the two older values that
// encode one way to the codes whose table values are U+00B7 and U+2014.
TEST(Gb2312Index, AgreesWithTableSearchEverywhere) {
    for (uint32_t u = 0x80; u <= 0x10FFFF; ++u) {
        const uint32_t want = u == 0x30FB ? gb2312_search(0x00B7) : u == 0x2015 ? gb2312_search(0x2014) : gb2312_search(u);
        ASSERT_EQ(gb2312_lookup(u), want) << std::hex << u;
    }
    EXPECT_EQ(gb2312_lookup(0x30FB), 0x2124u);
    EXPECT_EQ(gb2312_lookup(0x2015), 0x212Au);
    for (uint32_t u = 0x110000; u < 0x7FFFFFFF; u += 0x10001)
        ASSERT_EQ(gb2312_lookup(u), 0u) << std::hex << u;
    EXPECT_EQ(gb2312_lookup(0x4E2D), 0x5650u);
    EXPECT_EQ(gb2312_lookup(0x7FFFFFFF), 0u);
}

// The pair index answers what the decoding table answers for every pair of
// 7-bit bytes, and 0 (never a character) wherever that table has no cell or
// an empty one; ASCII has no code.
TEST(Gb2312Index, PairIndexAgreesWithTheDecodingTable) {
    for (uint32_t lead = 0; lead < 0x80; ++lead)
        for (uint32_t trail = 0; trail < 0x80; ++trail) {
            uint32_t want = 0;
            if (lead >= 0x21 && lead <= 0x77 && trail >= 0x21 && trail <= 0x7E) {
                want = gb2312_unicode_tab[(lead - 0x21) * 94 + (trail - 0x21)].ucs4;
                if (want == GB2312_UNASSIGNED) want = 0;
            }
            ASSERT_EQ(gb2312_pair_values[lead << 7 | trail], want) << std::hex << lead << ' ' << trail;
        }
    for (uint32_t u = 0; u < 0x80; ++u) ASSERT_EQ(gb2312_lookup(u), 0u) << u;
    EXPECT_EQ(gb2312_pair_values[0x56 << 7 | 0x50], 0x4E2Du);
}
