// Direct indexes generated from the GB2312 tables: from Unicode to GB2312,
// the same answers as a search of unicode_gb2312_tab, and from a byte pair
// to Unicode, each in one array read.
#ifndef ICVHZ_GB2312_INDEX_H
#define ICVHZ_GB2312_INDEX_H

#include <cstdint>

// The 7-bit code of every BMP value, 0 where GB2312 has none (ASCII
// included).  One entry more, so that a 4-byte read at any value stays
// inside, as a vector gather makes.
extern const uint16_t gb2312_codes[0x10000 + 1];

// The value of each pair of 7-bit bytes, lead << 7 | trail; 0 where the pair
// is no assigned GB2312 code.  One entry more, as above.
extern const uint16_t gb2312_pair_values[128 * 128 + 1];

// The 7-bit GB2312 code of any value, or 0 when it has none.
inline uint32_t gb2312_lookup(uint32_t ucs4) { return ucs4 <= 0xFFFF ? gb2312_codes[ucs4] : 0; }

#endif
