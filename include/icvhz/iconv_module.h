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

/* Request codes of _icv_iconvctl. */
#define REQ_GET_FLAGS     1
#define REQ_GET_DISCARD   2
#define REQ_GET_TRANSLIT  3
#define REQ_SET_FLAGS     4
#define REQ_SET_DISCARD   5
#define REQ_SET_TRANSLIT  6
#define REQ_GET_TRIVIAL   7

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
 */
typedef struct enc_desc {
    const uint32_t *non_id_chars;
    size_t non_id_chars_len;
    const uint32_t *non_id_prefix;
    size_t non_id_prefix_len;
    const uint32_t *illegal_prefix;
    size_t illegal_prefix_len;
    int (*hex_to_int)(uint32_t value);
    int (*init_udata)(void **udata);
    void (*save_udata)(void *udata);
    void (*restore_udata)(void *udata);
    int (*read_char)(generic_iconv_state *st, const unsigned char *inbuf,
                     size_t inbytesleft, uint32_t *inc);
    int (*read_wchar)(generic_iconv_state *st, const unsigned char *inbuf,
                      size_t inbytesleft, uint32_t *inc);
    int (*output_char)(generic_iconv_state *st, uint32_t inc,
                       unsigned char *outbuf, size_t outbytesleft);
    int (*output_wchar)(generic_iconv_state *st, uint32_t inc,
                        unsigned char *outbuf, size_t outbytesleft);
    int (*reset_shift_state)(generic_iconv_state *st, unsigned char *outbuf,
                             size_t outbytesleft);
    int (*inc_to_ucs4)(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
    int (*ucs4_to_inc)(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
} enc_desc;

/*
 * A codec pair's fast run: converts, from the front of the span, only
 * characters that need no policy, and stops in front of anything else (a
 * shift sequence it does not take, an illegal, unmappable or NUL character,
 * too little room), which the descriptor loop then handles.  It advances
 * the span over what it converted and leaves the codecs' states, the
 * snapshots and `saved_len` exactly as the loop would have left them after
 * the same characters.  The engine calls it only while no hex restoration
 * bit is set.
 */
typedef struct icv_span {
    const unsigned char *in;
    size_t in_left;
    unsigned char *out;
    size_t out_left;
} icv_span;
typedef void (*icv_run_fn)(generic_iconv_state *st, icv_span *span);

/* One conversion state per handle. */
struct generic_iconv_state {
    int _errno;
    uint32_t flags;
    size_t num_nonidentical;
    const enc_desc *from_enc;
    const enc_desc *to_enc;
    icv_translit_fn translit_fn;
    void *from_enc_udata;
    void *to_enc_udata;
    void *translit_lib;
    int via_iconvstr;
    uint32_t restore_buf[ICV_RESTORE_BUF_MAX];
    size_t restore_len;
    unsigned char saved_bytes[ICV_SAVED_BYTES_MAX];
    size_t saved_len;
    /* Wide-character modes: no module of this system enables them. */
    int from_wchar;
    int to_wchar;
    /* The pair's fast run, set by the module's binding; NULL for none. */
    icv_run_fn run;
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

#ifdef __cplusplus
}
#endif

#endif
