// _icv_iconvstr on any input, flag word and output size.  Built once per
// module binding: the direction is the one _icv_open binds.
//
// Input: flag word (4 bytes, little-endian), output size (2 bytes), a mode
// byte (bit 0: token payload), payload.
//
// Checks: the bits above the lowest two change nothing; the counts, the bytes
// written and the error match, for UCS-4BE input, a model of the whole-buffer
// rules and, for HZ input, a handle-based conversion wherever the two modes
// cannot differ; a small output gives a prefix of the ample-room result,
// ending at a character, with E2BIG; guards and counts as for any call.

#include <dlfcn.h>

#include "fuzz_support.h"
#include "fuzz_tokens.h"

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 13;

struct str_result {
    size_t ret = 0;
    int err = 0;
    size_t in_left = 0;
    bytes out;
    bool operator==(const str_result &) const = default;
};

str_result whole_buffer(const bytes &in, int flags, size_t room, bool null_input = false) {
    icvtest::guarded_window window(room);
    uint8_t *start = window.start();
    bytes copy = in;
    size_t il = in.size(), ol = room;
    char *ip = null_input ? nullptr : reinterpret_cast<char *>(copy.data());
    errno = 0x7777;
    str_result r;
    r.ret = _icv_iconvstr(ip, &il, reinterpret_cast<char *>(start), &ol, flags);
    r.err = r.ret == FAILED ? errno : 0;
    const char *stray = window.release();
    FUZZ_CHECK(!stray, "_icv_iconvstr wrote outside its %zu bytes: %s", room, stray);
    FUZZ_CHECK(copy == in, "_icv_iconvstr wrote to its input");
    FUZZ_CHECK(il <= in.size() && ol <= room, "counts grew");
    if (r.ret == FAILED)
        FUZZ_CHECK(r.err == EILSEQ || r.err == EINVAL || r.err == E2BIG, "errno %d", r.err);
    r.in_left = il;
    r.out.assign(start, start + (room - ol));
    return r;
}

// The whole-buffer rules for UCS-4BE input and HZ output.
str_result model_ucs4(const bytes &in, uint32_t flags, size_t room) {
    flags &= CB_IGNORE_NUL | CB_ILLEGAL_REPLACE_CHAR;
    str_result m;
    hz_writer w;
    size_t pos = 0, count = 0;
    const size_t n = in.size();
    int err = 0;
    while (pos < n) {
        if (room == m.out.size()) {
            m.ret = FAILED;
            m.err = E2BIG;
            m.in_left = n - pos;
            return m;
        }
        char_outcome o;
        size_t step = 4;
        if (n - pos < 4) {
            step = n - pos;
            if (flags & CB_ILLEGAL_REPLACE_CHAR) o.values.push_back('?');
            else o.stop = true;
        } else {
            o = forward_char(&in[pos], flags, true, false);
        }
        if (o.nul_stop) break;
        if (o.stop) {
            err = n - pos < 4 ? EINVAL : EILSEQ;
            break;
        }
        hz_writer trial = w;
        bytes chunk;
        for (uint32_t v : o.values) trial.put(v, chunk);
        if (chunk.size() > room - m.out.size()) {
            m.ret = FAILED;
            m.err = E2BIG;
            m.in_left = n - pos;
            return m;
        }
        m.out.insert(m.out.end(), chunk.begin(), chunk.end());
        w = trial;
        count += o.nonid ? 4 : 0;
        pos += step;
    }
    m.in_left = n - pos;
    const bool room_to_close = room - m.out.size() >= 2;
    if (w.gb && room_to_close) w.flush(m.out);
    if (err) {
        m.ret = FAILED;
        m.err = err;
    } else if (w.gb && !room_to_close) {
        m.ret = FAILED;
        m.err = E2BIG;
    } else {
        m.ret = count;
    }
    return m;
}

