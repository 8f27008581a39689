// A loadable library without the entry the engine looks up.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int transliterate_v2(uint32_t *, size_t *,
                                                                       const uint32_t *, size_t) {
    return 0;
}
