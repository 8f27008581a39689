// Entry points shared by every module; only _icv_open, in a module's binding
// file, names the pair of encodings.

#include <errno.h>
#include <stdlib.h>

#include "icv_binding.h"
#include "icvhz/iconv_module.h"

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
// Set and cleared as a pair by REQ_SET_DISCARD, while REQ_GET_DISCARD answers 1 when either bit is
// on.
constexpr uint32_t DISCARD_BITS = CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD;
constexpr uint32_t WHOLE_BUFFER_BITS = CB_IGNORE_NUL | CB_ILLEGAL_REPLACE_CHAR;

}  // namespace

generic_iconv_state *icv_open_pair(const enc_desc *from, const enc_desc *to, icv_loop_fn loop,
                                   const void *kernels) {
    // Zeroed memory matters: the engine asserts that both udata pointers start null, and the close
    // skips whatever is still null.
    generic_iconv_state *st =
        static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
    if (st == NULL) {
        errno = ENOMEM;
        return ICV_INVALID_HANDLE;
    }
    st->from_enc = from;
    st->to_enc = to;
    st->loop = loop;
    st->kernels = kernels;
    if (!_generic_iconv_open(st)) {
        // The close must not hide the initialiser's ENOMEM.
        const int err = errno;
        // Works on a half-opened state too, say when the source's udata exists but the target's
        // initialiser failed.
        _icv_close(st);
        errno = err;
        return ICV_INVALID_HANDLE;
    }
    return st;
}

extern "C" {

generic_iconv_state *_icv_open_attr(int flags, void * /*reserved*/) {
    generic_iconv_state *st = _icv_open();
    if (st != ICV_INVALID_HANDLE) st->flags = static_cast<uint32_t>(flags);
    return st;
}

void _icv_close(generic_iconv_state *cd) {
    if (cd == NULL) {
        errno = EBADF;
        return;
    }
    // Must come before the free, as it reads the udata and library pointers out of the state.
    _generic_iconv_close(cd);
    free(cd);
}

size_t _icv_iconv(generic_iconv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft) {
    return _generic_iconv(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t _icv_iconvstr(char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags) {
    // Other flag bits from the caller are dropped here; REQ_SET_FLAGS, by contrast, stores
    // whatever it is given.
    generic_iconv_state *st =
        _icv_open_attr(static_cast<int>(static_cast<uint32_t>(flags) & WHOLE_BUFFER_BITS), NULL);
    if (st == ICV_INVALID_HANDLE) return FAILED;
    // Makes the loop stop at a NUL unless CB_IGNORE_NUL is set, and sends an incomplete tail to
    // the illegal-character policy.
    st->via_iconvstr = 1;

    // The cursors are local, so the caller learns the progress only through *inlen and *outlen.
    char *in = inarray;
    char *out = outarray;
    size_t result = _icv_iconv(st, &in, inlen, &out, outlen);
    switch (st->_errno) {
    case 0:
        // A null input selects the engine's reset, which finishes the output; if that fails, the
        // whole call fails although every character was converted.
        if (_icv_iconv(st, NULL, inlen, &out, outlen) == FAILED) result = FAILED;
        break;
    case EILSEQ:
    case EINVAL: {
        // Close what was converted if there is room; the input error stands.
        const int err = st->_errno;
        _icv_iconv(st, NULL, inlen, &out, outlen);
        errno = err;
        break;
    }
    // E2BIG ends here with result already FAILED; no closing is tried without room.
    default:
        break;
    }
    // Closing calls free and dlclose, which may overwrite errno.
    const int saved_errno = errno;
    _icv_close(st);
    errno = saved_errno;
    return result;
}

int _icv_iconvctl(generic_iconv_state *cd, int request, void *arg) {
    if (cd == NULL) {
        errno = EBADF;
        return -1;
    }
    if (arg == NULL) {
        errno = EINVAL;
        return -1;
    }
    // Answered before the cast below because arg points to a size_t here, not an int.
    if (request == REQ_ICV_GET_NONIDENTICAL_CHARS) {
        *static_cast<size_t *>(arg) = cd->nonidentical_chars;
        return 0;
    }
    int *value = static_cast<int *>(arg);
    switch (static_cast<unsigned>(request)) {
    case REQ_GET_FLAGS:
        *value = static_cast<int>(cd->flags);
        return 0;
    case REQ_GET_DISCARD:
        *value = (cd->flags & DISCARD_BITS) != 0;
        return 0;
    case REQ_GET_TRANSLIT:
        *value = (cd->flags & CB_NON_ID_TRANSLITERATE) != 0;
        return 0;
    // Replaces the whole word. If this turns restoration off while characters are held, the next
    // conversion with input writes them out first.
    case REQ_SET_FLAGS:
        cd->flags = static_cast<uint32_t>(*value);
        return 0;
    case REQ_SET_DISCARD:
        cd->flags = *value ? (cd->flags | DISCARD_BITS) : (cd->flags & ~DISCARD_BITS);
        return 0;
    case REQ_SET_TRANSLIT:
        cd->flags = *value ? (cd->flags | CB_NON_ID_TRANSLITERATE)
                           : (cd->flags & ~CB_NON_ID_TRANSLITERATE);
        return 0;
    case REQ_GET_TRIVIAL:
        *value = 0;
        return 0;
    // Null when the library or its symbol was not found, which does not make the open fail.
    case REQ_ICV_GET_TRANSLIT_LOADED:
        *value = cd->translit_fn != NULL;
        return 0;
    default:
        errno = ENOTSUP;
        return -1;
    }
}

}  // extern "C"
