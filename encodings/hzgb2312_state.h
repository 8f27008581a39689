// The HZ-GB2312 codec's state between characters as a small word, for a host
// that keeps a conversion's state in a word of its own and sets up the
// codec's user data afresh for every call (the C library bridge).  All zero
// is the initial state.
#ifndef ICVHZ_HZGB2312_STATE_H
#define ICVHZ_HZGB2312_STATE_H

#include <cstddef>
#include <cstdint>

// Room that the codec's user data needs; init_udata re-initialises a block
// of this size that a host hands it.
constexpr size_t HZGB2312_UDATA_ROOM = 64;

constexpr unsigned HZGB2312_READER_WORD_BITS = 5;
constexpr unsigned HZGB2312_WRITER_WORD_BITS = 1;

// The reader's parse position and mode; setting it sets the snapshot too.
uint32_t hzgb2312_reader_word(const void *udata);
void hzgb2312_set_reader_word(void *udata, uint32_t word);

// The writer's mode; setting it sets the snapshot too.
uint32_t hzgb2312_writer_word(const void *udata);
void hzgb2312_set_writer_word(void *udata, uint32_t word);

#endif
