// Which kernels the processor runs.  __builtin_cpu_supports reads the
// feature word of the compiler's runtime support (linked statically into
// the module, so no library is needed); it also reflects whether the
// operating system saves the wider registers.

#include "ascii_kernels.h"

namespace ascii {

bool processor_runs(width w) {
    switch (w) {
    case width::scalar: return true;
#if defined(__x86_64__) || defined(__i386__)
    case width::sse2: return __builtin_cpu_supports("sse2");
    case width::avx2: return __builtin_cpu_supports("avx2");
    case width::avx512bw: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                                 __builtin_cpu_supports("avx512vbmi2");
#endif
    default: return false;
    }
}

width widest_width() {
    for (int i = sizeof WIDTHS / sizeof WIDTHS[0] - 1; i > 0; --i)
        if (processor_runs(WIDTHS[i])) return WIDTHS[i];
    return width::scalar;
}

}  // namespace ascii
