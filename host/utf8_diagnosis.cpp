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

}  // namespace icvhost
