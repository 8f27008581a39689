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

// ASCII but NUL, which the engine's policy decides: what kernels take.
inline bool ascii_char(uint32_t v) { return v - 1 < 0x7F; }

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

#endif
