// Token forms of a harness payload: a byte names a character, an
// interesting value, a hex string or a fault, so the fuzzer reaches GB2312
// text and the format's corners without guessing four-byte values.
#ifndef ICVHZ_FUZZ_TOKENS_H
#define ICVHZ_FUZZ_TOKENS_H

#include "fuzz_support.h"

namespace fuzz {

// UCS-4BE: bytes below 0x80 are ASCII, 0x80-0x9F interesting values,
// 0xA0-0xBF "IL--"/"NI--" strings (whole, cut short or with a bad digit),
// 0xC0-0xFF with the next byte a GB2312 character.
inline bytes ucs4_tokens(const uint8_t *p, size_t n, size_t max) {
    size_t nspecial = 0;
    const uint32_t *special = special_values(nspecial);
    bytes out;
    for (size_t i = 0; i < n && out.size() < max; ++i) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            put_be32(out, b);
        } else if (b < 0xA0) {
            put_be32(out, special[(b - 0x80u) % nspecial]);
        } else if (b < 0xC0) {
            const uint8_t x = i + 1 < n ? p[++i] : 0;
            const char *prefix = b & 1 ? "NI--" : "IL--";
            const char *digits = b & 2 ? "0123456789abcdef" : "0123456789ABCDEF";
            const size_t keep = b & 4 ? x % 6 : 6;  // a string cut short
            const uint8_t text[6] = {static_cast<uint8_t>(prefix[0]), static_cast<uint8_t>(prefix[1]),
                                     '-', '-', static_cast<uint8_t>(digits[x >> 4]),
                                     static_cast<uint8_t>(b & 8 ? 'g' : digits[x & 15])};
            for (size_t k = 0; k < keep; ++k) put_be32(out, text[k]);
        } else {
            const uint8_t x = i + 1 < n ? p[++i] : 0;
            put_be32(out, unicode_gb2312_tab[((b - 0xC0u) << 8 | x) % GB2312_ENCODE_ENTRIES].ucs4);
        }
    }
    return out;
}

// HZ: bytes below 0x80 are ASCII (escaped as needed), 0x80-0x8F raw
// escapes and faults, 0x90-0xFF with the next byte a GB2312 pair (assigned, or
// any pair in range), shift sequences added as needed.
inline bytes hz_tokens(const uint8_t *p, size_t n, size_t max) {
    bytes out;
    bool gb = false;
    for (size_t i = 0; i < n && out.size() < max; ++i) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            if (gb) put_str(out, "~}");
            gb = false;
            if (b == '~') out.push_back('~');
            out.push_back(b);
            continue;
        }
        if (b >= 0x90) {
            const unsigned x = (b - 0x90u) << 8 | (i + 1 < n ? p[++i] : 0);
            if (!gb) put_str(out, "~{");
            gb = true;
            if (x < 3u * GB2312_ENCODE_ENTRIES) {
                const uint32_t code = unicode_gb2312_tab[x % GB2312_ENCODE_ENTRIES].gb;
                out.push_back(static_cast<uint8_t>(code >> 8));
                out.push_back(static_cast<uint8_t>(code & 0xFF));
            } else {  // any pair in range, assigned or not
                out.push_back(static_cast<uint8_t>(0x21 + x % 87));
                out.push_back(static_cast<uint8_t>(0x21 + (x / 87) % 94));
            }
            continue;
        }
        static const char *const special[16] = {"~{", "~}",   "~~",   "~\n", "~",    "\x80",
                                                "\xFF", "\n", "",     "IL--", "NI--", "~x",
                                                "~}~{~}~{~}~{~}~{~}",  " ",    "~{~}", "4e"};
        if (b == 0x80) gb = true;
        if (b == 0x81 || b == 0x8C || b == 0x8E) gb = false;
        if (b == 0x88) out.push_back(0);
        else put_str(out, special[b - 0x80]);
    }
    return out;
}

}  // namespace fuzz

#endif
