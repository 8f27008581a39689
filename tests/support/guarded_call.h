// One conversion call with its output window between guard areas and its
// input in an exact heap copy.  Under AddressSanitizer the guards are
// poisoned, so a stray write stops at once; otherwise they hold a canary that
// is checked after the call.  Shared by the tests and the fuzz harnesses.
#ifndef ICVHZ_TESTS_GUARDED_CALL_H
#define ICVHZ_TESTS_GUARDED_CALL_H

#include <errno.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "module_api.h"

#if defined(__SANITIZE_ADDRESS__)
#define ICVTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ICVTEST_ASAN 1
#endif
#endif
#ifdef ICVTEST_ASAN
#include <sanitizer/asan_interface.h>
#define ICVTEST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ICVTEST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ICVTEST_POISON(p, n) ((void)(p), (void)(n))
#define ICVTEST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace icvtest {

constexpr size_t GUARD = 64;
constexpr unsigned char GUARD_BYTE = 0xA5;

// room bytes of output between two guard areas.  release() lifts the
// poison and names the first stray write, or returns null.
class guarded_window {
public:
    explicit guarded_window(size_t room) : buf_(room + 2 * GUARD, GUARD_BYTE), room_(room) {
        ICVTEST_POISON(buf_.data(), GUARD);
        ICVTEST_POISON(start() + room_, GUARD);
    }
    ~guarded_window() { ICVTEST_UNPOISON(buf_.data(), buf_.size()); }
    guarded_window(const guarded_window &) = delete;
    guarded_window &operator=(const guarded_window &) = delete;

    unsigned char *start() { return buf_.data() + GUARD; }
    const char *release() {
        ICVTEST_UNPOISON(buf_.data(), buf_.size());
        for (size_t i = 0; i < GUARD; ++i)
            if (buf_[i] != GUARD_BYTE) return "module wrote before the output window";
        for (size_t i = 0; i < GUARD; ++i)
            if (start()[room_ + i] != GUARD_BYTE) return "module wrote past the offered output room";
        return nullptr;
    }

private:
    std::vector<unsigned char> buf_;
    size_t room_;
};

// What is passed for the input and for the output.
enum class in_form { bytes, null_inbuf, null_target };   // &ip; nullptr; &(char *)nullptr
enum class out_form { window, null_outbuf, null_target };

struct guarded_args {
    const unsigned char *in = nullptr;
    size_t in_len = 0;
    in_form input = in_form::bytes;
    bool null_inleft = false;    // without input: no count either
    size_t in_count = 0;         // without input: the count offered
    size_t room = 0;
    out_form output = out_form::window;
    int errno_before = 0;
};

struct guarded_outcome {
    size_t ret = 0;
    int err = 0;               // errno after the call, whatever it returned
    size_t consumed = 0;       // input bytes taken (in_form::bytes)
    size_t in_left = 0;        // the input count after the call
    size_t out_left = 0;       // the output count after the call
    bool target_kept = true;   // a null target stayed null
    std::vector<unsigned char> out;
    const char *fault = nullptr;  // the first breach of the calling rules seen
};

inline guarded_outcome guarded_iconv(iconv_fn fn, generic_iconv_state *cd, const guarded_args &s) {
    guarded_window window(s.room);
    unsigned char *const start = window.start();
    static char empty_input[1];
    unsigned char *copy = s.input == in_form::bytes && s.in_len ? new unsigned char[s.in_len] : nullptr;
    if (copy) std::memcpy(copy, s.in, s.in_len);
    char *ip = copy ? reinterpret_cast<char *>(copy) : s.input == in_form::bytes ? empty_input : nullptr;
    char *const ip0 = ip;
    size_t il = s.input == in_form::bytes ? s.in_len : s.in_count;
    char *op = s.output == out_form::window ? reinterpret_cast<char *>(start) : nullptr;
    size_t ol = s.room;
    char **inbuf = s.input == in_form::null_inbuf ? nullptr : &ip;
    size_t *inleft = s.input != in_form::bytes && s.null_inleft ? nullptr : &il;
    char **outbuf = s.output == out_form::null_outbuf ? nullptr : &op;
    guarded_outcome r;
    errno = s.errno_before;
    r.ret = fn(cd, inbuf, inleft, outbuf, &ol);
    r.err = errno;
    auto fault = [&r](const char *what) {
        if (!r.fault) r.fault = what;
    };
    fault(window.release());
    if (s.output == out_form::window) {
        if (ol > s.room || op != reinterpret_cast<char *>(start) + (s.room - ol))
            fault("output pointer and count disagree");
        else
            r.out.assign(start, start + (s.room - ol));
        // A call that reports no room leaves the rest of the room as it was.
        if (r.ret == static_cast<size_t>(-1) && r.err == E2BIG && ol <= s.room)
            for (size_t i = s.room - ol; i < s.room; ++i)
                if (start[i] != GUARD_BYTE) {
                    fault("module changed the room past the output it reported on E2BIG");
                    break;
                }
    } else {
        r.target_kept = op == nullptr;
    }
    if (s.input == in_form::bytes) {
        if (il > s.in_len || ip != ip0 + (s.in_len - il)) fault("input pointer and count disagree");
        else r.consumed = s.in_len - il;
        if (copy && std::memcmp(copy, s.in, s.in_len) != 0) fault("the input was written to");
    }
    delete[] copy;
    r.in_left = il;
    r.out_left = ol;
    return r;
}

}  // namespace icvtest

#endif
