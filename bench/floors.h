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
// UTF-8 of one- to three-byte sequences, decoded and looked up by gather
// into pairs (room for 2 bytes a character).
size_t floor_decode_gather(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out);
// 7-bit pairs looked up by gather and written as three-byte UTF-8 (room for
// 3 bytes a pair; GB2312's hanzi all take three).
size_t floor_gather_encode(floor_width w, const unsigned char *in, size_t bytes, unsigned char *out);

// Every byte of in read once (the widest vector loads the processor runs).
size_t floor_read_pass(const unsigned char *in, size_t bytes);

}  // namespace icvbench

#endif
