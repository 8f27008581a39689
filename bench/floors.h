// The floors the modules are measured against, written as bare loops at a
// given vector width: what a conversion costs with nothing but its table
// look-ups (no checks, no shifts, no policies) and what merely reading the
// input or writing the output costs.  Each returns the bytes it wrote.
#ifndef ICVHZ_BENCH_FLOORS_H
#define ICVHZ_BENCH_FLOORS_H

#include <cstddef>

namespace icvbench {

enum class floor_width { avx2, avx512 };

// Whether the processor runs the loops of w.
bool floor_runs(floor_width w);

// UCS-4BE characters (all in the first plane) to their GB2312 pairs by
// gather, chars at a time, into out (room for 2 bytes a character).
size_t floor_gather_forward(floor_width w, const unsigned char *in, size_t chars, unsigned char *out);
// 7-bit pairs to UCS-4BE by gather (room for 4 bytes a pair).
size_t floor_gather_reverse(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out);
// What the two below return for input they do not take.
constexpr size_t FLOOR_REFUSED = static_cast<size_t>(-1);

// The least a UTF-8 -> HZ conversion of pure hanzi can do: three-byte
// sequences checked (form, overlong; a surrogate has no code), decoded,
// looked up by gather, refused if any lacks a code, narrowed to pairs
// (room for 2 bytes a character and 32 more).  Input of other sequences is
// refused.
size_t floor_utf8_to_pairs(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out);
// And back: 7-bit pairs looked up by gather, refused unless each is a
// character of three UTF-8 bytes (every GB2312 hanzi is), written as UTF-8
// (room for 3 bytes a pair and 16 more).
size_t floor_pairs_to_utf8(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out);

// Every byte of in read once (the widest vector loads the processor runs).
size_t floor_read_pass(const unsigned char *in, size_t bytes);

}  // namespace icvbench

#endif
