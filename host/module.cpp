// Loading a module and driving one of its handles as a stream step.

#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "icv_host.h"
#include "UTF-8.h"

namespace icvhost {

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr uint32_t ILLEGAL_POLICY_BITS = CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_CHAR | CB_ILLEGAL_REPLACE_HEX;
constexpr uint32_t NON_ID_ANSWERS = CB_NON_ID_DISCARD | CB_NON_ID_REPLACE_HEX;

// Whether the handle runs with ICV_NON_ID_STOP in place of the answers that
// follow transliteration, which the step then applies one character at a time.
bool answers_after_translit(uint32_t flags) {
    return (flags & CB_NON_ID_TRANSLITERATE) && !(flags & ICV_NON_ID_STOP) &&
           ((flags & ICV_NON_ID_TRANSLIT_FIRST) || !(flags & NON_ID_ANSWERS));
}

// The word the handle runs with.
uint32_t running_word(uint32_t flags) {
    return answers_after_translit(flags) ? (flags & ~NON_ID_ANSWERS) | ICV_NON_ID_STOP : flags;
}

// The handle counts the characters a call replaced (a control request).
// So that a call rarely ends in E2BIG, each gets no more input than its
// output room is sure to hold, and, from an encoding of fixed width, only
// whole characters.  The bounds are those of this system's modules:
// one input byte yields at most 4 output bytes with plain conversion, 16
// with transliteration, 96 with a hex string of a recorded HZ sequence in
// UCS-4; the slack covers shift sequences and the characters held for hex
// restoration, released with a later character.
size_t output_per_input_byte(uint32_t flags) {
    if (flags & (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX | CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX))
        return 96;
    if (flags & CB_NON_ID_TRANSLITERATE) return 16;
    return 4;
}
constexpr size_t OUTPUT_SLACK = 512;

// Bytes per character of a fixed-width source, else 1.
size_t unit_of(std::string_view encoding) {
    auto starts = [&](std::string_view p) {
        return encoding.size() >= p.size() && same_encoding(encoding.substr(0, p.size()), p);
    };
    if (starts("UCS-4") || starts("UTF-32")) return 4;
    if (starts("UCS-2")) return 2;
    return 1;
}

class module_step final : public step {
public:
    module_step(std::shared_ptr<module> m, generic_iconv_state *cd, uint32_t flags, std::string from,
                std::string to)
        : m_(std::move(m)), cd_(cd), flags_(flags), run_flags_(running_word(flags)),
          after_translit_(answers_after_translit(flags)), per_byte_(output_per_input_byte(flags)),
          unit_(unit_of(from)), from_(std::move(from)), to_(std::move(to)) {}
    ~module_step() override { m_->close(cd_); }

