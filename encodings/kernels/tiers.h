// The instruction-set tiers, narrowest first: the one list that the tier
// enum, each pair's kernel rows and the processor test come from.  A tier
// is this entry and its folder (kernels/<name>/), which defines
//   const kernels <name>_kernels;
// and, if HZ is 1, the HZ kernels named with the suffix _<name> (see
// ICV_HZ_TIER in ascii_kernels.h); a tier with HZ 0 takes long GB2312 runs
// pair by pair with the scalar ones.
//
//   X(name, HZ, whether this processor and its operating system run it)
//
// __builtin_cpu_supports reads the feature word of the compiler's runtime
// support (linked statically into the module), which its constructor fills
// once at load; it also reflects whether the operating system saves the
// wider registers.  avx512bw needs VBMI and VBMI2 too (every processor with
// VBMI2 has VBMI).
#ifndef ICVHZ_TIERS_H
#define ICVHZ_TIERS_H

#if defined(__x86_64__) || defined(__i386__)
#define ICV_KERNEL_TIERS(X)                                                                                \
    X(scalar, 0, true)                                                                                     \
    X(sse2, 0, __builtin_cpu_supports("sse2"))                                                             \
    X(avx2, 1, __builtin_cpu_supports("avx2"))                                                             \
    X(avx512bw, 1,                                                                                         \
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&                           \
          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&                    \
          __builtin_cpu_supports("avx512vbmi2"))
#else
#define ICV_KERNEL_TIERS(X) X(scalar, 0, true)
#endif

#endif
