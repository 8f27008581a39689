// UTF-8 to HZ-GB2312 without the descriptor loop: ASCII and the characters
// GB2312 has, with the shifts between them.  Anything else (a NUL, a mark,
// an invalid or cut sequence, a character GB2312 lacks) is left to the loop.

#include "hz_runs.h"
#include "pair_runs.h"
#include "pair_sides.h"
#include "run_widths.h"

namespace {
using runs = run_widths<hz_run::write_hz<hz_run::utf8_source>>;
}

void utf8_to_hzgb2312_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn utf8_to_hzgb2312_run_at(ascii::width w) { return runs::at(w); }
