// Hex replacement in one direction, then hex restoration in the other, each
// conversion fed in pieces the plan chooses.
//
// Input: a control byte (bit 0: which direction goes first; bit 1: the
// first pass also replaces non-identical characters, 0x1200 rather than
// 0x0200; bit 2: the second pass also restores "NI--" strings, 0x2400 rather
// than 0x0400; bit 3: token payload), the plan's length (low 6 bits of one
// byte), the plan, the payload.
//
// UCS-4BE first: every illegal unit, and with 0x1200/0x2400 every unit
// GB2312 lacks, comes back as its exact four input bytes; a character GB2312
// has comes back as itself; what is neither becomes "?" or stays the
// "NI--" text.
//
// HZ first: the output is the writer's form of the decoded characters with,
// at the place of each illegal read, exactly the bytes it consumed without
// a character: the escapes read since the last character (the last 8,
// behind the shift sequence of the mode in front of them when more were
// read) and the offending bytes.  Input in the writer's own form comes
// back unchanged.
//
// Both: skipped when the text itself holds a string restoration would take,
// which no format can tell apart from a replacement.

#include <dlfcn.h>

#include "fuzz_model.h"
#include "fuzz_tokens.h"

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 12;

// A conversion in pieces of the plan's lengths with ample room, then a flush.
bytes convert_in_pieces(const enc_desc *from, const enc_desc *to, uint32_t flags, const bytes &in,
                        tape &plan, size_t per_byte) {
    generic_iconv_state *cd = open_pair_with_run(from, to);
    int arg = static_cast<int>(flags);
    FUZZ_CHECK(_icv_iconvctl(cd, REQ_SET_FLAGS, &arg) == 0, "REQ_SET_FLAGS");
    bytes out;
    size_t pos = 0, fed = 0;
    while (pos < in.size()) {
        const uint8_t b = plan.next();
        fed = b == 0 ? in.size() : std::min(in.size(), fed + b % 32 + 1);
        // A hex string spells up to 20 bytes, some read by earlier calls.
        call_result r = guarded_convert(cd, in.data() + pos, fed - pos, per_byte * (fed - pos) + 512);
        out.insert(out.end(), r.out.begin(), r.out.end());
        FUZZ_CHECK(r.ret != FAILED || (r.err == EINVAL && fed < in.size()),
                   "pass with flags %04x failed with errno %d at %zu", flags, r.err, pos + r.consumed);
        pos += r.consumed;
    }
    call_result f = guarded_flush(cd, 256, end_kind::flush, false);
    FUZZ_CHECK(f.ret == 0, "flush failed");
    out.insert(out.end(), f.out.begin(), f.out.end());
    _icv_close(cd);
    return out;
}

// A character of the text in the middle, and whether a replacement wrote it.
struct shown {
    uint32_t value;
    bool generated;
};

// Whether a string that restoration takes starts at a character of the text
// itself rather than of a replacement.
bool text_holds_a_string(const std::vector<shown> &s, uint32_t restore_flags) {
    for (size_t i = 0; i + 6 <= s.size(); ++i) {
        if (s[i].generated) continue;
        const char *prefix = nullptr;
        if ((restore_flags & CB_NON_ID_RESTORE_HEX) && s[i].value == 'N') prefix = "NI--";
        if ((restore_flags & CB_ILLEGAL_RESTORE_HEX) && s[i].value == 'I') prefix = "IL--";
        if (!prefix) continue;
        bool match = true;
        for (size_t k = 1; k < 6 && match; ++k)
            match = k < 4 ? s[i + k].value == static_cast<uint8_t>(prefix[k]) : is_hex_digit(s[i + k].value);
        if (match) return true;
    }
    return false;
}

void push_hex(std::vector<shown> &s, const char *prefix, const uint8_t *b, size_t n) {
    std::vector<uint32_t> v;
    hex_values(prefix, b, n, v);
    for (uint32_t x : v) s.push_back({x, true});
}

