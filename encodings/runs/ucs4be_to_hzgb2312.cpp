// UCS-4BE to HZ-GB2312 without the descriptor loop: ASCII and GB2312
// characters, with the shifts between them.  Anything else (a NUL, a mark,
// illegal input, a character GB2312 lacks) is left to the loop.

#include "hz_runs.h"
#include "pair_runs.h"
#include "pair_sides.h"
#include "run_widths.h"

namespace {
using runs = run_widths<hz_run::write_hz<hz_run::ucs4be_source>>;
}

void ucs4be_to_hzgb2312_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn ucs4be_to_hzgb2312_run_at(ascii::width w) { return runs::at(w); }
