// The names people type for encodings: the one place that knows which names
// mean the same encoding and how iconv(1)'s "//TRANSLIT" and "//IGNORE"
// suffixes are read.  Everything else compares names through here.

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "icv_host.h"

namespace icvhost {

namespace {

// The mail and gconv label HZ-GB-2312, the short HZ, and the spellings the C
// library's iconv accepts for the other two.  UCS-4 without an order is big
// endian there as here.
// The names CPython takes for HZ too (hzgb, hz-gb, hz_gb_2312, HZGB2312).
constexpr std::array<known_encoding, 3> KNOWN = {{
    {"HZ-GB2312", {"HZ", "HZ-GB-2312", "HZGB", "HZ-GB", "HZGB2312"}},
    {"UCS-4BE", {"UCS-4", "UCS4"}},
    {"UTF-8", {"UTF8"}},
}};

bool equal_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// For the table's names "_" is "-", as CPython reads them.
bool equal_loosely(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) {
            return c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

const known_encoding *lookup(std::string_view name) {
    for (const known_encoding &k : KNOWN) {
        if (equal_loosely(name, k.name)) return &k;
        for (std::string_view a : k.aliases)
            if (!a.empty() && equal_loosely(name, a)) return &k;
    }
    return nullptr;
}

}  // namespace

std::span<const known_encoding> known_encodings() { return KNOWN; }

std::string canonical_encoding(std::string_view name) {
    const known_encoding *k = lookup(name);
    return k ? std::string(k->name) : std::string(name);
}

bool same_encoding(std::string_view a, std::string_view b) {
    const known_encoding *ka = lookup(a);
    const known_encoding *kb = lookup(b);
    if (ka || kb) return ka == kb;
    return equal_folded(a, b);
}

bool is_utf8_name(std::string_view name) { return same_encoding(name, UTF8_NAME); }

std::optional<typed_name> parse_typed_name(std::string_view typed, std::string &error) {
    typed_name t;
    const size_t cut = typed.find("//");
    t.encoding = std::string(typed.substr(0, cut));
    if (cut == std::string_view::npos) return t;
    std::string_view rest = typed.substr(cut + 2);
    while (!rest.empty()) {
        const size_t end = rest.find_first_of("/,");
        std::string_view word = rest.substr(0, end);
        if (equal_folded(word, "TRANSLIT")) {
            t.translit = true;
        } else if (equal_folded(word, "IGNORE")) {
            t.ignore = true;
        } else if (!word.empty()) {
            // iconv(1) would pass over it; a mistyped word is better named.
            error = "unknown suffix \"" + std::string(word) + "\" in \"" + std::string(typed) +
                    "\" (only //TRANSLIT and //IGNORE)";
            return std::nullopt;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return t;
}

}  // namespace icvhost
