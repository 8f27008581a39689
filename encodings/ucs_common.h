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

// The UCS-4 codec's user data: which byte order each side has settled on.
struct ucs_udata {
    unsigned endian_assigned : 4;
    unsigned little_endian : 4;
    unsigned bom_written : 4;
};

// The one place the variant is fixed: big-endian, no mark due.
inline void assign_endianness(ucs_udata *u) {
    u->endian_assigned = 1;
    u->little_endian = 0;
    u->bom_written = 1;
}

#endif
