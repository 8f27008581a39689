// The HZ-GB2312 descriptor from the codec class, and the codec's state as a
// small word for a host that keeps it in a word of its own.

#include "HZ-GB2312.h"

#include "codec_descriptor.h"
#include "hzgb2312_state.h"

namespace {
using hz_udata = codec_udata<hz_codec>;
static_assert(sizeof(hz_udata) <= HZGB2312_UDATA_ROOM);

// The reader's word keeps the layout earlier releases stored: the parse
// position twice (0 or 2) and the mode bit.
constexpr uint32_t READER_IN_RUN = 2u | 2u << 2 | 1u << 4;
}  // namespace

extern "C" const enc_desc hzgb2312_desc = descriptor_of<hz_codec>();

uint32_t hzgb2312_reader_word(const void *udata) {
    return static_cast<const hz_udata *>(udata)->live.reading == hz::mode::gb2312 ? READER_IN_RUN : 0u;
}

void hzgb2312_set_reader_word(void *udata, uint32_t word) {
    hz_udata *u = static_cast<hz_udata *>(udata);
    u->live.reading = (word & 3u) == 2u ? hz::mode::gb2312 : hz::mode::ascii;
    hz_codec::copy(u->saved, u->live);
}

uint32_t hzgb2312_writer_word(const void *udata) {
    return static_cast<const hz_udata *>(udata)->live.writing == hz::mode::gb2312 ? 1u : 0u;
}

void hzgb2312_set_writer_word(void *udata, uint32_t word) {
    hz_udata *u = static_cast<hz_udata *>(udata);
    u->live.writing = (word & 1u) ? hz::mode::gb2312 : hz::mode::ascii;
    hz_codec::copy(u->saved, u->live);
}
