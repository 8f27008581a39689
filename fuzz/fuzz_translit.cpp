// The transliteration library the fuzzing engines load (see translit_rules.h).
#include <cstring>

#include "translit_rules.h"

// Looks up the answer for one 32-bit character and copies it out only on success, so a refusal
// leaves both outputs untouched.
extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, size_t *out_len,
                                                                    const uint32_t *in,
                                                                    size_t in_len) {
    if (in_len != sizeof(uint32_t)) return 0;
    uint32_t answer[fuzzrules::AREA];
    const int n = fuzzrules::translit_answer(*in, answer);
    // Zero is not a refusal: it returns 1 with length 0.
    if (n < 0) return 0;
    // Lengths are in bytes, so n = 2 gives 8.
    std::memcpy(out, answer, static_cast<size_t>(n) * sizeof(uint32_t));
    *out_len = static_cast<size_t>(n) * sizeof(uint32_t);
    return 1;
}
