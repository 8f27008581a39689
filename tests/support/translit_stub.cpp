// Transliteration libraries for the tests, harnesses and benchmarks, one per
// answer kind (TRANSLIT_KIND=KIND_<name> at build time; icv_translit_stub in
// translit_stub.cmake builds one).  Each answers U+20AC only, except where the
// kind says otherwise.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "icvhz/translit.h"

#define KIND_EUR 1        // E, U, R
#define KIND_LACKING 2    // E, U+20AC, R: a value GB2312 lacks
#define KIND_EMPTY 3      // success, length 0
#define KIND_NONE 4       // result 0, for every character
#define KIND_TOO_LONG 5   // one value more than the maximum reported
#define KIND_ODD_LEN 6    // a length that is not a multiple of 4
#define KIND_HANZI 7      // U+4E2D
#define KIND_MAX 8        // exactly the maximum number of values
#define KIND_NO_SYMBOL 9  // no "transliterate" entry at all
#define KIND_MIXED 10     // E, U+4E2D, ~ for U+20AC; U+00C0 dropped
#define KIND_WORD 11      // every character becomes ANSWER; maps leave MARKER
#define KIND_RULES 12     // every kind of answer, as translit_rules.h says

#if TRANSLIT_KIND == KIND_WORD
#include <fcntl.h>
#include <unistd.h>

// A test tells from the file which of several libraries was mapped, if any.
__attribute__((constructor)) static void leave_marker() {
    const int fd = open(MARKER, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}
#elif TRANSLIT_KIND == KIND_RULES
#include "translit_rules.h"
#endif

namespace {

[[maybe_unused]] size_t put(uint32_t *out, const uint32_t *vals, size_t n) {
    memcpy(out, vals, n * sizeof vals[0]);
    return n * sizeof vals[0];
}

int answer(uint32_t *out, size_t *out_len, const uint32_t *in, size_t in_len) {
    (void)out;
    (void)out_len;
    (void)in;
    (void)in_len;
#if TRANSLIT_KIND == KIND_WORD
    static const char word[] = ANSWER;
    size_t n = 0;
    for (; word[n] != '\0'; ++n) out[n] = static_cast<unsigned char>(word[n]);
    *out_len = n * sizeof(uint32_t);
    return 1;
#elif TRANSLIT_KIND == KIND_RULES
    if (in_len != sizeof(uint32_t)) return 0;
    uint32_t area[fuzzrules::AREA];
    const int n = fuzzrules::translit_answer(*in, area);
    if (n < 0) return 0;
    *out_len = put(out, area, static_cast<size_t>(n));
    return 1;
#elif TRANSLIT_KIND == KIND_NONE
    return 0;
#else
    if (in_len != 4) return 0;
#if TRANSLIT_KIND == KIND_MIXED
    if (in[0] == 0xC0) {
        *out_len = 0;
        return 1;
    }
#endif
    if (in[0] != 0x20AC) return 0;
#if TRANSLIT_KIND == KIND_EUR
    static const uint32_t v[] = {'E', 'U', 'R'};
    *out_len = put(out, v, 3);
#elif TRANSLIT_KIND == KIND_LACKING
    static const uint32_t v[] = {'E', 0x20AC, 'R'};
    *out_len = put(out, v, 3);
#elif TRANSLIT_KIND == KIND_EMPTY
    *out_len = 0;
#elif TRANSLIT_KIND == KIND_TOO_LONG
    for (size_t i = 0; i < ICV_TRANSLIT_MAX_VALUES; ++i) out[i] = 'X';
    *out_len = (ICV_TRANSLIT_MAX_VALUES + 1) * sizeof(uint32_t);
#elif TRANSLIT_KIND == KIND_ODD_LEN
    out[0] = 'E';
    out[1] = 'U';
    *out_len = 6;
#elif TRANSLIT_KIND == KIND_HANZI
    out[0] = 0x4E2D;
    *out_len = 4;
#elif TRANSLIT_KIND == KIND_MAX
    for (size_t i = 0; i < ICV_TRANSLIT_MAX_VALUES; ++i) out[i] = "0123456789ABCDEF"[i % 16];
    *out_len = ICV_TRANSLIT_MAX_VALUES * sizeof(uint32_t);
#elif TRANSLIT_KIND == KIND_MIXED
    static const uint32_t v[] = {'E', 0x4E2D, '~'};
    *out_len = put(out, v, 3);
#elif TRANSLIT_KIND != KIND_NO_SYMBOL
#error "unknown TRANSLIT_KIND"
#endif
    return 1;
#endif
}

}  // namespace

#if TRANSLIT_KIND == KIND_NO_SYMBOL
extern "C" __attribute__((visibility("default"))) int transliterate_other(uint32_t *out, size_t *out_len,
                                                                         const uint32_t *in, size_t in_len) {
    return answer(out, out_len, in, in_len);
}
#else
extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, size_t *out_len,
                                                                   const uint32_t *in, size_t in_len) {
    return answer(out, out_len, in, in_len);
}
#endif
