// Pieces shared by codecs whose characters are ASCII-compatible code points.
#ifndef ICVHZ_UCS_COMMON_H
#define ICVHZ_UCS_COMMON_H

#include <cstdint>
#include <cstring>

// What every ASCII-compatible codec writes for a character it lacks, and the
// prefixes of its hex strings: "?", "NI--", "IL--".
inline constexpr uint32_t GENERIC_UCS4_NON_ID_CHARS[1] = {0x3F};
inline constexpr uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {0x4E, 0x49, 0x2D, 0x2D};
inline constexpr uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {0x49, 0x4C, 0x2D, 0x2D};

// "0"-"9", "A"-"F", "a"-"f" to 0..15; anything else to -1.
inline int ascii_hex_to_int(uint32_t v) {
    if (v >= 0x30 && v <= 0x39) return static_cast<int>(v - 0x30);
    if (v >= 0x41 && v <= 0x46) return static_cast<int>(v - 0x37);
    if (v >= 0x61 && v <= 0x66) return static_cast<int>(v - 0x57);
    return -1;
}

// The byte-order mark, dropped wherever it stands.
constexpr uint32_t UCS4_BOM = 0xFEFF;

// Values that UCS-4 text may hold as characters: not the swapped mark, not
// U+FFFF, no surrogate, at most 31 bits.
inline bool ucs4_legal(uint32_t v) {
    return v != 0xFFFE && v != 0xFFFF && v <= 0x7FFFFFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// The build refuses big-endian targets, so a swap makes big-endian order.
inline uint32_t load_be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(unsigned char *p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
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