    step_result convert(const unsigned char *&in, size_t &in_left, unsigned char *&out,
                        size_t &out_left) override {
        piece_begin_ = in;
        while (in_left > 0) {
            if (in_left < unit_) return step_result::incomplete;
            const size_t n = in_limit(in_left, out_left);
            if (n == 0) return step_result::full;
            const unsigned char *start = in;
            size_t slice_left = n;
            int err = 0;
            size_t r = call(in, slice_left, out, out_left, err);
            in_left -= static_cast<size_t>(in - start);
            if (r != FAILED) {
                if (in == start) return step_result::full;  // defensive: no progress
                continue;
            }
            if (err == EINVAL && slice_left != in_left) {
                // The slice, not the input, ended inside a character.
                if (in != start) continue;
                // One more byte at a time, so that the call that completes the
                // character converts it alone: one that does not fit then
                // writes nothing.
                const size_t most = std::min(in_left, n + ICV_SAVED_BYTES_MAX);
                for (size_t k = n + 1; k <= most; ++k) {
                    size_t piece = k;
                    r = call(in, piece, out, out_left, err);
                    if (r != FAILED || err != EINVAL || in != start) break;
                }
                in_left -= static_cast<size_t>(in - start);
                if (r != FAILED || (err == EINVAL && in != start)) continue;
                if (err == EINVAL && most < in_left) {
                    // Longer than any character should be: the module decides.
                    size_t all = in_left;
                    r = call(in, all, out, out_left, err);
                    in_left = all;
                    if (r != FAILED) continue;
                }
            }
            switch (err) {
            case E2BIG:
                return step_result::full;
            case EINVAL:
                skip_shifts(in, in_left, out, out_left);
                return step_result::incomplete;
            case EILSEQ:
                if (after_translit_) {
                    // A character without a transliteration, or illegal input.
                    const step_result a = answer_one(in, in_left, out, out_left);
                    if (a == step_result::done) continue;
                    if (a == step_result::full) return a;
                }
                if ((run_flags_ & ICV_NON_ID_STOP) && !after_translit_ && !target_complete() && lacks(in, in_left))
                    return step_result::unconvertible;
                if (!(flags_ & ILLEGAL_POLICY_BITS) || lenient_) {
                    skip_shifts(in, in_left, out, out_left);
                    return step_result::illegal;
                }
                // Counted once; from here on the module applies the policy
                // itself, as the caller's status only needs to know that one
                // sequence was dropped or replaced.
                ++losses_.illegal_handled;
                if (!set_flags(run_flags_)) return step_result::illegal;
                lenient_ = true;
                continue;
            default:
                return step_result::illegal;
            }
        }
        return step_result::done;
    }

    step_result flush(unsigned char *&out, size_t &out_left) override {
        char *op = reinterpret_cast<char *>(out);
        errno = 0;
        size_t r = m_->iconv(cd_, nullptr, nullptr, &op, &out_left);
        const int err = errno;
        out = reinterpret_cast<unsigned char *>(op);
        if (r == FAILED) return err == E2BIG ? step_result::full : step_result::illegal;
        return step_result::done;
    }

    // A fresh handle converts the same input with room for `out_bytes`
    // exactly; when it writes the same bytes, what it took is the answer.  A
    // handle that was not in its initial state at `in` (inside a GB2312 run)
    // writes other bytes, and the answer is unknown.
    std::optional<size_t> input_for_output(const unsigned char *in, size_t in_len, const unsigned char *out,
                                           size_t out_bytes) const override {
        if (lenient_ || after_translit_) return std::nullopt;
        generic_iconv_state *h = m_->open_attr(static_cast<int>(run_flags_), nullptr);
        if (h == ICV_INVALID_HANDLE || h == nullptr) return std::nullopt;
        std::string got(out_bytes, '\0');
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
        size_t il = in_len;
        char *op = got.data();
        size_t ol = out_bytes;
        m_->iconv(h, &ip, &il, &op, &ol);
        m_->close(h);
        if (ol != 0 || std::memcmp(got.data(), out, out_bytes) != 0) return std::nullopt;
        return in_len - il;
    }

    std::string describe_illegal(const unsigned char *at, size_t left) const override {
        char buf[160];
        if (left >= 4 && same_encoding(from_, UCS4BE_NAME)) {
            const uint32_t v = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
            std::snprintf(buf, sizeof buf, "the value U+%04X is rejected by the module %s%%%s", v, from_.c_str(),
                          to_.c_str());
            return buf;
        }
        if (left > 0 && is_utf8_name(from_)) {
            if (std::optional<std::string> why = describe_utf8_illegal(at, left)) return *why;
            const size_t n = utf8::sequence_length(at[0]);
            if (n > 1 && n <= left) {
                std::string seq;
                for (size_t i = 0; i < n; ++i) {
                    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", at[i]);
                    seq += buf;
                }
                std::snprintf(buf, sizeof buf, ": the value U+%04X is rejected by the module %s%%%s",
                              utf8::decode(at, n), from_.c_str(), to_.c_str());
                return "UTF-8 sequence " + seq + buf;
            }
            std::snprintf(buf, sizeof buf, "not valid UTF-8 input (byte %02X)", at[0]);
            return buf;
        }
        if (same_encoding(from_, "HZ-GB2312") && piece_begin_ && piece_begin_ <= at)
            return describe_hz_illegal(piece_begin_, at, left);
        return "not valid " + from_ + " input";
    }

