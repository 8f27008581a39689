// UCS-4BE to UTF-8 without the descriptor loop: every value UTF-8 holds but
// a NUL and the mark.  Illegal values and those beyond UTF-8 are left to
// the loop.

#include <algorithm>

#include "pair_runs.h"
#include "pair_sides.h"
#include "run_span.h"
#include "run_widths.h"

namespace {

void run(const ascii::kernels &k, generic_iconv_state *st, icv_span *span) {
    const unsigned char *in = span->in;
    const unsigned char *const in_end = in + (span->in_left & ~size_t{3});
    unsigned char *out = span->out;
    size_t room = span->out_left;  // counted, never an end pointer
    while (in < in_end && room > 0) {
        const unsigned char *const start = in;
        const size_t n = k.narrow_ascii(in, std::min(static_cast<size_t>(in_end - in) / 4, room), out);
        in += 4 * n;
        out += n;
        room -= n;
        bool stop = false;
        uint32_t v;
        while (in < in_end && (v = load_be32(in)) >= 0x80) {
            const size_t len = utf8::encoded_length(v);
            if (v == utf8::BYTE_ORDER_MARK || !utf8::is_character(v) || len > room) {
                stop = true;
                break;
            }
            utf8::encode(v, out);
            out += len;
            room -= len;
            in += 4;
        }
        if (stop || in == start) break;  // the latter at a NUL
    }
    if (in == span->in) return;
    st->saved_len = 0;
    hz_run::settle_order(st->from_enc_udata);
    advance_span(span, in, out);
}

using runs = run_widths<run>;

}  // namespace

void ucs4be_to_utf8_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn ucs4be_to_utf8_run_at(ascii::width w) { return runs::at(w); }
