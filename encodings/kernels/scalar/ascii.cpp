// The kernels without vector instructions: eight bytes (or four UCS-4
// values) checked at once in a general register.

#include <cstring>

#include "ascii_kernels.h"
#include "scalar/ascii_tail.h"

namespace ascii {
namespace {

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

// Whether each of the eight bytes of x lies in the set.
template <bool Plain>
bool all_in_set(uint64_t x) {
    const auto has_zero = [](uint64_t y) { return ((y - ONES) & ~y & HIGHS) != 0; };
    return (x & HIGHS) == 0 && !has_zero(x) && !(Plain && has_zero(x ^ (ONES * TILDE)));
}

template <bool Plain>
size_t widen(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (uint64_t x; i + 8 <= n && (std::memcpy(&x, in + i, 8), all_in_set<Plain>(x)); i += 8)
        for (size_t j = 0; j < 8; ++j) store_be32(out + 4 * (i + j), in[i + j]);
    return i + widen_tail<Plain>(in + i, n - i, out + 4 * i);
}

size_t copy(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (uint64_t x; i + 8 <= n && (std::memcpy(&x, in + i, 8), all_in_set<true>(x)); i += 8)
        std::memcpy(out + i, in + i, 8);
    return i + copy_tail(in + i, n - i, out + i);
}

// Two big-endian values per load: their three high bytes must be zero.
template <bool Plain>
size_t narrow(const unsigned char *in, size_t n, unsigned char *out) {
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint64_t x;
        std::memcpy(&x, in + 4 * i, 8);
        if (x & 0x80FFFFFF80FFFFFFull) break;
        const unsigned char c0 = static_cast<unsigned char>(x >> 24), c1 = static_cast<unsigned char>(x >> 56);
        if (!in_set<Plain>(c0) || !in_set<Plain>(c1)) break;
        out[i] = c0;
        out[i + 1] = c1;
    }
    return i + narrow_tail<Plain>(in + 4 * i, n - i, out + i);
}

}  // namespace

const kernels scalar_kernels = {widen<true>, widen<false>, narrow<true>, narrow<false>, copy};

}  // namespace ascii
