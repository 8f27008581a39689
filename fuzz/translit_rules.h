// The answers of the fuzzing transliteration library, shared with the
// harnesses that predict what the engine makes of them.  Every kind of answer
// the engine must handle comes up for some value: none, empty, ASCII with a
// "~", GB2312 text, a value GB2312 lacks, the longest answer and one too long.
#ifndef ICVHZ_FUZZ_TRANSLIT_RULES_H
#define ICVHZ_FUZZ_TRANSLIT_RULES_H

#include <cstddef>
#include <cstdint>

#include "icvhz/translit.h"

namespace fuzzrules {

constexpr size_t AREA = ICV_TRANSLIT_MAX_VALUES + 1;

// Number of values written to out, or -1 for "no transliteration".  An answer
// of AREA values is longer than the agreed maximum.
inline int translit_answer(uint32_t v, uint32_t out[AREA]) {
    switch (v % 7) {
    case 0:
        return -1;
    case 1:
        return 0;
    case 2:
        out[0] = 'A' + v % 26;
        out[1] = '~';
        out[2] = '0' + v % 10;
        return 3;
    case 3:
        out[0] = 0x4E2D;
        out[1] = 0x3000;
        return 2;
    case 4:
        out[0] = 'E';
        out[1] = 0x20AC;  // GB2312 lacks it: the whole answer is refused
        return 2;
    case 5:
        for (size_t i = 0; i < ICV_TRANSLIT_MAX_VALUES; ++i) out[i] = i % 2 ? 'x' : 0x4E2D;
        return ICV_TRANSLIT_MAX_VALUES;
    default:
        for (size_t i = 0; i < AREA; ++i) out[i] = 'y';
        return static_cast<int>(AREA);
    }
}

}  // namespace fuzzrules

#endif