    std::string describe_unconvertible(const unsigned char *at, size_t left) const override {
        char buf[64] = "a character";
        if (left >= 4 && same_encoding(from_, UCS4BE_NAME)) {
            const uint32_t v = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
            std::snprintf(buf, sizeof buf, "U+%04X", v);
        } else if (left > 0 && is_utf8_name(from_)) {
            const size_t n = utf8::sequence_length(at[0]);
            if (n >= 1 && n <= left) std::snprintf(buf, sizeof buf, "U+%04X", utf8::decode(at, n));
        }
        return std::string(buf) + " has no " + canonical_encoding(to_) + " form";
    }

    std::string name() const override {
        return canonical_encoding(from_) + " -> " + canonical_encoding(to_) + " (module " + m_->path() + ")";
    }

private:
    size_t in_limit(size_t in_left, size_t out_left) const {
        if (out_left <= OUTPUT_SLACK) return 0;
        size_t n = (out_left - OUTPUT_SLACK) / per_byte_;
        if (n > in_left) n = in_left;
        return n - n % unit_;
    }

    size_t call(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left, int &err) {
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
        char *op = reinterpret_cast<char *>(out);
        errno = 0;
        size_t r = m_->iconv(cd_, &ip, &in_left, &op, &out_left);
        err = errno;
        in = reinterpret_cast<const unsigned char *>(ip);
        out = reinterpret_cast<unsigned char *>(op);
        // The module's result counts input bytes, which for a source of
        // variable width are not characters; the handle counts the
        // characters it wrote, also in a call that failed.
        // Under transliteration every such character got an answer; those
        // without one are counted by answer_one.
        size_t replaced = 0;
        if (!after_translit_ && m_->iconvctl(cd_, REQ_ICV_GET_NONIDENTICAL_CHARS, &replaced) == 0)
            losses_.non_identical += replaced;
        return r;
    }

    // The character at `in` under the whole word, alone: `done` when it was a
    // character the target lacks and got its answer, `full` when that does
    // not fit, else `illegal` (the input was left as it was).
    step_result answer_one(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left) {
        const uint32_t strict = lenient_ ? 0 : ILLEGAL_POLICY_BITS;
        if (!set_flags(flags_ & ~strict)) return step_result::illegal;
        const unsigned char *const start = in;
        size_t r = FAILED;
        int err = 0;
        const size_t most = std::min<size_t>(in_left, ICV_SAVED_BYTES_MAX);
        for (size_t k = std::min(unit_, most); k <= most; ++k) {
            size_t piece = k;
            r = call(in, piece, out, out_left, err);
            if (in != start || (r == FAILED && err != EINVAL)) break;
        }
        set_flags(run_flags_ & ~strict);
        if (in != start) {
            in_left -= static_cast<size_t>(in - start);
            ++losses_.non_identical;
            return step_result::done;
        }
        return r == FAILED && err == E2BIG ? step_result::full : step_result::illegal;
    }

    // UCS-4BE and UTF-8 hold every character a module reads.
    bool target_complete() const { return same_encoding(to_, UCS4BE_NAME) || is_utf8_name(to_); }

    // Whether the character at `in` is one the target lacks: a handle of its
    // own that drops such characters takes it.
    bool lacks(const unsigned char *in, size_t in_left) const {
        generic_iconv_state *h = m_->open_attr(static_cast<int>(CB_NON_ID_DISCARD), nullptr);
        if (h == ICV_INVALID_HANDLE || h == nullptr) return false;
        unsigned char scratch[256];
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
        size_t il = std::min<size_t>(in_left, ICV_SAVED_BYTES_MAX);
        const size_t offered = il;
        char *op = reinterpret_cast<char *>(scratch);
        size_t ol = sizeof scratch;
        m_->iconv(h, &ip, &il, &op, &ol);
        m_->close(h);
        return il != offered;
    }

