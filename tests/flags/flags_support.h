// Helpers shared by the behaviour-flag tests: handles that close themselves,
// guarded flush and whole-buffer calls, and compact outcomes to compare.
#ifndef ICVHZ_TESTS_FLAGS_SUPPORT_H
#define ICVHZ_TESTS_FLAGS_SUPPORT_H

#include <errno.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "module_loader.h"

namespace flagtest {

using icvtest::bytes;
using icvtest::FAILED;
using icvtest::loaded_module;

constexpr size_t AMPLE = 4096;

// What one call (or a call and its flush) did, in a form gtest can print.
struct outcome {
    size_t ret = 0;
    int err = 0;
    std::string out;
    size_t in_left = 0;
    bool operator==(const outcome &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const outcome &o) {
    os << "{ret=" << (o.ret == FAILED ? std::string("-1") : std::to_string(o.ret))
       << " err=" << o.err << " out=\"";
    for (unsigned char c : o.out) {
        if (c >= 0x20 && c < 0x7F) {
            os << c;
        } else {
            const char *hex = "0123456789ABCDEF";
            os << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    return os << "\" in_left=" << o.in_left << "}";
}

inline outcome to_outcome(const icvtest::call_result &r) {
    return {r.ret, r.err, icvtest::as_text(r.out), r.in_left};
}

// A handle that is closed when the test leaves its scope.
class handle {
public:
    handle(const loaded_module &m, generic_iconv_state *cd) : m_(m), cd_(cd) {
        if (cd_ == nullptr || cd_ == ICV_INVALID_HANDLE) throw std::runtime_error("open failed");
    }
    ~handle() { m_.close(cd_); }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    generic_iconv_state *get() const { return cd_; }

private:
    const loaded_module &m_;
    generic_iconv_state *cd_;
};

inline generic_iconv_state *open_with(const loaded_module &m, uint32_t flags) {
    return m.open_attr(static_cast<int>(flags), nullptr);
}

// A request through _icv_iconvctl; errno is reported only on failure.
struct ctl_result {
    int ret;
    int err;
};
inline ctl_result ctl(const loaded_module &m, generic_iconv_state *cd, int request, int *arg) {
    errno = 0;
    int r = m.iconvctl(cd, request, arg);
    return {r, r == -1 ? errno : 0};
}

inline uint32_t flags_of(const loaded_module &m, generic_iconv_state *cd) {
    int v = 0;
    if (m.iconvctl(cd, REQ_GET_FLAGS, &v) != 0) throw std::runtime_error("REQ_GET_FLAGS failed");
    return static_cast<uint32_t>(v);
}

// A flush call whose buffer is guarded like the conversion calls' buffers.
inline icvtest::call_result flush_guarded(const loaded_module &m, generic_iconv_state *cd,
                                          size_t room) {
    return icvtest::flush_once(m, cd, room);
}

// One conversion call with ample room followed by a flush; the flush's
// bytes are appended and its failure, if any, is not expected here.
inline outcome convert_and_flush(const loaded_module &m, generic_iconv_state *cd, const bytes &in) {
    outcome o = to_outcome(icvtest::convert_once(m, cd, in, AMPLE));
    icvtest::call_result f = flush_guarded(m, cd, AMPLE);
    if (f.ret != 0) throw std::runtime_error("flush with ample room failed");
    o.out += icvtest::as_text(f.out);
    return o;
}

// _icv_iconvstr with a guarded output array.  The caller's arrays are
// passed by value, so what must hold is that the input is left as it was,
// the output starts at the array and the counts say how far it got.
struct str_outcome {
    outcome o;
    size_t out_left;
};
inline str_outcome iconvstr(const loaded_module &m, const bytes &in, size_t room, int flags,
                            bool null_input = false) {
    bytes input = in;
    icvtest::guarded_window window(room);
    unsigned char *const start = window.start();
    size_t inlen = in.size();
    size_t outlen = room;
    char *ip = null_input ? nullptr : reinterpret_cast<char *>(input.data());
    errno = 0;
    size_t ret = m.iconvstr(ip, &inlen, reinterpret_cast<char *>(start), &outlen, flags);
    int err = ret == FAILED ? errno : 0;
    if (const char *stray = window.release()) throw std::runtime_error(std::string("_icv_iconvstr: ") + stray);
    if (input != in) throw std::runtime_error("_icv_iconvstr changed its input");
    if (inlen > in.size() || outlen > room) throw std::runtime_error("counts grew");
    str_outcome s;
    s.o = {ret, err, std::string(start, start + (room - outlen)), inlen};
    s.out_left = outlen;
    return s;
}

}  // namespace flagtest

#endif
