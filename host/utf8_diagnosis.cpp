// Why bytes a module refused are not UTF-8: diagnostics only, nothing is
// converted.  The words name the bytes the module needed to see to refuse
// them and no more, so that a message does not depend on how much of the
// input happened to be in the buffer.

#include <cstdio>

#include "icv_host.h"
#include "UTF-8.h"

namespace icvhost {

namespace {

std::string hex_bytes(const unsigned char *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// "U+0000..U+003F": the values whose encodings begin with what was seen.
std::string range(uint32_t first, uint32_t width) {
    char b[40];
    std::snprintf(b, sizeof b, "U+%04X..U+%04X", first, first + width - 1);
    return b;
}

}  // namespace

std::optional<std::string> describe_utf8_illegal(const unsigned char *at, size_t left) {
    if (left == 0) return std::nullopt;
    const unsigned char lead = at[0];
    const std::string lead_hex = hex_bytes(at, 1);
    const size_t n = utf8::sequence_length(lead);
    if (n == 1) return std::nullopt;
    if (n == 0) {
        if (utf8::is_continuation(lead)) return "UTF-8 byte " + lead_hex + " is a continuation byte without a lead byte";
        if (lead == 0xC0 || lead == 0xC1)
            return "byte " + lead_hex + " never occurs in UTF-8: it begins only overlong forms of " +
                   range(uint32_t{lead & 1u} << 6, 0x40);
        if (lead <= 0xF7)
            return "byte " + lead_hex + " never occurs in UTF-8: it begins only values beyond U+10FFFF, " +
                   range(uint32_t{lead & 7u} << 18, 0x40000);
        return "byte " + lead_hex + " never occurs in UTF-8";
    }
    const utf8::byte_range second = utf8::second_byte_range(lead);
    for (size_t i = 1; i < n; ++i) {
        if (i == left) return std::nullopt;  // not refused on what is here
        const unsigned char b = at[i];
        if (i == 1 && utf8::is_continuation(b) && (b < second.lo || b > second.hi)) {
            // The narrowed second byte: what the sequence would have been.
            const std::string seq = "UTF-8 sequence " + hex_bytes(at, 2);
            const uint32_t bits = b & 0x3Fu;
            if (lead == 0xED) return seq + " begins a surrogate " + range(0xD000 | bits << 6, 0x40);
            if (lead == 0xE0) return seq + " begins an overlong form of " + range(bits << 6, 0x40);
            if (lead == 0xF0) return seq + " begins an overlong form of " + range(bits << 12, 0x1000);
            return seq + " begins a value beyond U+10FFFF, " + range(0x100000 | bits << 12, 0x1000);
        }
        if (!utf8::is_continuation(b))
            return "UTF-8 sequence " + hex_bytes(at, i) + " is cut short by byte " + hex_bytes(at + i, 1);
    }
    return std::nullopt;  // well formed: the value is what was refused
}

// Why HZ bytes were refused, from the bytes at the stop and the mode the
// text was in there (read from the start of the buffer, which a stream
// starts in ASCII mode; a buffer that begins inside a run is told by its
// shifts only as far as they show).
std::string describe_hz_illegal(const unsigned char *begin, const unsigned char *at, size_t left) {
    bool gb = false;
    for (const unsigned char *p = begin; p + 1 < at; ++p) {
        if (p[0] != '~') continue;
        if (p[1] == '{') gb = true;
        if (p[1] == '}') gb = false;
        ++p;  // "~~" and the rest are two bytes
    }
    char b[160];
    if (left == 0) return "not valid HZ-GB2312 input";
    const unsigned char c = at[0];
    if (c >= 0x80) {
        std::snprintf(b, sizeof b, "byte %02X never occurs in HZ-GB2312, which is 7-bit", c);
        return b;
    }
    if (c == '~') {
        if (left < 2) return "a \"~\" at the end of the input";
        const unsigned char n = at[1];
        static const char *const names[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                            "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                            "ESC", "SYN", "ETB", "CAN", "EM",  "SUB", "FS",  "GS",  "RS",  "US"};
        if (n < 0x20)
            std::snprintf(b, sizeof b, "\"~\" followed by %s (byte %02X) starts no escape", names[n], n);
        else if (n < 0x7F)
            std::snprintf(b, sizeof b, "\"~\" followed by \"%c\" starts no escape", n);
        else
            std::snprintf(b, sizeof b, "\"~\" followed by byte %02X starts no escape", n);
        return b;
    }
    if (gb) {
        if (c == '\n' || c == '\r') return "a line feed or carriage return inside a GB2312 run (write \"~}\" before it)";
        if (c < 0x21 || c > 0x77) {
            std::snprintf(b, sizeof b, "byte %02X inside a GB2312 run is no lead byte", c);
            return b;
        }
        if (left < 2) return "a lone lead byte at the end of a GB2312 run";
        const unsigned char t = at[1];
        if (t == '~' || t == '\n' || t < 0x21 || t > 0x7E) {
            std::snprintf(b, sizeof b, "lead byte %02X inside a GB2312 run stands alone (followed by byte %02X)", c, t);
            return b;
        }
        std::snprintf(b, sizeof b, "the pair %c%c (GB2312 code %02X%02X) is unassigned", c, t, c, t);
        return b;
    }
    std::snprintf(b, sizeof b, "byte %02X is not valid HZ-GB2312 input here", c);
    return b;
}

}  // namespace icvhost