    // A module leaves its input where its reader began, which can be in front
    // of shift sequences that belong to no character.  Shorter pieces let it
    // take them, so that a stop is reported at the character itself wherever
    // the buffer boundaries fell.  No piece can yield a character, as the
    // whole input did not.
    void skip_shifts(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left) {
        constexpr size_t LONGEST_PIECE = 8;
        bool moved = true;
        while (moved) {
            moved = false;
            for (size_t k = 1; k < in_left && k <= LONGEST_PIECE; ++k) {
                const unsigned char *p = in;
                size_t left = k;
                int err = 0;
                const size_t r = call(p, left, out, out_left, err);
                if (p != in) {
                    in_left -= static_cast<size_t>(p - in);
                    in = p;
                    moved = true;
                    break;
                }
                if (r == FAILED && err != EINVAL) return;
            }
        }
    }

    bool set_flags(uint32_t f) {
        int v = static_cast<int>(f);
        return m_->iconvctl(cd_, REQ_SET_FLAGS, &v) == 0;
    }

    std::shared_ptr<module> m_;
    generic_iconv_state *cd_;
    uint32_t flags_;      // the caller's word
    uint32_t run_flags_;  // the word the handle runs with once lenient
    bool after_translit_;
    size_t per_byte_;
    size_t unit_;  // input bytes per character of a fixed-width source, else 1
    bool lenient_ = false;  // the caller's illegal-input bits are in force
    const unsigned char *piece_begin_ = nullptr;  // the input of the last convert call
    std::string from_;
    std::string to_;
};

}  // namespace

std::unique_ptr<module> module::load(const std::string &path, std::string &error) {
    // A path with a "/" keeps dlopen from searching the library path.
    const std::string p = path.find('/') == std::string::npos ? "./" + path : path;
    void *lib = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *e = dlerror();
        error = "cannot load module " + path + ": " + (e ? e : "unknown error");
        return nullptr;
    }
    std::unique_ptr<module> m(new module);
    m->lib_ = lib;
    m->path_ = path;
    auto resolve = [&](auto &fn, const char *sym) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, sym));
        if (!fn && error.empty()) error = path + " is not a conversion module (no " + sym + ")";
    };
    error.clear();
    resolve(m->open, "_icv_open");
    resolve(m->open_attr, "_icv_open_attr");
    resolve(m->close, "_icv_close");
    resolve(m->iconv, "_icv_iconv");
    resolve(m->iconvstr, "_icv_iconvstr");
    resolve(m->iconvctl, "_icv_iconvctl");
    if (!error.empty()) return nullptr;
    return m;
}

module::~module() {
    if (lib_) dlclose(lib_);
}

std::unique_ptr<step> make_module_step(std::shared_ptr<module> m, uint32_t flags, std::string &error) {
    const uint32_t strict = running_word(flags) & ~ILLEGAL_POLICY_BITS;
    errno = 0;
    generic_iconv_state *cd = m->open_attr(static_cast<int>(strict), nullptr);
    if (cd == ICV_INVALID_HANDLE || cd == nullptr) {
        error = "cannot open a conversion with " + m->path() + ": " + std::strerror(errno ? errno : ENOMEM);
        return nullptr;
    }
    const std::string file = m->path().substr(m->path().rfind('/') + 1);
    const std::string stem = file.substr(0, file.size() - 3);  // less ".so"
    const size_t pct = stem.find('%');
    std::string from = stem.substr(0, pct);
    std::string to = pct == std::string::npos ? std::string() : stem.substr(pct + 1);
    return std::make_unique<module_step>(std::move(m), cd, flags, std::move(from), std::move(to));
}

}  // namespace icvhost
