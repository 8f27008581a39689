/*
 * icvhz: the C interface of a loadable conversion module and of its engine.
 *
 * A host loads a module (for example "UCS-4BE%HZ-GB2312.so"), resolves the
 * _icv_* entry points by name and drives conversions through an opaque
 * handle.  Another module can reuse the engine and the exported codec
 * descriptors by pairing two descriptors in its own _icv_open.
 *
 * Usable from C and C++.
 */
#ifndef ICVHZ_ICONV_MODULE_H
#define ICVHZ_ICONV_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ICV_EXPORT __attribute__((visibility("default")))
#else
#define ICV_EXPORT
#endif

/* Behaviour flag bits; the values are part of the interface with the host. */
#define CB_IGNORE_NUL            0x0001u
#define CB_ILLEGAL_REPLACE_CHAR  0x0002u
#define CB_ILLEGAL_DISCARD       0x0100u
#define CB_ILLEGAL_REPLACE_HEX   0x0200u
#define CB_ILLEGAL_RESTORE_HEX   0x0400u
#define CB_NON_ID_DISCARD        0x0800u
#define CB_NON_ID_REPLACE_HEX    0x1000u
#define CB_NON_ID_RESTORE_HEX    0x2000u
#define CB_NON_ID_TRANSLITERATE  0x4000u

/* Bits of this system's own, beyond the host's values above.
 *   ICV_NON_ID_STOP: a character the target lacks that no other bit answers
 *     (no drop, no hex string, no transliteration) ends the call with EILSEQ
 *     and the input left at it, instead of becoming the target's "?".
 *   ICV_NON_ID_TRANSLIT_FIRST: with CB_NON_ID_TRANSLITERATE, transliterate
 *     before CB_NON_ID_DISCARD or CB_NON_ID_REPLACE_HEX apply, so that those
 *     take only what has no answer.  Without it the order is drop, hex
 *     string, transliteration, "?".
 * _icv_iconvstr keeps only CB_IGNORE_NUL and CB_ILLEGAL_REPLACE_CHAR of its
 * flags and drops every other bit. */
#define ICV_NON_ID_STOP            0x00010000u
#define ICV_NON_ID_TRANSLIT_FIRST  0x00020000u

/* Request codes of _icv_iconvctl. */
#define REQ_GET_FLAGS     1
#define REQ_GET_DISCARD   2
#define REQ_GET_TRANSLIT  3
#define REQ_SET_FLAGS     4
#define REQ_SET_DISCARD   5
#define REQ_SET_TRANSLIT  6
#define REQ_GET_TRIVIAL   7
/* Requests of this system's own.  arg points to a size_t for the first, to
 * an int for the second.
 *   REQ_ICV_GET_NONIDENTICAL_CHARS: the characters the last conversion call
 *     wrote non-identically (also when it failed: those before the failure),
 *     for a host that counts characters of a variable-width source.
 *   REQ_ICV_GET_TRANSLIT_LOADED: 1 when the handle loaded the
 *     transliteration library, else 0. */
#define REQ_ICV_GET_NONIDENTICAL_CHARS  0x100
#define REQ_ICV_GET_TRANSLIT_LOADED     0x101

/* Largest number of bytes a hex replacement or a recorded character may hold. */
#define ICV_SAVED_BYTES_MAX  24
#define ICV_RESTORE_BUF_MAX  6

typedef struct generic_iconv_state generic_iconv_state;

/* The transliteration library's entry "transliterate". */
typedef int (*icv_translit_fn)(uint32_t *out, size_t *out_len,
                               const uint32_t *in, size_t in_len);

