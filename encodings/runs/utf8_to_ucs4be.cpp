// UTF-8 to UCS-4BE without the descriptor loop: every whole valid sequence
// but a NUL, a mark and the two non-characters the reader refuses, which
// are left to the loop with anything invalid or cut short.

#include <algorithm>

#include "pair_runs.h"
#include "pair_sides.h"
#include "run_span.h"
#include "run_widths.h"

namespace {

void run(const ascii::kernels &k, generic_iconv_state *st, icv_span *span) {
    const unsigned char *in = span->in;
    const unsigned char *const in_end = in + span->in_left;
    unsigned char *out = span->out;
    // Characters that fit, counted: a caller may pass more room than the
    // address space holds.
    size_t room = span->out_left / 4;
    while (in < in_end && room > 0) {
        const unsigned char *const start = in;
        const size_t n = k.widen_ascii(in, std::min(static_cast<size_t>(in_end - in), room), out);
        in += n;
        out += 4 * n;
        room -= n;
        bool stop = false;
        while (room > 0 && in < in_end && in[0] >= 0x80) {
            uint32_t v;
            size_t len = 3;
            if (in_end - in < 3 || !utf8::read_three(in, v))
                len = utf8::read_whole(in, static_cast<size_t>(in_end - in), v);
            if (len == 0 || v == utf8::BYTE_ORDER_MARK || !utf8::is_character(v)) {
                stop = true;
                break;
            }
            store_be32(out, v);
            out += 4;
            --room;
            in += len;
        }
        if (stop || in == start) break;  // the latter at a NUL
    }
    if (in == span->in) return;
    st->saved_len = 0;
    hz_run::settle_order(st->to_enc_udata);
    advance_span(span, in, out);
}

using runs = run_widths<run>;

}  // namespace

void utf8_to_ucs4be_run(generic_iconv_state *st, icv_span *span) { runs::widest(st, span); }
icv_run_fn utf8_to_ucs4be_run_at(ascii::width w) { return runs::at(w); }
