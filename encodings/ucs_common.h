// Pieces shared by codecs whose characters are ASCII-compatible code points.
#ifndef ICVHZ_UCS_COMMON_H
#define ICVHZ_UCS_COMMON_H

#include <cstdint>

// "0"-"9", "A"-"F", "a"-"f" to 0..15; anything else to -1.
inline int ascii_hex_to_int(uint32_t v) {
    if (v >= 0x30 && v <= 0x39) return static_cast<int>(v - 0x30);
    if (v >= 0x41 && v <= 0x46) return static_cast<int>(v - 0x37);
    if (v >= 0x61 && v <= 0x66) return static_cast<int>(v - 0x57);
    return -1;
}

#endif