void ucs4_first(bytes in, uint32_t first, uint32_t second, tape &plan) {
    in.resize(in.size() & ~size_t{3});
    bytes expected;
    std::vector<shown> text;
    for (size_t i = 0; i < in.size(); i += 4) {
        const uint8_t *u = &in[i];
        const uint32_t v = get_be32(u);
        if (v == 0xFEFF) continue;
        if (!model_ucs4_legal(v)) {
            push_hex(text, "IL--", u, 4);
            expected.insert(expected.end(), u, u + 4);
        } else if (hz_encodable(v)) {
            text.push_back({v, false});
            put_be32(expected, hz_read_back(v));
        } else if (!(first & CB_NON_ID_REPLACE_HEX)) {
            text.push_back({'?', false});
            put_be32(expected, '?');
        } else if (second & CB_NON_ID_RESTORE_HEX) {
            push_hex(text, "NI--", u, 4);
            expected.insert(expected.end(), u, u + 4);
        } else {
            // Not restored: the "NI--" text is text like any other.
            const size_t from = text.size();
            push_hex(text, "NI--", u, 4);
            for (size_t k = from; k < text.size(); ++k) {
                text[k].generated = false;
                put_be32(expected, text[k].value);
            }
        }
    }
    if (text_holds_a_string(text, second)) return;
    const bytes hz = convert_in_pieces(&ucs4be_desc, &hzgb2312_desc, first, in, plan, 24);
    const bytes back = convert_in_pieces(&hzgb2312_desc, &ucs4be_desc, second, hz, plan, 4);
    FUZZ_CHECK(back == expected, "UCS-4BE round trip differs at byte %zu (%zu vs %zu bytes)",
               first_difference(back, expected), back.size(), expected.size());
}

void hz_first(bytes in, uint32_t first, uint32_t second, tape &plan) {
    hz_to_ucs4 d;  // its memory of escapes spells the illegal reads
    d.tz.p = in.data();
    d.tz.n = in.size();
    hz_writer w;
    bytes expected;
    std::vector<shown> text;
    for (size_t pos = 0; pos < in.size();) {
        const token t = d.tz.next(pos);
        if (t.kind == tok::incomplete) {
            in.resize(pos);  // an unfinished end is not converted
            break;
        }
        if (t.kind == tok::esc) {
            d.remember(t);
        } else if (t.kind == tok::chr) {
            text.push_back({t.value, false});
            w.put(t.value, expected);
            d.forget();
        } else {
            const bytes sp = d.spelling(t);
            push_hex(text, "IL--", sp.data(), sp.size());
            expected.insert(expected.end(), sp.begin(), sp.end());
            d.forget();
        }
        pos = t.end;
    }
    w.flush(expected);
    if (text_holds_a_string(text, second)) return;
    const bytes ucs4 = convert_in_pieces(&hzgb2312_desc, &ucs4be_desc, first, in, plan, 80);
    const bytes back = convert_in_pieces(&ucs4be_desc, &hzgb2312_desc, second, ucs4, plan, 24);
    FUZZ_CHECK(back == expected, "HZ round trip differs at byte %zu (%zu vs %zu bytes)",
               first_difference(back, expected), back.size(), expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dlopen(icv_translit_path, RTLD_NOW | RTLD_NODELETE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::choose_tier(data, size);
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const size_t plan_len = std::min<size_t>(data[1] & 63, size - 2);
    tape plan{data + 2, plan_len};
    const uint8_t *payload = data + 2 + plan_len;
    const size_t payload_len = std::min(size - 2 - plan_len, INPUT_LIMIT);
    const uint32_t first = control & 2 ? CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX
                                       : CB_ILLEGAL_REPLACE_HEX;
    const uint32_t second = control & 4 ? CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX
                                        : CB_ILLEGAL_RESTORE_HEX;
    const bool tokens = control & 8;
    if (control & 1) {
        hz_first(tokens ? hz_tokens(payload, payload_len, INPUT_LIMIT) : bytes(payload, payload + payload_len),
                 first, second, plan);
    } else {
        ucs4_first(tokens ? ucs4_tokens(payload, payload_len, INPUT_LIMIT)
                          : bytes(payload, payload + payload_len),
                   first, second, plan);
    }
    return 0;
}
