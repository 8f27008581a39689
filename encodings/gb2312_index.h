// A direct index from Unicode to GB2312, generated from unicode_gb2312_tab:
// the same answers as a search of that table, in two array reads.
#ifndef ICVHZ_GB2312_INDEX_H
#define ICVHZ_GB2312_INDEX_H

#include <cstdint>

constexpr int GB2312_INDEX_PAGES = 99;

// Page n holds the 7-bit codes of one high byte's 256 values (0: none);
// page 0 is empty.
extern const uint16_t gb2312_index_pages[GB2312_INDEX_PAGES][256];
extern const uint8_t gb2312_index_page_of[256];

// The 7-bit GB2312 code of a value of at least 0x80, or 0 when it has none.
inline uint32_t gb2312_lookup(uint32_t ucs4) {
    if (ucs4 > 0xFFFF) return 0;
    return gb2312_index_pages[gb2312_index_page_of[ucs4 >> 8]][ucs4 & 0xFF];
}

#endif
