// The generic conversion engine's entry points.  The loop itself is
// loop.h; the policies it calls are policy.cpp.

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include "icv_assert.h"
#include "icv_binding.h"
#include "icvhz/iconv_module.h"
#include "icvhz/translit.h"
#include "loop.h"

extern "C" {

int _generic_iconv_open(generic_iconv_state *st) {
    ICV_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    ICV_ASSERT(!st->from_wchar || !st->to_wchar);
    ICV_ASSERT(st->from_wchar ? (NULL != st->from_enc->read_wchar) : 1);
    ICV_ASSERT(st->to_wchar ? (NULL != st->to_enc->output_wchar) : 1);

    int result = 1;
    if (st->from_enc->init_udata) result = st->from_enc->init_udata(&st->from_enc_udata) > 0;
    if (st->to_enc->init_udata && result)
        result = st->to_enc->init_udata(&st->to_enc_udata) > 0;

    // The library is optional; a failure to load it only means no transliteration.
    st->translit_lib = icv_translit_open();
    if (st->translit_lib) {
        const int saved_errno = errno;
        st->translit_fn =
            reinterpret_cast<icv_translit_fn>(dlsym(st->translit_lib, ICV_TRANSLIT_SYMBOL));
        errno = saved_errno;
    }
    return result;
}

void _generic_iconv_close(generic_iconv_state *st) {
    if (st->from_enc_udata) {
        free(st->from_enc_udata);
        st->from_enc_udata = NULL;
    }
    if (st->to_enc_udata) {
        free(st->to_enc_udata);
        st->to_enc_udata = NULL;
    }
    if (st->translit_lib) dlclose(st->translit_lib);
}

size_t _generic_iconv(generic_iconv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf,
                      size_t *outbytesleft) {
    if (st == NULL) {
        errno = EBADF;
        return icv::FAILED;
    }
    // A module's own pair loop, else the same loop over the descriptors.
    if (st->loop) return st->loop(st, inbuf, inbytesleft, outbuf, outbytesleft);
    if (inbuf == NULL || *inbuf == NULL) return icv::reset(st, outbuf, outbytesleft);
    return icv::convert<icv::desc_side<true>, icv::desc_side<false>>(st, inbuf, inbytesleft, outbuf,
                                                                      outbytesleft);
}

}  // extern "C"

