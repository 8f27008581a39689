// What a module's pair loop calls before converting character by character:
// the kernels of one tier, chosen once at open and kept in the handle, and
// for each pair the hook that runs them on the codecs' states.  A kernel is
// pure (input, length, output, room, mode -> how far it got); the loop
// finishes whatever it leaves with the codec classes, which are the scalar
// reference.  A hook takes only characters that need no policy.
#ifndef ICVHZ_PAIR_KERNELS_H
#define ICVHZ_PAIR_KERNELS_H

#include <algorithm>
#include <cstddef>

#include "HZ-GB2312.h"
#include "UCS-4.h"
#include "UTF-8.h"
#include "ascii_kernels.h"

struct pair_kernels {
    const ascii::kernels *ascii;
    ascii::hz_kernels hz;
};

// Tiers without HZ kernels of their own take long GB2312 runs pair by pair.
inline constexpr ascii::hz_kernels SCALAR_HZ = {nullptr,
                                                nullptr,
                                                nullptr,
                                                ascii::gb_from_ucs4be,
                                                ascii::gb_to_ucs4be,
                                                ascii::gb_from_utf8,
                                                ascii::gb_to_utf8,
                                                nullptr,
                                                nullptr};

// A tier's HZ kernels: its own, or the scalar runs.
#define ICV_HZ_KERNELS_0(T) SCALAR_HZ
#define ICV_HZ_KERNELS_1(T)                                                                              \
    ascii::hz_kernels {                                                                                  \
        ascii::hz_write_ucs4be_##T, ascii::hz_write_ucs4host_##T, ascii::hz_read_ucs4be_##T,             \
            ascii::gb_from_ucs4be_##T, ascii::gb_to_ucs4be_##T, ascii::gb_from_utf8, ascii::gb_to_utf8_##T, \
            ascii::hz_write_utf8_##T, ascii::hz_read_utf8_##T                                            \
    }

// The kernels of tier w; HZ's only for a pair with HZ, so that no other
// module links them.
template <bool WithHz>
const pair_kernels *pair_kernels_at(ascii::width w) {
#define ICV_TIER_ROW(name, hz, runs) {&ascii::name##_kernels, WithHz ? ICV_HZ_KERNELS_##hz(name) : ascii::hz_kernels{}},
    static const pair_kernels TIERS[] = {ICV_KERNEL_TIERS(ICV_TIER_ROW)};
#undef ICV_TIER_ROW
    return &TIERS[static_cast<unsigned>(w)];
}

struct cursor_pair {
    const unsigned char *&in;
    size_t &in_left;
    unsigned char *&out;
    size_t &out_left;
    void move(size_t taken, size_t written) {
        in += taken;
        in_left -= taken;
        out += written;
        out_left -= written;
    }
};

// No kernels: the loop alone.
template <class Src, class Dst>
struct pair_hook {
    static constexpr bool ANY = false;
    static size_t run(const pair_kernels &, typename Src::state &, typename Dst::state &, cursor_pair) { return 0; }
};

// Each hook returns the characters it took.
template <>
struct pair_hook<ucs4_codec, hz_codec> {
    static constexpr bool ANY = true;
    static size_t run(const pair_kernels &k, ucs4_codec::state &src, hz_codec::state &dst, cursor_pair c) {
        size_t chars = 0;
        for (;;) {
            size_t n = 0;
            if (k.hz.from_ucs4be && c.out_left) {
                const ascii::hz_step w = k.hz.from_ucs4be(c.in, c.in_left / 4, c.out, c.out_left,
                                                          dst.writing == hz::mode::gb2312);
                c.move(4 * w.chars, w.bytes);
                dst.writing = w.gb ? hz::mode::gb2312 : hz::mode::ascii;
                n += w.chars;
            }
            if (dst.writing == hz::mode::ascii) {
                const size_t m = k.ascii->narrow_plain(c.in, std::min(c.in_left / 4, c.out_left), c.out);
                c.move(4 * m, m);
                n += m;
            } else if (!k.hz.from_ucs4be) {
                const ascii::gb_run r = k.hz.gb_from_ucs4be(c.in, c.in_left / 4, c.out, c.out_left);
                c.move(r.in, r.out);
                n += r.chars;
            }
            chars += n;
            if (n == 0 || !k.hz.from_ucs4be) break;
        }
        if (chars) ucs4_codec::settle(src);
        return chars;
    }
};