/*
 * Encoding descriptor: the whole interface between the engine and one codec.
 * Seventeen pointer-sized slots; the order is part of the exported ABI.
 *
 * A codec is a set of functions and one constant descriptor naming them.
 * The engine reads the source through the source descriptor, writes the
 * target through the target descriptor and passes every character through
 * UCS-4 in between:
 *
 *   read_char -> inc -> inc_to_ucs4 -> UCS-4 -> ucs4_to_inc -> incs
 *     -> output_char, once per inc
 *
 * An "inc" is one character as a 32-bit value in the codec's own code space
 * (the code point itself for a Unicode codec).  Two values are reserved:
 *   0           the NUL character, in every codec.  The engine hands it to
 *               the target's output_char as inc 0 without converting it.
 *   0xFFFFFFFF  "no character": the bytes just read give nothing to write (a
 *               byte-order mark, a shift sequence).  The engine consumes them
 *               and writes nothing.  No real character may have this inc.
 * UCS-4 values are 32-bit code points in host byte order.
 *
 * Which udata a function gets: read_char uses st->from_enc_udata (a reader
 * always serves the source), output_char and reset_shift_state use
 * st->to_enc_udata.  The same descriptor may serve either side, so a codec
 * never assumes which side it is on except through these fields.
 *
 * Errors: a function that receives the state reports a conversion failure
 * only by storing EILSEQ, EINVAL or E2BIG into st->_errno, as each slot says
 * below; it never writes errno.  Only init_udata writes errno (ENOMEM).  A
 * writer may be called while _errno still holds a reader's error, so
 * output_char does not read it.
 *
 * Nothing is written in part: a writer builds a character's bytes aside,
 * checks the room, copies them and only then changes its shift state.
 *
 * Roll-back.  The engine keeps each codec's shift state consistent with the
 * bytes it has moved through two slots, save_udata and restore_udata:
 *   - source: save before each input character; restore when the call ends
 *     with an error (the input is left at that character), when a look-ahead
 *     for a hex string finds none (the character is then read again from
 *     the same place), and at the start of a flush;
 *   - target: save before each character's output (even when it writes
 *     nothing); restore when that output does not fit.
 * So every change a read or a write makes must be undone by restore_udata
 * back to the last save, and a read repeated from a restored state must
 * give the same result.  A codec whose reading and writing depend on no
 * state leaves both slots empty.
 *
 * Raw bytes for hex replacement.  A hex replacement string spells the
 * bytes of one input character, six target characters per byte ("IL--" or
 * "NI--" and two hex digits).  They are st->saved_bytes[0..saved_len) when
 * the reader recorded any (saved_len != 0), else the input bytes read_char
 * reported consumed.  A reader whose consumed bytes are already the right
 * spelling records nothing.  The engine clears saved_len after each
 * character whose output is complete.
 *
 * Length of one character.  The engine's list of target characters for one
 * input character holds 128 values, so a hex string spells at most
 * 128 / 6 = 21 bytes; a read reports (and records) no more for one
 * character, shift sequences before it included.
 */
