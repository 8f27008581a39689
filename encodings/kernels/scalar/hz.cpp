// Long GB2312 runs without vectors, for every tier that has nothing wider:
// inside a run the shift state does not change, so a run is a plain loop
// over pairs.  Each stops in front of the first character that is not a
// GB2312 character of the run (or would not fit).

#include "ascii_kernels.h"

#include "HZ-GB2312.h"
#include "UTF-8.h"
#include "ucs_common.h"

namespace ascii {

gb_run gb_from_ucs4be(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const size_t most = n < room / 2 ? n : room / 2;
    size_t i = 0;
    for (; i < most; ++i) {
        const uint32_t v = load_be32(in + 4 * i);
        const uint32_t gb = v >= 0x80 ? hz::gb2312_code(v) : 0;
        if (gb == 0) break;
        out[2 * i] = static_cast<unsigned char>(gb >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(gb);
    }
    return {i, 4 * i, 2 * i};
}

gb_run gb_to_ucs4be(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    const size_t most = n / 2 < room / 4 ? n / 2 : room / 4;
    size_t i = 0;
    for (uint32_t v; i < most && (v = hz::pair_ucs4(in[2 * i], in[2 * i + 1])) != 0; ++i) store_be32(out + 4 * i, v);
    return {i, 2 * i, 4 * i};
}

// GB2312 lies in the first plane: two- and three-byte sequences.
gb_run gb_from_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    size_t i = 0, o = 0, chars = 0;
    while (room - o >= 2 && n - i >= 3) {
        uint32_t v;
        size_t len = 3;
        if (!utf8::read_three(in + i, v)) {
            len = utf8::read_whole(in + i, n - i, v);
            if (len != 2) break;
        }
        const uint32_t gb = hz::gb2312_code(v);
        if (gb == 0) break;
        out[o] = static_cast<unsigned char>(gb >> 8);
        out[o + 1] = static_cast<unsigned char>(gb);
        o += 2;
        i += len;
        ++chars;
    }
    return {chars, i, o};
}

gb_run gb_to_utf8(const unsigned char *in, size_t n, unsigned char *out, size_t room) {
    size_t i = 0, o = 0;
    for (uint32_t v; n - i >= 2 && room - o >= 3 && (v = hz::pair_ucs4(in[i], in[i + 1])) != 0; i += 2) {
        utf8::encode(v, out + o);
        o += utf8::encoded_length(v);
    }
    return {i / 2, i, o};
}

}  // namespace ascii
