// UCS-4BE and UTF-8 as the other side of a run through HZ (see hz_runs.h).
#ifndef ICVHZ_PAIR_SIDES_H
#define ICVHZ_PAIR_SIDES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ascii_kernels.h"
#include "hz_format.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"
#include "utf8_format.h"

namespace hz_run {

// The UCS-4 reader and writer settle the byte order at their first character.
inline void settle_order(void *udata) {
    ucs_udata *u = static_cast<ucs_udata *>(udata);
    if (u && !u->endian_assigned) assign_endianness(u);
}

// UCS-4 in either byte order: big-endian, the codec's, or the host's, the
// C library's internal form, which its bridge reads without a copy.
template <bool Host>
struct ucs4_source {
    static constexpr size_t ASCII_BYTES = 4;
    static uint32_t load(const unsigned char *in) {
        if (!Host) return load_be32(in);
        uint32_t v;
        std::memcpy(&v, in, 4);
        return v;
    }
    static ascii::hz_writer mixed_writer(const ascii::kernels &k) { return Host ? k.hz_from_ucs4host : k.hz_from_ucs4be; }
    static size_t plain(const ascii::kernels &k, const unsigned char *in, size_t n, unsigned char *out) {
        if (!Host) return k.narrow_plain(in, n, out);
        size_t i = 0;
        for (uint32_t v; i < n && (v = load(in + 4 * i)) - 1 < 0x7F && v != hz::TILDE; ++i)
            out[i] = static_cast<unsigned char>(v);
        return i;
    }
    // One bound for the whole stretch, none per character.
    static size_t gb_stretch(const unsigned char *&in, const unsigned char *in_end, unsigned char *&out,
                             size_t &room) {
        const size_t n = std::min(static_cast<size_t>(in_end - in) / 4, room / 2);
        size_t i = 0;
        for (; i < n; ++i) {
            const uint32_t w = load(in + 4 * i);
            const uint32_t gb = w >= 0x80 ? hz::gb2312_code(w) : 0;
            if (gb == 0) break;
            out[2 * i] = static_cast<unsigned char>(gb >> 8);
            out[2 * i + 1] = static_cast<unsigned char>(gb);
        }
        in += 4 * i;
        out += 2 * i;
        room -= 2 * i;
        return i;
    }
    // Any value: the caller takes only ASCII and what GB2312 has, which
    // leaves out the mark and every illegal value.
    static size_t next(const unsigned char *in, size_t avail, uint32_t &v) {
        if (avail < 4) return 0;
        v = load(in);
        return 4;
    }
    static void finish(generic_iconv_state *st) { settle_order(st->from_enc_udata); }
};
using ucs4be_source = ucs4_source<false>;
using ucs4host_source = ucs4_source<true>;

struct utf8_source {
    static constexpr size_t ASCII_BYTES = 1;
    static ascii::hz_writer mixed_writer(const ascii::kernels &) { return nullptr; }
    static size_t plain(const ascii::kernels &k, const unsigned char *in, size_t n, unsigned char *out) {
        return k.copy_plain(in, n, out);
    }
    // GB2312 lies in the first plane: two- and three-byte sequences.  The
    // whole of the longest is checked to be there once per character.
    static size_t gb_stretch(const unsigned char *&in, const unsigned char *in_end, unsigned char *&out,
                             size_t &room) {
        size_t count = 0;
        while (room >= 2 && in_end - in >= 3) {
            const unsigned char b0 = in[0];
            uint32_t v;
            size_t len;
            if (utf8::read_three(in, v)) {
                len = 3;
            } else if (b0 >= 0xC2 && b0 < 0xE0) {
                if (!utf8::is_continuation(in[1])) break;
                v = (uint32_t{b0} & 0x1F) << 6 | (uint32_t{in[1]} & 0x3F);
                len = 2;
            } else {
                break;
            }
            const uint32_t gb = hz::gb2312_code(v);
            if (gb == 0) break;
            out[0] = static_cast<unsigned char>(gb >> 8);
            out[1] = static_cast<unsigned char>(gb);
            out += 2;
            room -= 2;
            in += len;
            ++count;
        }
        return count;
    }
    static size_t next(const unsigned char *in, size_t avail, uint32_t &v) { return utf8::read_whole(in, avail, v); }
    static void finish(generic_iconv_state *) {}
};

struct ucs4be_sink {
    static constexpr size_t ASCII_BYTES = 4;
    static ascii::hz_reader mixed_reader(const ascii::kernels &k) { return k.hz_to_ucs4be; }
    static size_t plain(const ascii::kernels &k, const unsigned char *in, size_t n, unsigned char *out) {
        return k.widen_plain(in, n, out);
    }
    static size_t gb_stretch(const unsigned char *&in, const unsigned char *in_end, unsigned char *&out,
                             size_t &room) {
        const size_t n = std::min(static_cast<size_t>(in_end - in) / 2, room / 4);
        size_t i = 0;
        for (uint32_t v; i < n && (v = hz::pair_ucs4(in[2 * i], in[2 * i + 1])) != 0; ++i)
            store_be32(out + 4 * i, v);
        in += 2 * i;
        out += 4 * i;
        room -= 4 * i;
        return i;
    }
    static bool put(uint32_t v, unsigned char *&out, size_t &room) {
        if (room < 4) return false;
        store_be32(out, v);
        out += 4;
        room -= 4;
        return true;
    }
    static void finish(generic_iconv_state *st) { settle_order(st->to_enc_udata); }
};

struct utf8_sink {
    static constexpr size_t ASCII_BYTES = 1;
    static ascii::hz_reader mixed_reader(const ascii::kernels &) { return nullptr; }
    static size_t plain(const ascii::kernels &k, const unsigned char *in, size_t n, unsigned char *out) {
        return k.copy_plain(in, n, out);
    }
    // Bounded by the longest form, three bytes; what that bound leaves at
    // the end of the room goes to the loop.
    static size_t gb_stretch(const unsigned char *&in, const unsigned char *in_end, unsigned char *&out,
                             size_t &room) {
        size_t count = 0;
        for (size_t n; (n = std::min(static_cast<size_t>(in_end - in) / 2, room / 3)) != 0;) {
            size_t i = 0;
            for (uint32_t v; i < n && (v = hz::pair_ucs4(in[2 * i], in[2 * i + 1])) != 0; ++i) {
                const size_t len = utf8::encoded_length(v);
                utf8::encode(v, out);
                out += len;
                room -= len;
            }
            in += 2 * i;
            count += i;
            if (i < n) break;
        }
        return count;
    }
    static bool put(uint32_t v, unsigned char *&out, size_t &room) {
        const size_t len = utf8::encoded_length(v);
        if (room < len) return false;
        utf8::encode(v, out);
        out += len;
        room -= len;
        return true;
    }
    static void finish(generic_iconv_state *) {}
};

}  // namespace hz_run

#endif
