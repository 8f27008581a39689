// GB2312 <-> Unicode tables of the HZ-GB2312 codec (generated data in
// gb2312_tables.cpp; see tools/gen_gb2312_tables.py).
#ifndef ICVHZ_GB2312_TABLES_H
#define ICVHZ_GB2312_TABLES_H

#include <cstdint>

struct gb2312_map {
    uint32_t ucs4;  // Unicode code point
    uint32_t gb;    // GB2312 code in 7-bit form, row byte << 8 | column byte
};

constexpr int GB2312_ENCODE_ENTRIES = 7450;
constexpr int GB2312_DECODE_ENTRIES = 8178;

// Sorted by ucs4, strictly ascending.
extern const gb2312_map unicode_gb2312_tab[GB2312_ENCODE_ENTRIES];
// Indexed by (row byte - 0x21) * 94 + (column byte - 0x21); a code GB2312
// leaves unassigned holds GB2312_UNASSIGNED.
constexpr uint32_t GB2312_UNASSIGNED = 0xFFFD;
extern const gb2312_map gb2312_unicode_tab[GB2312_DECODE_ENTRIES];

// Binary search of unicode_gb2312_tab: the 7-bit code of a value, or 0.
inline uint32_t gb2312_search(uint32_t ucs4) {
    int lo = 0;
    int hi = GB2312_ENCODE_ENTRIES - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const uint32_t key = unicode_gb2312_tab[mid].ucs4;
        if (ucs4 < key)
            hi = mid - 1;
        else if (ucs4 > key)
            lo = mid + 1;
        else
            return unicode_gb2312_tab[mid].gb;
    }
    return 0;
}

#endif
