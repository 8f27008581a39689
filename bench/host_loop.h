// How a host drives a loaded module over a whole buffer: one handle, a fixed
// output buffer that is drained whenever the module reports E2BIG, and the
// end-of-stream call at the end.  The benchmark and the callgrind driver
// share this loop so that both measure the same calls.
#ifndef ICVHZ_BENCH_HOST_LOOP_H
#define ICVHZ_BENCH_HOST_LOOP_H

#include <cstddef>
#include <string>

#include "icvhz/iconv_module.h"
#include "module_api.h"

namespace icvbench {

constexpr size_t OUT_CHUNK = 64 * 1024;

// The tests' loader, so that both call the same entry points the same way.
using module_api = icvtest::module_entries;

// Loads a module by path and resolves its entry points; exits with a
// message when it cannot.
module_api load_module(const std::string &path);

// Called with each full (or final) stretch of output.
using drain_fn = void (*)(void *ctx, const unsigned char *data, size_t len);

// Converts in[0..len) through cd with an OUT_CHUNK-byte buffer at out and
// ends the stream.  Returns the number of output bytes, or (size_t)-1 when
// the module reported anything but E2BIG (errno tells what).
size_t stream(const module_api &m, generic_iconv_state *cd, const unsigned char *in, size_t len,
              unsigned char *out, drain_fn drain = nullptr, void *ctx = nullptr);

}  // namespace icvbench

#endif
