// HZ-GB2312 to UCS-4BE without the descriptor loop (see hz_runs.h for what
// the reading side takes).

#include "hz_runs.h"
#include "pair_runs.h"
#include "pair_sides.h"
#include "run_widths.h"

namespace {
using runs = run_widths<hz_run::read_hz<hz_run::ucs4be_sink>>;
}

void hzgb2312_to_ucs4be_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn hzgb2312_to_ucs4be_run_at(ascii::width w) { return runs::at(w); }
