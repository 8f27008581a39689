/*
 * icvhz: the contract between the conversion engine and a transliteration
 * library.  The library exports
 *
 *   int transliterate(uint32_t *out, size_t *out_len,
 *                     const uint32_t *in, size_t in_len);
 *
 * "in" holds in_len bytes of UCS-4 values (host byte order).  On success the
 * library writes at most ICV_TRANSLIT_MAX_VALUES values to "out", stores
 * their byte length (a multiple of 4, possibly 0) in *out_len and returns
 * nonzero; it returns 0 when it has no transliteration.  The engine treats a
 * reported length beyond the maximum, or not a multiple of 4, as no
 * transliteration.
 */
#ifndef ICVHZ_TRANSLIT_H
#define ICVHZ_TRANSLIT_H

#include <stddef.h>
#include <stdint.h>

#define ICV_TRANSLIT_MAX_VALUES 16
#define ICV_TRANSLIT_SYMBOL "transliterate"

#endif
