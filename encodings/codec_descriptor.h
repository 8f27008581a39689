// The one adapter from a codec class to the exported descriptor: each slot
// is the class's own function over the user data of its side.
#ifndef ICVHZ_CODEC_DESCRIPTOR_H
#define ICVHZ_CODEC_DESCRIPTOR_H

#include <errno.h>
#include <stdlib.h>

#include <type_traits>

#include "encoding_common.h"
#include "icvhz/iconv_module.h"
#include "ucs_common.h"

// Turns a codec class into the function pointers of an enc_desc. descriptor_of picks the slots at
// compile time and leaves null those for set-up, snapshot and reset that the codec does not need.
// Reading works on from_enc_udata, writing and reset on to_enc_udata, and with_live takes the live
// state out of either. For a codec with state, init_udata has to run before any slot that touches
// its user data.
template <class C>
struct codec_slots {
    using udata = codec_udata<C>;
    static constexpr bool HAS_UDATA = !std::is_empty_v<typename C::state>;

    // A stateless codec has no user data; its functions get an empty state.
    template <class F>
    static int with_live(void *u, F f) {
        // A stateless codec never looks at u, so it may be null there.
        if constexpr (HAS_UDATA) {
            return f(static_cast<udata *>(u)->live);
        } else {
            typename C::state none{};
            return f(none);
        }
    }

    static int init_udata(void **u) {
        // A block the caller hands in is kept and only re-initialised. When malloc fails, *u stays
        // null.
        if (*u == nullptr) {
            void *p = malloc(sizeof(udata));
            if (p == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            *u = p;
        }
        // A flush may restore the snapshot before any save took one.
        udata *d = static_cast<udata *>(*u);
        C::init(d->live);
        C::init(d->saved);
        return 1;
    }
    static void save_udata(void *u) {
        udata *d = static_cast<udata *>(u);
        // descriptor_of names this function even where it stores null, so the body must compile
        // for such codecs too; if constexpr lets one that is not STATEFUL go without copy.
        if constexpr (C::STATEFUL) C::copy(d->saved, d->live);
    }
    static void restore_udata(void *u) {
        udata *d = static_cast<udata *>(u);
        if constexpr (C::STATEFUL) C::copy(d->live, d->saved);
    }
    static int read_char(generic_iconv_state *st, const unsigned char *in, size_t n, uint32_t *inc) {
        ICV_ASSERT(st != nullptr && in != nullptr && n != 0 && st->_errno == 0);
        return with_live(st->from_enc_udata, [&](typename C::state &s) { return C::read(st, s, in, n, *inc); });
    }
    static int output_char(generic_iconv_state *st, uint32_t inc, unsigned char *out, size_t room) {
        return with_live(st->to_enc_udata, [&](typename C::state &s) { return C::write(st, s, inc, out, room); });
    }
    static int reset_shift_state(generic_iconv_state *st, unsigned char *out, size_t room) {
        if (st->_errno != 0) return 0;
        return with_live(st->to_enc_udata, [&](typename C::state &s) { return C::reset(st, s, out, room); });
    }
    static int inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc) {
        // Without a UCS-4 form, *ucs4_len is left as it was.
        if (!C::to_ucs4(inc, *ucs4)) return C::NO_FORM_RESULT;
        *ucs4_len = 4;
        return 4;
    }
    static int ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len) {
        ICV_ASSERT(ucs4_len >= sizeof(uint32_t));
        // Only the first value is looked at, however long the input; 4 is the bytes it took.
        return C::from_ucs4(ucs4[0], *inc) ? 4 : 0;
    }
};

template <class C>
constexpr enc_desc descriptor_of() {
    using s = codec_slots<C>;
    return enc_desc{
        GENERIC_UCS4_NON_ID_CHARS,
        sizeof GENERIC_UCS4_NON_ID_CHARS,
        GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        ascii_hex_to_int,
        s::HAS_UDATA ? s::init_udata : nullptr,
        C::STATEFUL ? s::save_udata : nullptr,
        C::STATEFUL ? s::restore_udata : nullptr,
        s::read_char,
        nullptr,  // read_wchar: no module selects it
        s::output_char,
        nullptr,  // output_wchar
        C::NEEDS_RESET ? s::reset_shift_state : nullptr,
        s::inc_to_ucs4,
        s::ucs4_to_inc,
    };
}

#endif
