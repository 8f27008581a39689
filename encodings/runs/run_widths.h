// A pair run written once over a table of kernels, made into one run
// function per width (the engine's run type takes no table) and one that
// takes the widest width the processor runs.
#ifndef ICVHZ_RUN_WIDTHS_H
#define ICVHZ_RUN_WIDTHS_H

#include "ascii_kernels.h"
#include "icv_assert.h"
#include "icvhz/iconv_module.h"

template <void (*Run)(const ascii::kernels &, generic_iconv_state *, icv_span *)>
struct run_widths {
    template <ascii::width W>
    static void fixed(generic_iconv_state *st, icv_span *span) {
        Run(ascii::kernels_at(W), st, span);
    }
    static void widest(generic_iconv_state *st, icv_span *span) {
        Run(ascii::kernels_at(ascii::widest_width()), st, span);
    }
    // For tests: a width the processor lacks would fault at its first run.
    static icv_run_fn at(ascii::width w) {
        ICV_ASSERT(ascii::processor_runs(w));
        switch (w) {
        case ascii::width::sse2: return fixed<ascii::width::sse2>;
        case ascii::width::avx2: return fixed<ascii::width::avx2>;
        case ascii::width::avx512bw: return fixed<ascii::width::avx512bw>;
        default: return fixed<ascii::width::scalar>;
        }
    }
};

#endif