typedef struct enc_desc {
    /* The replacement written for a character that cannot be converted:
     * UCS-4 values, byte length a multiple of 4, at most 128 values.  Only
     * the target's is used, both as UCS-4 values (each converted with the
     * target's ucs4_to_inc, which must give exactly one inc: illegal input
     * replaced by a character) and as the target's incs unconverted
     * (non-identical replacement).  So each value must be its own inc, as
     * "?" (0x3F) is in every codec of this system. */
    const uint32_t *non_id_chars;
    size_t non_id_chars_len;
    /* "NI--" and "IL--" as four source incs each.  Only the source's are
     * used, to recognise hex strings in the input (hex restoration); they
     * are compared with the incs read_char gives.  The engine writes hex
     * strings with its own copies, and takes a prefix as four values: the
     * two length slots (16) are not read. */
    const uint32_t *non_id_prefix;
    size_t non_id_prefix_len;
    const uint32_t *illegal_prefix;
    size_t illegal_prefix_len;
    /* Source inc of a hex digit to its value: "0"-"9", "A"-"F", "a"-"f" to
     * 0..15, anything else -1.  Required in a source when a restoration
     * flag may be set.  No state, no errors. */
    int (*hex_to_int)(uint32_t value);
    /* Optional.  Argument: the state's udata field of this side.  When the
     * field is null, allocate the codec's user data as one malloc block and
     * store it there (the engine releases it with free); on allocation
     * failure set errno to ENOMEM and return -1.  In every case put the
     * user data into the initial state, snapshot included (the engine may
     * call restore_udata before any save), and return a value > 0.  Called
     * at open, where the result decides success, and at the end of every
     * flush or reset, where it is ignored. */
    int (*init_udata)(void **udata);
    /* Optional, both or neither.  Argument: the user data itself.  save
     * copies the current shift state into a snapshot inside the user data;
     * restore copies the snapshot back.  No result, no errors; see
     * "Roll-back" above for when the engine calls them. */
    void (*save_udata)(void *udata);
    void (*restore_udata)(void *udata);
    /* Required in a source.  Decodes one character from inbuf[0..
     * inbytesleft); inbytesleft >= 1; *inc holds 0xFFFFFFFF on entry;
     * st->_errno is 0 on entry.  Result: the input bytes consumed, shift
     * sequences before the character included, 0 <= result <= inbytesleft.
     *   - A character: store its inc, return its length (>= 1).
     *   - Bytes that give no character: leave or store 0xFFFFFFFF and
     *     return their count (>= 1).
     *   - An invalid sequence: set st->_errno to EILSEQ and return its
     *     length (>= 1); *inc is not read.  A policy that drops or replaces
     *     it skips exactly that many bytes and reads on from the state the
     *     reader left, so that state must be the one for the next byte.
     *   - The input ends inside a character: set st->_errno to EINVAL and
     *     return 0.  The caller presents those bytes again with more input,
     *     so the result for a complete character must not depend on how the
     *     input was split.  (A whole-buffer conversion consumes the rest.)
     * It either consumes at least one byte or sets _errno.  It may read
     * st->flags, changes only its own udata, st->_errno and the raw-byte
     * record (st->saved_bytes, st->saved_len), and writes no output. */
    int (*read_char)(generic_iconv_state *st, const unsigned char *inbuf,
                     size_t inbytesleft, uint32_t *inc);
    /* Wide-character reader: no module of this system selects it; empty. */
    int (*read_wchar)(generic_iconv_state *st, const unsigned char *inbuf,
                      size_t inbytesleft, uint32_t *inc);
    /* Required in a target.  Encodes one inc at outbuf, outbytesleft bytes
     * of room (possibly 0).  It may write shift sequences ahead of the
     * character and then updates its shift state in st->to_enc_udata.
     * Result: the bytes written, 1 <= result <= outbytesleft.  When they do
     * not fit: write nothing, change no state, set st->_errno to E2BIG and
     * return 0; lack of room is its only failure.  The incs it receives are
     * those its own ucs4_to_inc produced, 0, its non_id_chars, and, when
     * source and target are one descriptor, that codec's read_char incs. */
    int (*output_char)(generic_iconv_state *st, uint32_t inc,
                       unsigned char *outbuf, size_t outbytesleft);
    /* Wide-character writer: no module of this system selects it; empty. */
    int (*output_wchar)(generic_iconv_state *st, uint32_t inc,
                        unsigned char *outbuf, size_t outbytesleft);
    /* Optional, target only.  Called by a flush with an output buffer:
     * write what returns the output to the initial shift state and return
     * the bytes written (0 when already there).  When they do not fit: write
     * nothing, set st->_errno to E2BIG and return 0.  init_udata follows a
     * successful flush. */
    int (*reset_shift_state)(generic_iconv_state *st, unsigned char *outbuf,
                             size_t outbytesleft);
    /* Source inc to UCS-4.  Room for at least four values at ucs4.  Store
     * one value and set *ucs4_len to its byte length, 4: the engine accepts
     * up to 16 bytes, but the target converts only the first value.
     * Result > 0 when the inc has a UCS-4 form; 0 or less when it has none,
     * and the engine then treats the character as illegal input.  Never
     * given 0 or 0xFFFFFFFF by the conversion loop.  No state, no errors. */
    int (*inc_to_ucs4)(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
    /* UCS-4 to target incs.  Converts the first of the ucs4_len / 4 values
     * (ucs4_len >= 4; more may follow and are left alone) into one inc at
     * *inc and returns 4, which the engine reads both as the byte length of
     * the incs written and as the UCS-4 bytes consumed.  0 or less when the
     * target has no identical code for the value: the character is then
     * non-identical, counted and replaced, never an error by itself.  Must
     * return exactly 4 for the letters I, L, N, "-" and the hex digits
     * 0-9, A-F, which the engine writes in hex strings.  No state, no
     * errors. */
    int (*ucs4_to_inc)(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
} enc_desc;

/* A module's own loop over its pair of codecs, which _generic_iconv calls
 * in place of the descriptor loop; same arguments and results. */
typedef size_t (*icv_loop_fn)(generic_iconv_state *st, char **inbuf, size_t *inbytesleft,
                              char **outbuf, size_t *outbytesleft);

/* One conversion state per handle.  A codec touches only the fields named
 * in the slot comments above: _errno, flags (read only), its own udata
 * field, and, as a reader, saved_bytes and saved_len. */
struct generic_iconv_state {
    int _errno;                   /* 0, or EILSEQ, EINVAL, E2BIG */
    uint32_t flags;               /* behaviour flag word; codecs may read it */
    size_t num_nonidentical;
    const enc_desc *from_enc;
    const enc_desc *to_enc;
    icv_translit_fn translit_fn;
    void *from_enc_udata;         /* the source codec's user data */
    void *to_enc_udata;           /* the target codec's user data */
    void *translit_lib;
    int via_iconvstr;
    uint32_t restore_buf[ICV_RESTORE_BUF_MAX];
    size_t restore_len;
    /* Raw bytes of the current character for a hex string; a reader fills
     * them only when the consumed bytes are not the right spelling. */
    unsigned char saved_bytes[ICV_SAVED_BYTES_MAX];
    size_t saved_len;
    /* Wide-character modes: no module of this system enables them. */
    int from_wchar;
    int to_wchar;
    /* Set by a module's binding: its own loop over its pair and the
     * kernels of the processor's tier it chose at open; both NULL in a
     * state that pairs descriptors otherwise. */
    icv_loop_fn loop;
    const void *kernels;
    /* The characters the last conversion call wrote non-identically (also
     * when it failed: those before the failure), for a host that counts
     * characters of a variable-width source. */
    size_t nonidentical_chars;
};

/* The failure value of the entry points that create a handle. */
#define ICV_INVALID_HANDLE ((generic_iconv_state *)(~(uintptr_t)0))

/* Module entry points. */
ICV_EXPORT generic_iconv_state *_icv_open(void);
ICV_EXPORT generic_iconv_state *_icv_open_attr(int flags, void *reserved);
ICV_EXPORT void _icv_close(generic_iconv_state *cd);
ICV_EXPORT size_t _icv_iconv(generic_iconv_state *cd, char **inbuf,
                             size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft);
ICV_EXPORT size_t _icv_iconvstr(char *inarray, size_t *inlen, char *outarray,
                                size_t *outlen, int flags);
ICV_EXPORT int _icv_iconvctl(generic_iconv_state *cd, int request, void *arg);

/* Engine entry points. */
ICV_EXPORT int _generic_iconv_open(generic_iconv_state *st);
ICV_EXPORT void _generic_iconv_close(generic_iconv_state *st);
ICV_EXPORT size_t _generic_iconv(generic_iconv_state *st, char **inbuf,
                                 size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft);

/* Codec descriptors. */
ICV_EXPORT extern const enc_desc ucs4be_desc;
ICV_EXPORT extern const enc_desc hzgb2312_desc;
ICV_EXPORT extern const enc_desc utf8_desc;

#ifdef __cplusplus
}
#endif

#endif
