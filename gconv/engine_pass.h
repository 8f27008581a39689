// Conversions through the engine for the C library bridge.  Every function
// here is a pure function of its input, the packed state word and the output
// window: run again from the same input and state with a smaller window, it
// writes a prefix of the same bytes and stops after the last character that
// fits.  The bridge's back-off relies on that.
#ifndef ICVHZ_GCONV_ENGINE_PASS_H
#define ICVHZ_GCONV_ENGINE_PASS_H

#include <cstddef>
#include <cstdint>

#include "icvhz/iconv_module.h"

namespace icvgconv {

// The byte form at one end of a step.  `internal` is the C library's
// host-order UCS-4, `ucs4be` its big-endian UCS4 charset.
enum class form : unsigned char { ucs4be, internal, hz };

enum class outcome { done, full, illegal, incomplete };

struct options {
    bool ignore = false;                   // skip and count illegal input
    // A character GB2312 lacks: false, it is illegal input (an error, or
    // dropped under `ignore`); true, it is transliterated when `translit`
    // is set and written as "?" otherwise, and counted.
    bool replace_lacking = false;
    icv_translit_fn translit = nullptr;
};

// The state word: everything a descriptor carries between calls.  All zero is
// the initial state.
namespace bits {
constexpr uint32_t DECODER = 0x1Fu;        // the reader's word (hzgb2312_reader_word)
constexpr uint32_t ENC_GB2312 = 1u << 5;   // writer inside a GB2312 run
constexpr uint32_t SKIPPED = 1u << 6;      // illegal input dropped, not yet reported
constexpr uint32_t ALL = 0x7Fu;
}  // namespace bits

// Converts [in, inend) into [out, outend), moving both pointers, and adds the
// characters converted non-reversibly (replaced, transliterated, or dropped
// under `ignore`) to `irreversible`.  `illegal` leaves `in` at the character.  `done` means all input was used.
outcome convert(form from, form to, const options &opt, uint32_t &state,
                const unsigned char *&in, const unsigned char *inend, unsigned char *&out,
                unsigned char *outend, size_t &irreversible);

// Ends the text: the writer's return to its initial mode, then the reset of
// the state.  `full` leaves the state as it was.
outcome finish(form from, form to, uint32_t &state, unsigned char *&out, unsigned char *outend);

}  // namespace icvgconv

#endif
