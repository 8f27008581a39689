// The host's own steps between UTF-8 and UCS-4BE.  Both hold no state
// between characters, so a position in their output can be traced back to
// their input by converting again.

#include <cstdio>
#include <cstring>

#include "icv_host.h"

namespace icvhost {

namespace {

// Converts between UTF-8 and four-byte big-endian values one character at a time, and answers
// input that has no direct form as the flag word asks. The decoder's run classifies a sequence
// with examine, while the encoder's run reads a whole four-byte value. Both ask a policy function
// for the replacement and check that all of it fits before writing, so no character is left half
// written. The base class uses the same run for real conversion, with loss counts, and for
// replaying input to find a position, without them.
constexpr uint32_t MAX_UNICODE = 0x10FFFF;

enum class fault { none, stray_continuation, never_used, truncated, overlong, surrogate, beyond_unicode };

// An incomplete sequence keeps why at none, so a caller has to test incomplete before it takes
// none to mean that cp is a legal character.
struct sequence {
    size_t len = 0;  // bytes of the character or of the illegal sequence
    uint32_t cp = 0;
    fault why = fault::none;
    bool incomplete = false;  // the input ends before the sequence does
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A lead byte and the continuation bytes it asks for make one sequence, legal
// or not, so that a bad sequence is dropped or replaced as a whole.
sequence examine(const unsigned char *p, size_t n) {
    // The lead byte is read without a check, so n must be at least 1; both callers make sure of
    // that.
    sequence s;
    const unsigned char b = p[0];
    if (b < 0x80) {
        s.len = 1;
        s.cp = b;
        return s;
    }
    size_t need;
    uint32_t cp;
    // The tests go upward, so each branch relies on the ones before it. C0 and C1 pass as two-byte
    // leads and are caught below as overlong: C0 AF gives 0x2F, which is under 0x80.
    if (continuation(b)) {
        s.len = 1;
        s.why = fault::stray_continuation;
        return s;
    } else if (b < 0xE0) {
        need = 2;
        cp = b & 0x1F;
    } else if (b < 0xF0) {
        need = 3;
        cp = b & 0x0F;
    } else if (b < 0xF8) {
        // F5 to F7 pass here too and fail on the value instead: F5 80 80 80 gives 0x140000, beyond
        // the last code point.
        need = 4;
        cp = b & 0x07;
    } else {
        s.len = 1;
        s.why = fault::never_used;
        return s;
    }
    // Every continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    size_t i = 1;
    for (; i < need && i < n; ++i) {
        if (!continuation(p[i])) break;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (i < need) {
        // The byte that broke the sequence is not counted, so it is examined afresh as the start
        // of the next one: in E2 82 41 the bad sequence is two bytes long and 41 still comes out
        // as "A".
        s.len = i;
        // Running out of input is no fault, since the bytes still wanted may come with the next
        // call.
        if (i == n)
            s.incomplete = true;
        else
            s.why = fault::truncated;
        return s;
    }
    s.len = need;
    s.cp = cp;
    // The least value that needs a given length, indexed by need, which is 2 to 4 here. E0 80 AF
    // decodes to 0x2F, below 0x800, and is therefore overlong.
    static constexpr uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[need])
        s.why = fault::overlong;
    else if (cp >= 0xD800 && cp <= 0xDFFF)
        s.why = fault::surrogate;
    else if (cp > MAX_UNICODE)
        s.why = fault::beyond_unicode;
    return s;
}

// Moves out past the four bytes, so calls can follow one another; the caller must have checked for
// room. 0x20AC becomes 00 00 20 AC.
void put_be32(unsigned char *&out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
    out += 4;
}

uint32_t get_be32(const unsigned char *p) {
    // The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 as a
    // plain int would not fit its sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const char HEX[] = "0123456789ABCDEF";

// What replaces a sequence the policy takes: nothing, "?", or prefix and two
// hex digits per byte.  Each character is `unit` bytes wide in the output.
enum class replacement { none, stop, question_mark, hex };

// Has to agree with write_replacement, as callers reserve room by it: four prefix characters and
// two digits make 6 per input byte. Two bad bytes in the decoder, with 4-byte units, need 48
// bytes.
size_t replacement_size(replacement r, size_t bytes, size_t unit) {
    switch (r) {
    case replacement::question_mark:
        return unit;
    case replacement::hex:
        return 6 * unit * bytes;
    default:
        return 0;
    }
}

// Options are combined by OR, so several bits can be set at once; the order of the tests makes
// discarding win over "?" and "?" over hex.
replacement illegal_policy(uint32_t flags) {
    if (flags & CB_ILLEGAL_DISCARD) return replacement::none;
    if (flags & CB_ILLEGAL_REPLACE_CHAR) return replacement::question_mark;
    if (flags & CB_ILLEGAL_REPLACE_HEX) return replacement::hex;
    return replacement::stop;
}

// Has no stop among its answers, so the encoder stops on illegal values alone.
replacement non_identical_policy(uint32_t flags) {
    if (flags & CB_NON_ID_DISCARD) return replacement::none;
    if (flags & CB_NON_ID_REPLACE_HEX) return replacement::hex;
    return replacement::question_mark;  // nothing to transliterate into: every scalar fits UTF-8
}

// Calls put once per output character, which lets the decoder widen each to four bytes and the
// encoder write it as it is. The byte E2 with prefix "IL--" gives "IL--E2"; the prefix's
// terminator is not written.
template <typename Put>
void write_replacement(replacement r, const char prefix[4], const unsigned char *bytes, size_t n, Put put) {
    if (r == replacement::question_mark) put('?');
    if (r != replacement::hex) return;
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) put(static_cast<unsigned char>(prefix[k]));
        put(static_cast<unsigned char>(HEX[bytes[i] >> 4]));
        put(static_cast<unsigned char>(HEX[bytes[i] & 0x0F]));
    }
}

std::string hex_bytes(const unsigned char *p, size_t n) {
    std::string s;
    // Just holds a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Shared by both steps: a pure function of the input, so replayable.
class stateless_step : public step {
public:
    explicit stateless_step(uint32_t flags) : flags_(flags) {}

    step_result convert(const unsigned char *&in, size_t &in_left, unsigned char *&out,
                        size_t &out_left) override {
        return run(in, in_left, out, out_left, &losses_);
    }
    // No character is held back between calls, so there is nothing to write at the end.
    step_result flush(unsigned char *&, size_t &) override { return step_result::done; }

    std::optional<size_t> input_for_output(const unsigned char *in, size_t in_len,
                                           size_t out_bytes) const override {
        // Has to hold the largest single output, or the replay would end early: a four-byte
        // sequence in hex takes 96 bytes in the decoder.
        unsigned char scratch[512];
        const unsigned char *p = in;
        size_t left = in_len;
        size_t produced = 0;
        while (produced < out_bytes && left > 0) {
            unsigned char *o = scratch;
            // The room is capped at the bytes still missing, so the replay cannot pass the
            // position. For position 6 in the decoded "AB", "A" fills 4 bytes, "B" does not fit in
            // the other 2, and the answer is 1.
            size_t room = out_bytes - produced < sizeof scratch ? out_bytes - produced : sizeof scratch;
            const size_t before = room;
            // Null loss counts keep a replay from counting the same replacements twice.
            step_result r = run(p, left, o, room, nullptr);
            produced += before - room;
            // Anything but a full scratch area, or a sequence whose output
            // would pass the position, ends the replay.
            if (r != step_result::full || room == before) break;
        }
        return static_cast<size_t>(p - in);
    }

protected:
    virtual step_result run(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left,
                            loss_counts *losses) const = 0;
    uint32_t flags_;
};

class utf8_decoder final : public stateless_step {
public:
    using stateless_step::stateless_step;

    std::string describe_illegal(const unsigned char *at, size_t left) const override {
        if (left == 0) return "illegal UTF-8";
        sequence s = examine(at, left);
        std::string bytes = hex_bytes(at, s.len ? s.len : 1);
        char cp[16];
        // The value means something only for the three faults found after a full decode; the other
        // messages leave it out.
        std::snprintf(cp, sizeof cp, "U+%04X", s.cp);
        switch (s.why) {
        case fault::stray_continuation:
            return "UTF-8 byte " + bytes + " is a continuation byte without a lead byte";
        case fault::never_used:
            return "byte " + bytes + " never occurs in UTF-8";
        case fault::truncated:
            return "UTF-8 sequence " + bytes + " is cut short";
        case fault::overlong:
            return "UTF-8 sequence " + bytes + " is an overlong form of " + cp;
        case fault::surrogate:
            return "UTF-8 sequence " + bytes + " encodes the surrogate " + cp;
        case fault::beyond_unicode:
            return "UTF-8 sequence " + bytes + " encodes " + cp + ", beyond U+10FFFF";
        default:
            return "illegal UTF-8";
        }
    }
    std::string name() const override { return "UTF-8 -> UCS-4BE (built in)"; }

protected:
    step_result run(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left,
                    loss_counts *losses) const override {
        const unsigned char *p = in;
        const unsigned char *end = in + in_left;
        unsigned char *o = out;
        unsigned char *oend = out + out_left;
        step_result result = step_result::done;
        while (p < end) {
            if (*p < 0x80) {  // the common case first
                // Stopping before p moves leaves the character as unread input, to be converted
                // once there is more room.
                if (oend - o < 4) {
                    result = step_result::full;
                    break;
                }
                o[0] = 0;
                o[1] = 0;
                o[2] = 0;
                o[3] = *p++;
                o += 4;
                continue;
            }
            sequence s = examine(p, static_cast<size_t>(end - p));
            if (s.incomplete) {
                result = step_result::incomplete;
                break;
            }
            if (s.why == fault::none) {
                if (oend - o < 4) {
                    result = step_result::full;
                    break;
                }
                put_be32(o, s.cp);
                p += s.len;
                continue;
            }
            replacement r = illegal_policy(flags_);
            // p stays on the first byte of the bad sequence, which is where describe_illegal
            // expects to start.
            if (r == replacement::stop) {
                result = step_result::illegal;
                break;
            }
            // A dropped sequence needs no room, so it is consumed even when the output is full.
            if (static_cast<size_t>(oend - o) < replacement_size(r, s.len, 4)) {
                result = step_result::full;
                break;
            }
            write_replacement(r, "IL--", p, s.len, [&](unsigned char c) { put_be32(o, c); });
            if (losses) ++losses->illegal_handled;
            p += s.len;
        }
        // The caller's variables change here alone, whatever ended the loop. The counts must be
        // reduced before the pointers move, as they are worked out from the old pointers.
        in_left -= static_cast<size_t>(p - in);
        in = p;
        out_left -= static_cast<size_t>(o - out);
        out = o;
        return result;
    }
};

class utf8_encoder final : public stateless_step {
public:
    using stateless_step::stateless_step;

    std::string describe_illegal(const unsigned char *at, size_t left) const override {
        if (left < 4) return "incomplete UCS-4BE value";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%08X is not a UCS-4BE character", get_be32(at));
        return buf;
    }
    std::string name() const override { return "UCS-4BE -> UTF-8 (built in)"; }

protected:
    step_result run(const unsigned char *&in, size_t &in_left, unsigned char *&out, size_t &out_left,
                    loss_counts *losses) const override {
        const unsigned char *p = in;
        // Rounds down to whole values: of 10 bytes, 8 are converted and 2 are left for the check
        // after the loop.
        const unsigned char *end = in + (in_left & ~size_t{3});
        unsigned char *o = out;
        unsigned char *oend = out + out_left;
        step_result result = step_result::done;
        while (p < end) {
            const uint32_t v = get_be32(p);
            const size_t room = static_cast<size_t>(oend - o);
            if (v < 0x80) {
                if (room < 1) {
                    result = step_result::full;
                    break;
                }
                *o++ = static_cast<unsigned char>(v);
                p += 4;
                continue;
            }
            // The modules' reading of UCS-4BE: a mark is dropped anywhere, and
            // these are not characters at all.
            if (v == 0xFEFF) {
                // Consumed with no output and no loss count, so a dropped mark does not make the
                // conversion count as lossy.
                p += 4;
                continue;
            }
            // What remains above MAX_UNICODE, up to 0x7FFFFFFF, is legal but has no UTF-8 form. In
            // hex, 0x00110000 becomes NI--00NI--11NI--00NI--00, the 24 bytes that replacement_size
            // reserves.
            const bool illegal = v > 0x7FFFFFFF || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF;
            if (illegal || v > MAX_UNICODE) {
                replacement r = illegal ? illegal_policy(flags_) : non_identical_policy(flags_);
                if (r == replacement::stop) {
                    result = step_result::illegal;
                    break;
                }
                if (room < replacement_size(r, 4, 1)) {
                    result = step_result::full;
                    break;
                }
                write_replacement(r, illegal ? "IL--" : "NI--", p, 4, [&](unsigned char c) { *o++ = c; });
                if (losses) {
                    if (illegal)
                        ++losses->illegal_handled;
                    else
                        ++losses->non_identical;
                }
                p += 4;
                continue;
            }
            const size_t n = v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
            if (room < n) {
                result = step_result::full;
                break;
            }
            if (n == 2) {
                o[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
                o[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            } else if (n == 3) {
                // 0x20AC gives E2 from its top four bits, 82 from the middle six and AC from the
                // low six. The lead byte needs no mask because the range of v bounds the shifted
                // value.
                o[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
                o[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
                o[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            } else {
                o[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
                o[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
                o[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
                o[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
            }
            o += n;
            p += 4;
        }
        // Leftover bytes matter only once all whole values are done; a full or illegal result
        // comes first. They stay in in_left for the caller.
        if (result == step_result::done && p == end && (in_left & 3) != 0) result = step_result::incomplete;
        in_left -= static_cast<size_t>(p - in);
        in = p;
        out_left -= static_cast<size_t>(o - out);
        out = o;
        return result;
    }
};

}  // namespace

std::unique_ptr<step> make_utf8_decoder(uint32_t flags) { return std::make_unique<utf8_decoder>(flags); }
std::unique_ptr<step> make_utf8_encoder(uint32_t flags) { return std::make_unique<utf8_encoder>(flags); }

}  // namespace icvhost
