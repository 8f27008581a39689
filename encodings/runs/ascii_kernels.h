// Runs of ASCII between the byte forms of the codecs: one interface, one
// implementation per instruction set, chosen by what the processor runs.
//
// Each kernel converts the longest prefix of the n characters at `in` whose
// values lie in its set, writes them at `out` (room for all n is the
// caller's) and returns how many it converted.  The sets:
//   plain  1..0x7F but "~": what HZ writes and reads as itself outside a run
//   ascii  1..0x7F
// NUL is never taken: what becomes of it is the engine's policy.
#ifndef ICVHZ_ASCII_KERNELS_H
#define ICVHZ_ASCII_KERNELS_H

#include <cstddef>

namespace ascii {

using kernel = size_t (*)(const unsigned char *in, size_t n, unsigned char *out);

// One kernel beyond ASCII, where the instruction set allows it: HZ written
// from UCS-4BE, ASCII and GB2312 mixed.  It takes up to n characters that
// are plain ASCII or GB2312, writing the shifts in front of them into at
// most room bytes, and stops in front of any other character or when the
// room could run short; after a long stretch of plain ASCII it stops too,
// leaving it to narrow_plain.  gb is the shift state (1: in a GB2312 run),
// updated.
struct hz_written {
    size_t chars;
    size_t bytes;
};
using hz_writer = hz_written (*)(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned &gb);

struct kernels {
    kernel widen_plain;   // bytes to UCS-4BE
    kernel widen_ascii;
    kernel narrow_plain;  // UCS-4BE to bytes
    kernel narrow_ascii;
    kernel copy_plain;    // bytes to bytes
    hz_writer hz_from_ucs4be;  // null: the scalar run does it
};

#if defined(__x86_64__) || defined(__i386__)
hz_written hz_write_ucs4be_avx512(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                                  unsigned &gb);
#endif

// avx512bw stands for AVX-512 F, BW, VL and VBMI2 together.
enum class width : unsigned char { scalar, sse2, avx2, avx512bw };
constexpr width WIDTHS[] = {width::scalar, width::sse2, width::avx2, width::avx512bw};

extern const kernels scalar_kernels;
#if defined(__x86_64__) || defined(__i386__)
extern const kernels sse2_kernels;
extern const kernels avx2_kernels;
extern const kernels avx512bw_kernels;
#endif

// Whether this processor (and its operating system) runs the kernels of w.
bool processor_runs(width w);

// The widest kernels the processor runs.  Read from the compiler runtime's
// feature word, which its constructor fills once when the module is
// loaded and nothing writes afterwards, so threads may ask at any time.
width widest_width();

inline const kernels &kernels_at(width w) {
    switch (w) {
#if defined(__x86_64__) || defined(__i386__)
    case width::sse2: return sse2_kernels;
    case width::avx2: return avx2_kernels;
    case width::avx512bw: return avx512bw_kernels;
#endif
    default: return scalar_kernels;
    }
}

}  // namespace ascii

#endif
