// The transliteration library: for a character HZ-GB2312 cannot encode, the
// answer from the generated table.  Constant data only, so any number of
// threads may call it at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "glyphmap_table.h"
#include "icvhz/translit.h"

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, size_t *out_len,
                                                                    const uint32_t *in,
                                                                    size_t in_len) noexcept;

extern "C" int transliterate(uint32_t *out, size_t *out_len, const uint32_t *in, size_t in_len) noexcept {
    // The engine asks about one character at a time; a longer sequence has no
    // table answer.
    if (out == nullptr || out_len == nullptr || in == nullptr || in_len != sizeof(uint32_t)) return 0;
    const uint32_t ucs4 = *in;
    // Only the character's page of 16 is searched.
    const size_t page = ucs4 >> 4;
    if (page + 1 >= glyphmap_page_count) return 0;
    const glyphmap_entry *const end = glyphmap_entries + glyphmap_pages[page + 1];
    const glyphmap_entry *it = std::lower_bound(
        glyphmap_entries + glyphmap_pages[page], end, ucs4,
        [](const glyphmap_entry &e, uint32_t u) { return e.ucs4 < u; });
    if (it == end || it->ucs4 != ucs4) return 0;
    std::copy_n(glyphmap_values + it->first, it->count, out);
    *out_len = size_t{it->count} * sizeof(uint32_t);
    return 1;
}
