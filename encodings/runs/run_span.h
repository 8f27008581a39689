// What every run does last: move the span past what it took and wrote.
#ifndef ICVHZ_RUN_SPAN_H
#define ICVHZ_RUN_SPAN_H

#include <cstddef>

#include "icvhz/iconv_module.h"

inline void advance_span(icv_span *span, const unsigned char *in, unsigned char *out) {
    span->in_left -= static_cast<size_t>(in - span->in);
    span->in = in;
    span->out_left -= static_cast<size_t>(out - span->out);
    span->out = out;
}

#endif