// A handle-based conversion of the same HZ input: the same text wherever the
// input holds no NUL byte; an incomplete end is replaced only in whole-buffer
// mode.
void compare_with_handle(const bytes &in, uint32_t flags, const str_result &a) {
    generic_iconv_state *cd = _icv_open_attr(static_cast<int>(flags & 3), nullptr);
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE, "open failed");
    call_result r = guarded_convert(cd, in.data(), in.size(), 80 * in.size() + 64);
    const bool incomplete = r.ret == FAILED && r.err == EINVAL;
    bytes out = r.out;
    // The incomplete end's replacement; the UCS-4 writer has no shift state.
    if (incomplete && (flags & CB_ILLEGAL_REPLACE_CHAR)) put_be32(out, '?');
    call_result f = guarded_flush(cd, 8, end_kind::flush, false);
    out.insert(out.end(), f.out.begin(), f.out.end());
    _icv_close(cd);
    FUZZ_CHECK(a.out == out, "whole-buffer output differs from the handle's at byte %zu",
               first_difference(a.out, out));
    if (r.ret != FAILED || (incomplete && (flags & CB_ILLEGAL_REPLACE_CHAR))) {
        FUZZ_CHECK(a.ret == (r.ret == FAILED ? 0 : r.ret) && a.in_left == 0,
                   "whole-buffer result %zu, handle %zu", a.ret, r.ret);
    } else {
        FUZZ_CHECK(a.ret == FAILED && a.err == r.err && a.in_left == in.size() - r.consumed,
                   "whole-buffer error %d at %zu, handle %d at %zu", a.err, a.in_left, r.err,
                   in.size() - r.consumed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dlopen(icv_translit_path, RTLD_NOW | RTLD_NODELETE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 7) return 0;
    const uint32_t flags = le32(data);
    const size_t room = data[4] | (data[5] & 0x0F) << 8;
    const uint8_t mode = data[6];
    const size_t payload_len = std::min(size - 7, INPUT_LIMIT);
    generic_iconv_state *probe = _icv_open();
    const bool from_ucs4 = probe->from_enc == &ucs4be_desc;
    _icv_close(probe);
    const uint8_t *payload = data + 7;
    bytes in = !(mode & 1) ? bytes(payload, payload + payload_len)
               : from_ucs4 ? ucs4_tokens(payload, payload_len, INPUT_LIMIT)
                           : hz_tokens(payload, payload_len, INPUT_LIMIT);
    if (from_ucs4)
        for (unsigned k = 0; k < ((mode >> 1) & 3u); ++k) in.push_back(static_cast<uint8_t>(0x20 + k));

    const size_t ample = 80 * in.size() + 64;
    const str_result a = whole_buffer(in, static_cast<int>(flags), ample);
    FUZZ_CHECK(whole_buffer(in, static_cast<int>(flags & 3), ample) == a,
               "bits above 0x3 changed the result");
    const str_result c = whole_buffer(in, static_cast<int>(flags), room);

    if (in.empty())
        FUZZ_CHECK(a.ret == 0 && a.out.empty() && a.in_left == 0, "empty input");
    const str_result none = whole_buffer(in, static_cast<int>(flags), room, true);
    FUZZ_CHECK(none.ret == 0 && none.out.empty() && none.in_left == in.size(), "null input");

    if (from_ucs4) {
        for (const auto &[got, r] : {std::pair{a, ample}, std::pair{c, room}}) {
            const str_result m = model_ucs4(in, flags, r);
            FUZZ_CHECK(got.out == m.out, "room %zu: output differs from the model at byte %zu", r,
                       first_difference(got.out, m.out));
            FUZZ_CHECK(got.ret == m.ret && got.err == m.err && got.in_left == m.in_left,
                       "room %zu: result %zu/%d/%zu, model %zu/%d/%zu", r, got.ret, got.err,
                       got.in_left, m.ret, m.err, m.in_left);
        }
    } else {
        FUZZ_CHECK(a.out.size() % 4 == 0 && c.out.size() % 4 == 0, "UCS-4 output not whole");
        FUZZ_CHECK(c.out.size() <= a.out.size() &&
                       std::equal(c.out.begin(), c.out.end(), a.out.begin()),
                   "room %zu: not a prefix of the ample-room output", room);
        if (a.out.size() + 4 <= room) {
            FUZZ_CHECK(c == a, "room %zu suffices but the result differs", room);
        } else if (!(c == a)) {
            FUZZ_CHECK(c.ret == FAILED && c.err == E2BIG && room - c.out.size() < 4 &&
                           c.in_left >= a.in_left,
                       "room %zu: %zu/%d, expected E2BIG at a character", room, c.ret, c.err);
        }
        if (std::find(in.begin(), in.end(), 0) == in.end()) compare_with_handle(in, flags, a);
    }
    return 0;
}
