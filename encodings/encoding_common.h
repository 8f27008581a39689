// What every codec class is to the conversion loop and to the descriptor
// adapter.  A codec class C states one format:
//
//   C::state                 its whole state between characters, a value;
//                            both halves (reader and writer), since one
//                            descriptor may serve either side
//   C::STATEFUL              whether a roll-back must copy the state
//   C::init(state&)          the initial state
//   C::read(st, state&, in, n, inc)
//                            one character: returns the bytes consumed and
//                            stores its inc; ICV_NO_CHAR for bytes that give
//                            none; EILSEQ in st->_errno with the length of
//                            an offence; EINVAL and 0 when the input ends
//                            inside a character.  Records raw bytes for a
//                            hex string in st->saved_bytes when the bytes
//                            consumed are not the right spelling.
//   C::to_ucs4(inc, ucs4)    false when the inc has no UCS-4 form
//   C::from_ucs4(ucs4, inc)  false when the format lacks the value
//   C::write(st, state&, inc, out, room)
//                            the bytes of one inc, or 0 (E2BIG) when they do
//                            not fit, in which case nothing changes
//   C::reset(st, state&, out, room)
//                            what returns the output to the initial state
//   C::NEEDS_RESET           whether reset can write anything
//
// The codec's user data in a conversion state is a codec_udata<C>: the
// live state and the snapshot the engine rolls back to.
#ifndef ICVHZ_ENCODING_COMMON_H
#define ICVHZ_ENCODING_COMMON_H

#include <cstddef>
#include <cstdint>

#include "icv_assert.h"

// The "no character" inc: bytes that were consumed but give nothing to write.
constexpr uint32_t ICV_NO_CHAR = 0xFFFFFFFFu;

template <class C>
struct codec_udata {
    typename C::state live;
    typename C::state saved;
};

#endif
