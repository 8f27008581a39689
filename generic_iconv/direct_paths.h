// Runs of ordinary characters for the encoding pairs this project binds,
// with the codecs' work inlined.  A run stops in front of anything else (a
// shift sequence to read, an illegal or unmappable character, a NUL, too
// little room), which the descriptor-driven loop then handles.  The bytes
// written and the codecs' states are exactly what that loop would leave.
#ifndef ICVHZ_DIRECT_PATHS_H
#define ICVHZ_DIRECT_PATHS_H

#include <cstddef>

#include "icvhz/iconv_module.h"

struct icv_cursor {
    const unsigned char *in;
    size_t in_left;
    unsigned char *out;
    size_t out_left;
};

using icv_direct_run = void (*)(generic_iconv_state *st, icv_cursor &c);

// The run for the state's pair and flags, or null where only the loop applies.
icv_direct_run icv_pick_direct_run(const generic_iconv_state *st);

#endif
