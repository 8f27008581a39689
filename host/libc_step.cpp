// A conversion step through the C library's iconv(3), for the side of a
// chain that no module has: FROM to UTF-8 in front of a module, or UTF-8 to
// TO behind one.  The policies are applied here the way the modules apply
// them, one byte of illegal input or one character the target lacks at a
// time, so that a chain behaves as a module pair would.

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "icv_host.h"
#include "UTF-8.h"

namespace icvhost {

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
const iconv_t NO_CD = reinterpret_cast<iconv_t>(-1);

class libc_step final : public step {
public:
    // `encoding` is FROM (decoding = true: to UTF-8) or TO (from UTF-8).
    libc_step(iconv_t cd, iconv_t translit_cd, std::string encoding, bool decoding, uint32_t flags)
        : cd_(cd), translit_cd_(translit_cd), encoding_(std::move(encoding)), decoding_(decoding), flags_(flags) {}
    ~libc_step() override {
        iconv_close(cd_);
        if (translit_cd_ != NO_CD) iconv_close(translit_cd_);
    }

    step_result convert(const unsigned char *&in, size_t &in_left, unsigned char *&out,
                        size_t &out_left) override {
        while (in_left > 0) {
            const int err = call(cd_, in, in_left, out, out_left);
            if (err == 0) return step_result::done;
            if (err == E2BIG) return step_result::full;
            if (err == EINVAL) return step_result::incomplete;
            if (err != EILSEQ) return step_result::illegal;
            const step_result r = decoding_ ? illegal_byte(in, in_left, out, out_left)
                                            : lacking_character(in, in_left, out, out_left);
            if (r != step_result::done) return r;
        }
        return step_result::done;
    }

    step_result flush(unsigned char *&out, size_t &out_left) override {
        char *op = reinterpret_cast<char *>(out);
        const size_t r = iconv(cd_, nullptr, nullptr, &op, &out_left);
        out = reinterpret_cast<unsigned char *>(op);
        if (r == FAILED) return errno == E2BIG ? step_result::full : step_result::illegal;
        return step_result::done;
    }

    // A fresh descriptor converts the same input with room for `out_bytes`
    // exactly; when it writes the same bytes, what it took is the answer.
    // A descriptor that was not in its initial state at `in` writes other
    // bytes, and the answer is unknown.
    std::optional<size_t> input_for_output(const unsigned char *in, size_t in_len, const unsigned char *out,
                                           size_t out_bytes) const override {
        if (!decoding_ || (flags_ & (CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_CHAR | CB_ILLEGAL_REPLACE_HEX)))
            return std::nullopt;
        iconv_t cd = iconv_open("UTF-8", encoding_.c_str());
        if (cd == NO_CD) return std::nullopt;
        std::string got(out_bytes, '\0');
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
        size_t il = in_len;
        char *op = got.data();
        size_t ol = out_bytes;
        iconv(cd, &ip, &il, &op, &ol);
        iconv_close(cd);
        if (ol != 0 || std::memcmp(got.data(), out, out_bytes) != 0) return std::nullopt;
        return in_len - il;
    }

    std::string describe_illegal(const unsigned char *at, size_t left) const override {
        char buf[96];
        std::snprintf(buf, sizeof buf, "not valid %s input (byte %02X), says the C library's iconv",
                      encoding_.c_str(), left ? at[0] : 0);
        return buf;
    }

    std::string describe_unconvertible(const unsigned char *at, size_t left) const override {
        const size_t n = left ? utf8::sequence_length(at[0]) : 0;
        char buf[32] = "a character";
        if (n >= 1 && n <= left) std::snprintf(buf, sizeof buf, "U+%04X", utf8::decode(at, n));
        return std::string(buf) + " has no " + encoding_ + " form";
    }

    std::string name() const override {
        return decoding_ ? encoding_ + " -> UTF-8 (the C library's iconv)"
                         : "UTF-8 -> " + encoding_ + " (the C library's iconv)";
    }

private:
    static int call(iconv_t cd, const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left) {
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
        char *op = reinterpret_cast<char *>(out);
        errno = 0;
        const size_t r = iconv(cd, &ip, &in_left, &op, &out_left);
        const int err = errno;
        in = reinterpret_cast<const unsigned char *>(ip);
        out = reinterpret_cast<unsigned char *>(op);
        return r == FAILED ? err : 0;
    }

