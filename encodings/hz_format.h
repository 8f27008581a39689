// The rules of the HZ-GB2312 format, shared by its codec and by the fast runs
// of the pairs it takes part in: how shifts are written, which bytes and byte
// pairs are GB2312 characters.
#ifndef ICVHZ_HZ_FORMAT_H
#define ICVHZ_HZ_FORMAT_H

#include <cstdint>

#include "gb2312_index.h"
#include "gb2312_tables.h"

namespace hz {

constexpr unsigned char TILDE = 0x7E;
constexpr unsigned char SHIFT_IN = '{';   // "~{" opens a GB2312 run
constexpr unsigned char SHIFT_OUT = '}';  // "~}" closes it
constexpr unsigned char LINE_FEED = '\n';

// Bytes of a GB2312 pair inside a run, in 7-bit form.
inline bool lead_byte(unsigned char b) { return b >= 0x21 && b <= 0x77; }
inline bool trail_byte(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// The value of a GB2312 pair, or 0 when the bytes are no pair or GB2312
// leaves the code unassigned.
inline uint32_t pair_ucs4(unsigned char lead, unsigned char trail) {
    if ((lead | trail) & 0x80) return 0;
    return gb2312_pair_values[lead << 7 | trail];
}

// A byte written as itself outside a run: ASCII other than "~".
inline bool plain_ascii(unsigned char b) { return b < 0x80 && b != TILDE; }

// The 7-bit GB2312 code of a value, or 0 when GB2312 lacks it (ASCII too).
inline uint32_t gb2312_code(uint32_t ucs4) { return gb2312_lookup(ucs4); }

}  // namespace hz

#endif
