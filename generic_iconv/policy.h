// The engine's one set of policies, written once and called by every pair
// loop: what becomes of illegal input, of a character the target lacks (with
// transliteration), hex strings both ways, held characters and the flush.
// They reach the codecs through the state's descriptors.
#ifndef ICVHZ_POLICY_H
#define ICVHZ_POLICY_H

#include <cstddef>
#include <cstdint>

#include "icvhz/iconv_module.h"

namespace icv {

constexpr size_t INC_LIST_MAX = 128;
constexpr size_t UCS4_BUF_MAX = 8;
constexpr size_t FAILED = static_cast<size_t>(-1);

// The target incs one input character turns into.
struct inc_list {
    uint32_t v[INC_LIST_MAX];
    size_t n;  // values, not bytes
};

struct in_cursor {
    const unsigned char *p;
    size_t left;
};

struct out_cursor {
    unsigned char *p;
    size_t left;
};

// Writes a whole list or nothing; nothing past the cursor changes when it
// does not fit (the target's shift state is rolled back, _errno is E2BIG).
bool output_stage(generic_iconv_state *st, const inc_list &list, out_cursor &out);

// Returns false when no policy applies and the call must stop.
bool illegal_policy(generic_iconv_state *st, const unsigned char *in, size_t consumed, inc_list &list);

// The answers for a character the target lacks that need no more than the
// flags: the target's replacement when no bit asks for anything else,
// nothing when dropping comes first.  Fixed for a whole call.
struct quick_answer {
    enum kind_t { none, drop, replace } kind;
    uint32_t value;  // the target's replacement, its own inc
};

inline quick_answer quick_answer_of(const generic_iconv_state *st) {
    constexpr uint32_t OTHER = CB_NON_ID_REPLACE_HEX | CB_NON_ID_TRANSLITERATE | ICV_NON_ID_STOP;
    const uint32_t f = st->flags;
    if ((f & CB_NON_ID_DISCARD) && !((f & CB_NON_ID_TRANSLITERATE) && (f & ICV_NON_ID_TRANSLIT_FIRST)))
        return {quick_answer::drop, 0};
    if ((f & (CB_NON_ID_DISCARD | OTHER)) == 0 && st->to_enc->non_id_chars_len == sizeof(uint32_t))
        return {quick_answer::replace, st->to_enc->non_id_chars[0]};
    return {quick_answer::none, 0};
}

// The quick answer as a list; false when the full policy must decide.
inline bool quick_non_identical(const quick_answer &q, inc_list &list) {
    if (q.kind == quick_answer::none) return false;
    list.n = q.kind == quick_answer::replace ? 1 : 0;
    list.v[0] = q.value;
    return true;
}

// The transliterations of recent characters, kept for one conversion call:
// text that needs them repeats its characters, and the library's answer
// depends on the character alone.  Filled on first use.
struct translit_memo {
    // Text in a script the target lacks uses a few thousand characters.
    static constexpr size_t SLOT_BITS = 9;
    static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;
    static constexpr size_t VALUES = 4;  // longer answers are not kept
    struct slot {
        uint32_t ucs4;  // 0: empty (NUL is never transliterated)
        uint8_t n;
        bool answered;
        uint32_t v[VALUES];
    };
    bool ready = false;
    slot slots[SLOTS];
    slot &at(uint32_t ucs4) { return slots[(ucs4 * 0x9E3779B1u) >> (32 - SLOT_BITS)]; }
    // The answer kept for a character, or null.
    const slot *answer(uint32_t ucs4) {
        if (!ready) return nullptr;
        const slot &s = at(ucs4);
        return s.ucs4 == ucs4 && s.answered ? &s : nullptr;
    }
};

// Whether a character the target lacks is transliterated before any other
// answer (the policies' order), so that a kept answer may be written at once.
inline bool translit_comes_first(const generic_iconv_state *st) {
    const uint32_t f = st->flags;
    if (!(f & CB_NON_ID_TRANSLITERATE) || st->translit_fn == nullptr) return false;
    return (f & ICV_NON_ID_TRANSLIT_FIRST) || !(f & (CB_NON_ID_DISCARD | CB_NON_ID_REPLACE_HEX));
}

// False when the character must stop the call (ICV_NON_ID_STOP).
bool non_identical_policy(generic_iconv_state *st, const uint32_t *ucs4, size_t ucs4_len,
                          const unsigned char *in, size_t consumed, inc_list &list, translit_memo &memo);

enum class restore_outcome { restored, held, incomplete, none, no_room, full };

// Looks for an "IL--xx" / "NI--xx" string at the current input position.
restore_outcome hex_restore(generic_iconv_state *st, in_cursor &in, out_cursor &out);

// Writes what restoration holds as text; false when it does not fit.
bool write_held(generic_iconv_state *st, out_cursor &out);

// A call without input: a flush with an output buffer, else a reset.
size_t reset(generic_iconv_state *st, char **outbuf, size_t *outbytesleft);

}  // namespace icv

#endif