    // ASCII text (a "?" or a hex string) in the output encoding.
    step_result put_text(const std::string &text, unsigned char *&out, size_t &out_left) {
        if (decoding_) {  // UTF-8 holds ASCII as it is
            if (out_left < text.size()) return step_result::full;
            std::memcpy(out, text.data(), text.size());
            out += text.size();
            out_left -= text.size();
            return step_result::done;
        }
        const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
        size_t left = text.size();
        unsigned char *o = out;
        size_t room = out_left;
        const int err = call(cd_, p, left, o, room);
        if (err == E2BIG) return step_result::full;
        if (err != 0) return step_result::illegal;
        out = o;
        out_left = room;
        return step_result::done;
    }

    static std::string hex(const char *prefix, const unsigned char *p, size_t n) {
        std::string s;
        char b[8];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%s%02X", prefix, p[i]);
            s += b;
        }
        return s;
    }

    // One byte of illegal input under the illegal-input policy.
    step_result illegal_byte(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left) {
        step_result r = step_result::done;
        if (flags_ & CB_ILLEGAL_DISCARD) {
        } else if (flags_ & CB_ILLEGAL_REPLACE_CHAR) {
            r = put_text("?", out, out_left);
        } else if (flags_ & CB_ILLEGAL_REPLACE_HEX) {
            r = put_text(hex("IL--", in, 1), out, out_left);
        } else {
            return step_result::illegal;
        }
        if (r != step_result::done) return r;
        ++in;
        --in_left;
        ++losses_.illegal_handled;
        return step_result::done;
    }

    // The UTF-8 character at `in`, which TO lacks: transliterated, dropped,
    // spelt in hex, stopped at, or "?", in the modules' order.
    step_result lacking_character(const unsigned char *&in, size_t &in_left, unsigned char *&out,
                                  size_t &out_left) {
        const size_t n = utf8::sequence_length(in[0]);
        if (n == 0 || n > in_left) return step_result::illegal;  // a module wrote it: not expected
        const bool translit = (flags_ & CB_NON_ID_TRANSLITERATE) && translit_cd_ != NO_CD;
        const bool first = translit && (flags_ & ICV_NON_ID_TRANSLIT_FIRST);
        auto transliterated = [&]() -> std::optional<step_result> {
            const unsigned char *p = in;
            size_t left = n;
            unsigned char *o = out;
            size_t room = out_left;
            const int err = call(translit_cd_, p, left, o, room);
            if (err == E2BIG) return step_result::full;
            if (err != 0 || left != 0) return std::nullopt;
            out = o;
            out_left = room;
            return step_result::done;
        };
        step_result r = step_result::done;
        bool lossy = true;
        if (first) {
            if (std::optional<step_result> t = transliterated()) {
                if (*t != step_result::done) return *t;
                lossy = false;
            }
        }
        if (!lossy) {
        } else if (flags_ & CB_NON_ID_DISCARD) {
        } else if (flags_ & CB_NON_ID_REPLACE_HEX) {
            r = put_text(hex("NI--", in, n), out, out_left);
        } else if (std::optional<step_result> t = translit ? transliterated() : std::nullopt) {
            if (*t != step_result::done) return *t;
            lossy = false;
        } else if (flags_ & ICV_NON_ID_STOP) {
            return step_result::unconvertible;
        } else {
            r = put_text("?", out, out_left);
        }
        if (r != step_result::done) return r;
        if (lossy) ++losses_.non_identical;
        in += n;
        in_left -= n;
        return step_result::done;
    }

    iconv_t cd_;
    iconv_t translit_cd_;
    std::string encoding_;
    bool decoding_;
    uint32_t flags_;
};

}  // namespace

bool libc_knows(std::string_view encoding, bool from) {
    const std::string e(encoding);
    iconv_t cd = from ? iconv_open("UTF-8", e.c_str()) : iconv_open(e.c_str(), "UTF-8");
    if (cd == NO_CD) return false;
    iconv_close(cd);
    return true;
}

std::unique_ptr<step> make_libc_step(std::string_view encoding, bool decoding, uint32_t flags, std::string &error) {
    const std::string e(encoding);
    iconv_t cd = decoding ? iconv_open("UTF-8", e.c_str()) : iconv_open(e.c_str(), "UTF-8");
    if (cd == NO_CD) {
        error = "the C library's iconv cannot convert " + (decoding ? e + " to UTF-8" : "UTF-8 to " + e) + ": " +
                std::strerror(errno);
        return nullptr;
    }
    iconv_t translit = NO_CD;
    if (!decoding && (flags & CB_NON_ID_TRANSLITERATE)) translit = iconv_open((e + "//TRANSLIT").c_str(), "UTF-8");
    return std::make_unique<libc_step>(cd, translit, e, decoding, flags);
}

}  // namespace icvhost
