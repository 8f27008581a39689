// A transliteration library that knows nothing; it only has to be loadable.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *, size_t *,
                                                                    const uint32_t *, size_t) {
    return 0;
}
