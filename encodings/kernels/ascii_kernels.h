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

#include "tiers.h"

namespace ascii {

using kernel = size_t (*)(const unsigned char *in, size_t n, unsigned char *out);

// A widening kernel given room for this many characters or more (16 MiB of
// UCS-4) writes a long run past the caches, with stores that read no line
// first: an output that large does not stay in them, and would evict what
// does.
inline constexpr size_t STREAM_CHARS = size_t{1} << 22;

// Two kernels beyond ASCII, where the instruction set allows them.  HZ
// written from UCS-4BE: up to n characters that are plain ASCII or GB2312,
// with the shifts in front of them, into at most room bytes; it stops in
// front of any other character or when the room could run short, and after
// a long stretch of plain ASCII, leaving it to narrow_plain.
// And HZ read into UCS-4BE: whole characters (each with the shift in front
// of it, if any) while they are plain ASCII, assigned GB2312 pairs and
// alternating shifts; it stops in front of anything else (a NUL, another
// escape, a byte that is no character, a shift not followed by a character
// in reach), when the room could run short, and after a long GB2312 run,
// leaving it to the pair loop.
// Both start in the mode gb (1: in a GB2312 run) and say what they did:
// the characters on the UCS-4 side and the bytes on the HZ side, and the
// mode after them.
struct hz_step {
    size_t chars;
    size_t bytes;
    unsigned gb;
};
using hz_writer = hz_step (*)(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);
using hz_reader = hz_step (*)(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);

// The same between HZ and UTF-8, where both sides are bytes: UTF-8 written
// as HZ takes whole one- to three-byte sequences of plain ASCII and GB2312
// (a four-byte form, an illegal or cut sequence, NUL, the mark and any
// character GB2312 lacks end it); HZ read into UTF-8 takes what the reader
// into UCS-4BE takes.  Both say the characters, the bytes taken, the bytes
// written and the mode after them.
struct hz_move {
    size_t chars;
    size_t in;
    size_t out;
    unsigned gb;
};
using hz_utf8_kernel = hz_move (*)(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);

struct kernels {
    kernel widen_plain;   // bytes to UCS-4BE
    kernel widen_ascii;
    kernel narrow_plain;  // UCS-4BE to bytes
    kernel narrow_ascii;
    kernel copy_plain;    // bytes to bytes
};


// The instruction-set tiers of tiers.h, narrowest first.
#define ICV_TIER_ENUM(name, hz, runs) name,
enum class width : unsigned char { ICV_KERNEL_TIERS(ICV_TIER_ENUM) };
#undef ICV_TIER_ENUM
#define ICV_TIER_VALUE(name, hz, runs) width::name,
constexpr width WIDTHS[] = {ICV_KERNEL_TIERS(ICV_TIER_VALUE)};
#undef ICV_TIER_VALUE
#define ICV_TIER_NAME(name, hz, runs) #name,
constexpr const char *WIDTH_NAMES[] = {ICV_KERNEL_TIERS(ICV_TIER_NAME)};
#undef ICV_TIER_NAME
constexpr const char *width_name(width w) { return WIDTH_NAMES[static_cast<unsigned>(w)]; }

// Inside a GB2312 run: pairs to characters or characters to pairs while
// they last, into at most room bytes; how many characters, and the bytes
// taken and written.
struct gb_run {
    size_t chars;
    size_t in;
    size_t out;
};
using gb_kernel = gb_run (*)(const unsigned char *in, size_t n, unsigned char *out, size_t room);
gb_run gb_from_ucs4be(const unsigned char *in, size_t n, unsigned char *out, size_t room);  // n characters
gb_run gb_to_ucs4be(const unsigned char *in, size_t n, unsigned char *out, size_t room);    // n bytes
gb_run gb_from_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room);    // n bytes
gb_run gb_to_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room);      // n bytes

// The HZ kernels of a tier; a mixed kernel is null where the tier has none.
// The mixed writers go on through a long GB2312 run as a plain gather.
struct hz_kernels {
    hz_writer from_ucs4be;
    hz_writer from_ucs4host;
    hz_reader to_ucs4be;
    gb_kernel gb_from_ucs4be;
    gb_kernel gb_to_ucs4be;
    gb_kernel gb_from_utf8;
    gb_kernel gb_to_utf8;
    hz_utf8_kernel from_utf8;
    hz_utf8_kernel to_utf8;
};

// What a tier's folder defines: its ASCII kernels, and its HZ kernels where
// it has them.
#define ICV_HZ_TIER_0(T)
#define ICV_HZ_TIER_1(T)                                                                                        \
    hz_step hz_write_ucs4be_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);   \
    hz_step hz_write_ucs4host_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb); \
    hz_step hz_read_ucs4be_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);    \
    hz_move hz_write_utf8_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);     \
    hz_move hz_read_utf8_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room, unsigned gb);      \
    gb_run gb_from_ucs4be_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room);                 \
    gb_run gb_to_ucs4be_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room);                   \
    gb_run gb_to_utf8_##T(const unsigned char *in, size_t n, unsigned char *out, size_t room);
#define ICV_TIER_DECLS(name, hz, runs) \
    extern const kernels name##_kernels; \
    ICV_HZ_TIER_##hz(name)
ICV_KERNEL_TIERS(ICV_TIER_DECLS)
#undef ICV_TIER_DECLS

// Whether this processor (and its operating system) runs the kernels of w.
bool processor_runs(width w);

// The widest kernels the processor runs.  Read from the compiler runtime's
// feature word, which its constructor fills once when the module is
// loaded and nothing writes afterwards, so threads may ask at any time.
// A handle asks once, at its open.
width widest_width();



inline const kernels &kernels_at(width w) {
#define ICV_TIER_KERNELS(name, hz, runs) &name##_kernels,
    static constexpr const kernels *BY_WIDTH[] = {ICV_KERNEL_TIERS(ICV_TIER_KERNELS)};
#undef ICV_TIER_KERNELS
    return *BY_WIDTH[static_cast<unsigned>(w)];
}

}  // namespace ascii

#endif
