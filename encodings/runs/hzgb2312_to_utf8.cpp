// HZ-GB2312 to UTF-8 without the descriptor loop (see hz_runs.h for what
// the reading side takes).

#include "hz_runs.h"
#include "pair_runs.h"
#include "pair_sides.h"
#include "run_widths.h"

namespace {
using runs = run_widths<hz_run::read_hz<hz_run::utf8_sink>>;
}

void hzgb2312_to_utf8_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn hzgb2312_to_utf8_run_at(ascii::width w) { return runs::at(w); }
