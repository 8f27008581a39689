// Answers of the transliteration library (generated data in glyphmap_table.cpp;
// see tools/gen_translit_table.py).
#ifndef ICVHZ_GLYPHMAP_TABLE_H
#define ICVHZ_GLYPHMAP_TABLE_H

#include <cstddef>
#include <cstdint>

struct glyphmap_entry {
    uint32_t ucs4;   // character HZ-GB2312 cannot encode
    uint16_t first;  // index of its answer in glyphmap_values
    uint16_t count;  // number of values, 0 to ICV_TRANSLIT_MAX_VALUES
};

// Sorted by ucs4, strictly ascending.
extern const glyphmap_entry glyphmap_entries[];
extern const size_t glyphmap_entry_count;
// The index of the first entry at or above each multiple of 16, for one
// page more than the last entry's.
extern const uint16_t glyphmap_pages[];
extern const size_t glyphmap_page_count;
// Answers, each ASCII 0x00..0x7F or a character of the GB2312 table.
extern const uint32_t glyphmap_values[];

#endif
