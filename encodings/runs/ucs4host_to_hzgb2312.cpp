// Host-order UCS-4 to HZ-GB2312, for the C library's bridge, which gets its
// internal form in host order: the same run as from UCS-4BE, reading the
// other byte order.  Only the bridge calls it, in front of a loop that reads
// UCS-4BE; what it leaves, the bridge swaps and hands to that loop.

#include "hz_runs.h"
#include "pair_runs.h"
#include "pair_sides.h"
#include "run_widths.h"

namespace {
using runs = run_widths<hz_run::write_hz<hz_run::ucs4host_source>>;
}

void ucs4host_to_hzgb2312_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn ucs4host_to_hzgb2312_run_at(ascii::width w) { return runs::at(w); }
