// A working library: U+20AC becomes "EUR", nothing else has an answer.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, size_t *out_len,
                                                                    const uint32_t *in, size_t in_len) {
    if (in_len != 4 || *in != 0x20AC) return 0;
    out[0] = 'E';
    out[1] = 'U';
    out[2] = 'R';
    *out_len = 12;
    return 1;
}