template <>
struct pair_hook<hz_codec, ucs4_codec> {
    static constexpr bool ANY = true;
    static size_t run(const pair_kernels &k, hz_codec::state &src, ucs4_codec::state &dst, cursor_pair c) {
        size_t chars = 0;
        for (;;) {
            size_t n = 0;
            if (k.hz.to_ucs4be && c.out_left >= 4) {
                const ascii::hz_step r = k.hz.to_ucs4be(c.in, c.in_left, c.out, c.out_left,
                                                        src.reading == hz::mode::gb2312);
                c.move(r.bytes, 4 * r.chars);
                src.reading = r.gb ? hz::mode::gb2312 : hz::mode::ascii;
                n += r.chars;
            }
            if (src.reading == hz::mode::ascii) {
                const size_t m = k.ascii->widen_plain(c.in, std::min(c.in_left, c.out_left / 4), c.out);
                c.move(m, 4 * m);
                n += m;
            } else {
                // The mixed kernel leaves long runs: pairs go faster alone.
                const ascii::gb_run r = k.hz.gb_to_ucs4be(c.in, c.in_left, c.out, c.out_left);
                c.move(r.in, r.out);
                n += r.chars;
            }
            chars += n;
            if (n == 0 || !k.hz.to_ucs4be) break;
        }
        if (chars) {
            // Escapes go with the character after them.
            src.escapes.len = 0;
            ucs4_codec::settle(dst);
        }
        return chars;
    }
};

// Between UTF-8 and HZ the mixed kernel, then a copy of plain ASCII or
// the tier's GB2312 run, while any of them takes something.
template <>
struct pair_hook<utf8_codec, hz_codec> {
    static constexpr bool ANY = true;
    static size_t run(const pair_kernels &k, utf8_codec::state &, hz_codec::state &dst, cursor_pair c) {
        size_t chars = 0;
        for (;;) {
            size_t n = 0;
            if (k.hz.from_utf8 && c.out_left) {
                const ascii::hz_move w =
                    k.hz.from_utf8(c.in, c.in_left, c.out, c.out_left, dst.writing == hz::mode::gb2312);
                c.move(w.in, w.out);
                dst.writing = w.gb ? hz::mode::gb2312 : hz::mode::ascii;
                n += w.chars;
            }
            if (dst.writing == hz::mode::ascii) {
                const size_t m = k.ascii->copy_plain(c.in, std::min(c.in_left, c.out_left), c.out);
                c.move(m, m);
                n += m;
            } else if (!k.hz.from_utf8) {
                const ascii::gb_run r = k.hz.gb_from_utf8(c.in, c.in_left, c.out, c.out_left);
                c.move(r.in, r.out);
                n += r.chars;
            }
            chars += n;
            if (n == 0 || !k.hz.from_utf8) break;
        }
        return chars;
    }
};

template <>
struct pair_hook<hz_codec, utf8_codec> {
    static constexpr bool ANY = true;
    static size_t run(const pair_kernels &k, hz_codec::state &src, utf8_codec::state &, cursor_pair c) {
        size_t chars = 0;
        for (;;) {
            size_t n = 0;
            if (k.hz.to_utf8 && c.out_left) {
                const ascii::hz_move r =
                    k.hz.to_utf8(c.in, c.in_left, c.out, c.out_left, src.reading == hz::mode::gb2312);
                c.move(r.in, r.out);
                src.reading = r.gb ? hz::mode::gb2312 : hz::mode::ascii;
                n += r.chars;
            }
            if (src.reading == hz::mode::gb2312) {
                // The mixed kernel leaves long runs: pairs go faster alone.
                const ascii::gb_run r = k.hz.gb_to_utf8(c.in, c.in_left, c.out, c.out_left);
                c.move(r.in, r.out);
                n += r.chars;
            } else {
                const size_t m = k.ascii->copy_plain(c.in, std::min(c.in_left, c.out_left), c.out);
                c.move(m, m);
                n += m;
            }
            chars += n;
            if (n == 0 || !k.hz.to_utf8) break;
        }
        // Escapes go with the character after them.
        if (chars) src.escapes.len = 0;
        return chars;
    }
};

template <>
struct pair_hook<utf8_codec, ucs4_codec> {
    static constexpr bool ANY = true;
    static size_t run(const pair_kernels &k, utf8_codec::state &, ucs4_codec::state &dst, cursor_pair c) {
        const size_t m = k.ascii->widen_ascii(c.in, std::min(c.in_left, c.out_left / 4), c.out);
        c.move(m, 4 * m);
        if (m) ucs4_codec::settle(dst);
        return m;
    }
};

template <>
struct pair_hook<ucs4_codec, utf8_codec> {
    static constexpr bool ANY = true;
    static size_t run(const pair_kernels &k, ucs4_codec::state &src, utf8_codec::state &, cursor_pair c) {
        const size_t m = k.ascii->narrow_ascii(c.in, std::min(c.in_left / 4, c.out_left), c.out);
        c.move(4 * m, m);
        if (m) ucs4_codec::settle(src);
        return m;
    }
};

#endif
