// icvhz._icvhz: Python codecs and file conversion over the conversion
// modules.  Every character is converted by a module loaded by absolute path
// through its C entry points; this file only drives handles, maps the
// places where a module stopped back to str indices and byte offsets, and
// runs Python's error-handler protocol where no flag bit answers.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "icv_host.h"
#include "ucs_common.h"
#include "icvhz/iconv_module.h"

// CPython's static type and table records are written with their trailing
// slots left zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#if !defined(ICVHZ_BUILD_PACKAGE_DIR) || !defined(ICVHZ_BUILD_MODULE_DIR) || \
    !defined(ICVHZ_PACKAGE_TO_MODULE_DIR) || !defined(ICVHZ_INSTALL_MODULE_DIR)
#error "the build must say where the modules are"
#endif

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
// Conversions of more input than this let other threads run meanwhile.
constexpr size_t RELEASE_GIL_BYTES = 64 * 1024;

const char REASON_ILLEGAL[] = "illegal multibyte sequence";
const char REASON_INCOMPLETE[] = "incomplete multibyte sequence";

// ---- where the modules are --------------------------------------------

bool is_dir(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The build tree's modules for the build tree's package; else the modules
// installed beside the package (found from its own place, so a moved
// installation works), else the configured directory.  ICV_MODULE_PATH,
// as for icvconv, comes first; only its absolute entries count.
std::vector<std::string> default_dirs() {
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("ICV_MODULE_PATH"); env && *env)
        for (std::string &d : icvhost::split_dir_list(env))
            if (!d.empty() && d[0] == '/') dirs.push_back(std::move(d));
    Dl_info info;
    std::string own_dir;
    if (dladdr(reinterpret_cast<void *>(&default_dirs), &info) && info.dli_fname) {
        std::string f = real(info.dli_fname);
        own_dir = f.substr(0, f.rfind('/'));
    }
    const std::string build_pkg = real(ICVHZ_BUILD_PACKAGE_DIR);
    if (!own_dir.empty() && !build_pkg.empty() && own_dir == build_pkg) {
        dirs.emplace_back(ICVHZ_BUILD_MODULE_DIR);
        return dirs;
    }
    const std::string rel = ICVHZ_PACKAGE_TO_MODULE_DIR;
    if (!own_dir.empty() && !rel.empty() && is_dir(own_dir + "/" + rel)) dirs.push_back(real(own_dir + "/" + rel));
    if (dirs.empty() || real(dirs.back()) != real(ICVHZ_INSTALL_MODULE_DIR)) dirs.emplace_back(ICVHZ_INSTALL_MODULE_DIR);
    return dirs;
}

std::vector<std::string> &module_dirs() {
    static std::vector<std::string> dirs = default_dirs();
    return dirs;
}

// Loaded modules stay loaded for the life of the process.
std::shared_ptr<icvhost::module> load_module(const std::string &path) {
    static std::map<std::string, std::shared_ptr<icvhost::module>> loaded;
    auto it = loaded.find(path);
    if (it != loaded.end()) return it->second;
    std::string error;
    std::shared_ptr<icvhost::module> m = icvhost::module::load(path, error);
    if (!m) {
        PyErr_SetString(PyExc_OSError, error.c_str());
        return nullptr;
    }
    loaded[path] = m;
    return m;
}

// ---- errors= --------------------------------------------------------------

enum class mode { strict, ignore, replace, hex, translit, handler };

mode parse_errors(const char *errors) {
    if (!errors || std::strcmp(errors, "strict") == 0) return mode::strict;
    if (std::strcmp(errors, "ignore") == 0) return mode::ignore;
    if (std::strcmp(errors, "replace") == 0) return mode::replace;
    if (std::strcmp(errors, "icvhz-hex") == 0) return mode::hex;
    if (std::strcmp(errors, "icvhz-translit") == 0) return mode::translit;
    return mode::handler;
}

// Encoding: a character the target lacks stops the call only where Python
// decides (strict, a handler); illegal input (a lone surrogate) likewise.
uint32_t encode_flags(mode m) {
    switch (m) {
    case mode::strict:
    case mode::handler:
        return ICV_NON_ID_STOP;
    case mode::ignore:
        return CB_NON_ID_DISCARD | CB_ILLEGAL_DISCARD;
    case mode::replace:
        return CB_ILLEGAL_REPLACE_CHAR;
    case mode::hex:
        return CB_NON_ID_REPLACE_HEX | CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;
    case mode::translit:
        return CB_NON_ID_TRANSLITERATE | CB_ILLEGAL_REPLACE_CHAR;
    }
    return ICV_NON_ID_STOP;
}

// Decoding: replace writes U+FFFD as Python's codecs do (the module's own
// replacement is "?"), so it stops at each illegal sequence too.
uint32_t decode_flags(mode m) {
    switch (m) {
    case mode::ignore:
        return CB_ILLEGAL_DISCARD;
    case mode::hex:
        return CB_ILLEGAL_REPLACE_HEX;
    default:
        return 0;
    }
}

// ---- the C API boundary ----------------------------------------------------

// No C++ exception may cross into the interpreter: running out of memory
// (in a container, in the host library) becomes MemoryError, anything else
// RuntimeError.
template <typename R>
R failure() {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return -1;
}

template <auto F>
struct guard;

template <typename R, typename... A, R (*F)(A...)>
struct guard<F> {
    static R call(A... a) noexcept {
        try {
            return F(a...);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return failure<R>();
    }
};

template <auto F>
PyCFunction guarded_c() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard<F>::call));
}

// ---- characters between a str and UCS-4BE -----------------------------------

// The byte swaps and narrowings between a str's storage and the modules'
// UCS-4BE, 16 characters at a time on SSE2 (which every x86-64 has).  A
// UCS-4BE value loaded as a little-endian word has its low byte on top.
inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The bitwise OR of n UCS-4BE values: below 0x80, 0x100 or 0x10000 exactly
// when every value is.
uint32_t be_or(const unsigned char *be, size_t n) {
    size_t i = 0;
    uint32_t acc = 0;
#ifdef __SSE2__
    __m128i a = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i *q = reinterpret_cast<const __m128i *>(be + 4 * i);
        a = _mm_or_si128(a, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                         _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3))));
    }
    a = _mm_or_si128(a, _mm_shuffle_epi32(a, 0x4E));
    a = _mm_or_si128(a, _mm_shuffle_epi32(a, 0xB1));
    acc = static_cast<uint32_t>(_mm_cvtsi128_si32(a));
#endif
    for (; i < n; ++i) acc |= load32(be + 4 * i);
    return __builtin_bswap32(acc);
}

uint32_t be_max(const unsigned char *be, size_t n) {
    uint32_t hi = 0;
    for (size_t i = 0; i < n; ++i) hi = std::max(hi, load_be32(be + 4 * i));
    return hi;
}

#ifdef __SSE2__
// Four words of UCS-4BE as host-order values.
inline __m128i bswap_lanes(__m128i x) {
    const __m128i m = _mm_set1_epi32(0xFF00);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(x, 24), _mm_srli_epi32(x, 24)),
                        _mm_or_si128(_mm_slli_epi32(_mm_and_si128(x, m), 8),
                                     _mm_and_si128(_mm_srli_epi32(x, 8), m)));
}
// The low 16 bits of each 32-bit lane of a and b, packed (values to 0xFFFF).
inline __m128i pack_u16(__m128i a, __m128i b) {
    const __m128i bias32 = _mm_set1_epi32(0x8000);
    const __m128i bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
    return _mm_add_epi16(_mm_packs_epi32(_mm_sub_epi32(a, bias32), _mm_sub_epi32(b, bias32)), bias16);
}
#endif

void be_to_ucs1(const unsigned char *be, size_t n, Py_UCS1 *d) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const __m128i *q = reinterpret_cast<const __m128i *>(be + 4 * i);
        const __m128i a = _mm_packs_epi32(_mm_srli_epi32(_mm_loadu_si128(q), 24), _mm_srli_epi32(_mm_loadu_si128(q + 1), 24));
        const __m128i b = _mm_packs_epi32(_mm_srli_epi32(_mm_loadu_si128(q + 2), 24), _mm_srli_epi32(_mm_loadu_si128(q + 3), 24));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i) d[i] = be[4 * i + 3];
}

void be_to_ucs2(const unsigned char *be, size_t n, Py_UCS2 *d) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 8 <= n; i += 8) {
        const __m128i *q = reinterpret_cast<const __m128i *>(be + 4 * i);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                         pack_u16(bswap_lanes(_mm_loadu_si128(q)), bswap_lanes(_mm_loadu_si128(q + 1))));
    }
#endif
    for (; i < n; ++i) d[i] = static_cast<Py_UCS2>(be[4 * i + 2] << 8 | be[4 * i + 3]);
}

void be_to_ucs4(const unsigned char *be, size_t n, Py_UCS4 *d) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                         bswap_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(be + 4 * i))));
#endif
    for (; i < n; ++i) d[i] = load_be32(be + 4 * i);
}

void ucs1_to_be(const Py_UCS1 *s, size_t n, unsigned char *be) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i z = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i lo = _mm_unpacklo_epi8(z, x), hi = _mm_unpackhi_epi8(z, x);  // each byte on top of a 16-bit lane
        __m128i *q = reinterpret_cast<__m128i *>(be + 4 * i);
        _mm_storeu_si128(q, _mm_unpacklo_epi16(z, lo));
        _mm_storeu_si128(q + 1, _mm_unpackhi_epi16(z, lo));
        _mm_storeu_si128(q + 2, _mm_unpacklo_epi16(z, hi));
        _mm_storeu_si128(q + 3, _mm_unpackhi_epi16(z, hi));
    }
#endif
    for (; i < n; ++i) store_be32(be + 4 * i, s[i]);
}

void ucs2_to_be(const Py_UCS2 *s, size_t n, unsigned char *be) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i z = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i sw = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        __m128i *q = reinterpret_cast<__m128i *>(be + 4 * i);
        _mm_storeu_si128(q, _mm_unpacklo_epi16(z, sw));
        _mm_storeu_si128(q + 1, _mm_unpackhi_epi16(z, sw));
    }
#endif
    for (; i < n; ++i) store_be32(be + 4 * i, s[i]);
}

void ucs4_to_be(const Py_UCS4 *s, size_t n, unsigned char *be) {
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(be + 4 * i),
                         bswap_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i))));
#endif
    for (; i < n; ++i) store_be32(be + 4 * i, s[i]);
}

// ---- buffers ------------------------------------------------------------

// Raw bytes that grow without clearing what they add (the module writes
// every byte used).  Growing reports failure instead of throwing: the
// caller turns it into MemoryError.
struct rawbuf {
    unsigned char *p = nullptr;
    size_t cap = 0;
    size_t used = 0;
    rawbuf() = default;
    rawbuf(const rawbuf &) = delete;
    rawbuf &operator=(const rawbuf &) = delete;
    ~rawbuf() { std::free(p); }
    unsigned char *data() { return p; }
    bool reserve_more(size_t n) {
        if (cap - used >= n) return true;
        if (n > SIZE_MAX / 2 - used) return false;
        const size_t want = std::max(cap * 2, used + n);
        void *q = std::realloc(p, want);
        if (!q) return false;
        p = static_cast<unsigned char *>(q);
        cap = want;
        return true;
    }
    bool append(const void *q, size_t n) {
        if (!reserve_more(n)) return false;
        if (n) std::memcpy(p + used, q, n);
        used += n;
        return true;
    }
    bool assign(const void *q, size_t n) {
        used = 0;
        return append(q, n);
    }
};

// Scratch space of the calling thread: pivot text on its way into a module
// and a module's output on its way into a str.  Sized for the first-level
// cache, and per thread so that calls without the GIL can share nothing.
struct scratch {
    rawbuf pivot;
    rawbuf out;
    rawbuf small;
    bool small_taken = false;  // a handler may encode again meanwhile
};
scratch &thread_scratch() {
    thread_local scratch s;
    return s;
}

// Characters per module call when encoding, and bytes of output room per
// call when decoding.  Bounded calls keep the pivot text in the cache; the
// loop also begins every call with its vector kernels (within one call, a
// character that stopped a kernel sends the rest of the call down the
// character-by-character path).
constexpr Py_ssize_t CHUNK_CHARS = 8 * 1024;
constexpr size_t DECODE_ROOM = 64 * 1024;

// The GIL, let go during long conversions and taken back to allocate.
struct gil_state {
    PyThreadState *ts = nullptr;
    bool wanted = false;  // let go while converting
    void let_go() {
        if (wanted && !ts) ts = PyEval_SaveThread();
    }
    void take() {
        if (ts) {
            PyEval_RestoreThread(ts);
            ts = nullptr;
        }
    }
    gil_state() = default;
    gil_state(const gil_state &) = delete;
    gil_state &operator=(const gil_state &) = delete;
    ~gil_state() { take(); }
};

// Output bytes written straight into the bytes object that is returned;
// a short output goes to the thread's scratch and is copied once, which
// costs less than shrinking the object at the end.
struct bytes_out {
    PyObject *b = nullptr;
    rawbuf *small = nullptr;
    size_t used = 0;
    size_t cap = 0;
    bytes_out() = default;
    bytes_out(const bytes_out &) = delete;
    bytes_out &operator=(const bytes_out &) = delete;
    ~bytes_out() {
        Py_XDECREF(b);
        let_small_go();
    }
    void let_small_go() {
        if (small) thread_scratch().small_taken = false;
        small = nullptr;
    }
    static constexpr size_t SMALL = 1024;
    // At least one byte, so that the object is never the shared empty one.
    bool init(size_t n) {
        n = std::max<size_t>(n, 1);
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) {
            PyErr_NoMemory();
            return false;
        }
        if (n <= SMALL && !thread_scratch().small_taken) {
            rawbuf &r = thread_scratch().small;
            if (r.reserve_more(SMALL)) {
                small = &r;
                thread_scratch().small_taken = true;
                cap = r.cap;
                return true;
            }
        }
        b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        cap = b ? n : 0;
        return b != nullptr;
    }
    unsigned char *cur() {
        return (small ? small->data() : reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(b))) + used;
    }
    size_t room() const { return cap - used; }
    // Needs the GIL.
    bool grow(size_t more) {
        if (room() >= more) return true;
        if (more > static_cast<size_t>(PY_SSIZE_T_MAX) - used) {
            PyErr_NoMemory();
            return false;
        }
        size_t want = std::max(cap + cap / 2, used + more);
        want = std::min(want, static_cast<size_t>(PY_SSIZE_T_MAX));
        if (small) {
            // Out of the scratch into an object of its own.
            b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
            if (!b) return false;
            std::memcpy(PyBytes_AS_STRING(b), small->data(), used);
            let_small_go();
        } else if (_PyBytes_Resize(&b, static_cast<Py_ssize_t>(want)) < 0) {
            cap = used = 0;
            return false;
        }
        cap = want;
        return true;
    }
    bool append(const void *p, size_t n) {
        if (!grow(n)) return false;
        std::memcpy(cur(), p, n);
        used += n;
        return true;
    }
    PyObject *finish() {
        if (small) {
            PyObject *r = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(small->data()),
                                                    static_cast<Py_ssize_t>(used));
            let_small_go();
            return r;
        }
        if (_PyBytes_Resize(&b, static_cast<Py_ssize_t>(used)) < 0) return nullptr;
        PyObject *r = b;
        b = nullptr;
        return r;
    }
};

// Decoded text written straight into the str that is returned.  It is made
// when the first characters come, of the kind they ask for, and widened
// when a wider one comes, so that it always has the kind its widest
// character asks for, as every str must.
struct str_out {
    PyObject *s = nullptr;
    int kind = PyUnicode_1BYTE_KIND;
    Py_UCS4 maxchar = 0x7F;  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF
    Py_ssize_t used = 0;
    Py_ssize_t cap = 0;
    Py_ssize_t hint = 0;  // characters expected
    str_out() = default;
    str_out(const str_out &) = delete;
    str_out &operator=(const str_out &) = delete;
    ~str_out() { Py_XDECREF(s); }

    bool init(size_t n) {
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX / 4)) {
            PyErr_NoMemory();
            return false;
        }
        hint = static_cast<Py_ssize_t>(n);
        return true;
    }
    // Needs the GIL.
    bool make(Py_ssize_t n, Py_UCS4 c) {
        maxchar = class_of(c);
        cap = std::max<Py_ssize_t>({n, hint, 1});
        s = PyUnicode_New(cap, maxchar);
        if (!s) {
            cap = 0;
            return false;
        }
        kind = PyUnicode_KIND(s);
        return true;
    }
    // Needs the GIL.
    bool grow(Py_ssize_t more) {
        if (cap - used >= more) return true;
        if (!s) return make(more, 0);
        if (more > PY_SSIZE_T_MAX / 4 - used) {
            PyErr_NoMemory();
            return false;
        }
        const Py_ssize_t want = std::max(cap + cap / 2, used + more);
        if (PyUnicode_Resize(&s, want) < 0) {
            cap = used = 0;
            return false;
        }
        cap = want;
        return true;
    }
    static Py_UCS4 class_of(Py_UCS4 c) { return c < 0x80 ? 0x7F : c < 0x100 ? 0xFF : c < 0x10000 ? 0xFFFF : 0x10FFFF; }
    // Needs the GIL.
    bool widen(Py_UCS4 c) {
        if (!s) return make(0, c);
        const Py_UCS4 to = class_of(c);
        if (to <= maxchar) return true;
        PyObject *w = PyUnicode_New(cap, to);
        if (!w) return false;
        const int wk = PyUnicode_KIND(w);
        void *dst = PyUnicode_DATA(w);
        const void *src = PyUnicode_DATA(s);
        if (wk == kind)
            std::memcpy(dst, src, static_cast<size_t>(used) * static_cast<size_t>(kind));
        else
            for (Py_ssize_t i = 0; i < used; ++i) PyUnicode_WRITE(wk, dst, i, PyUnicode_READ(kind, src, i));
        Py_SETREF(s, w);
        kind = wk;
        maxchar = to;
        return true;
    }
    bool put(Py_UCS4 c) {
        if (!widen(c) || !grow(1)) return false;
        PyUnicode_WRITE(kind, PyUnicode_DATA(s), used, c);
        ++used;
        return true;
    }
    bool append_str(PyObject *t) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
        if (!widen(PyUnicode_MAX_CHAR_VALUE(t)) || !grow(n)) return false;
        const int tk = PyUnicode_KIND(t);
        const void *td = PyUnicode_DATA(t);
        void *d = PyUnicode_DATA(s);
        if (tk == kind)
            std::memcpy(static_cast<char *>(d) + used * kind, td, static_cast<size_t>(n) * static_cast<size_t>(kind));
        else
            for (Py_ssize_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, d, used + i, PyUnicode_READ(tk, td, i));
        used += n;
        return true;
    }
    // n UCS-4BE characters.  Takes the GIL when it must allocate.
    bool append_ucs4be(const unsigned char *be, size_t n, gil_state &g) {
        uint32_t hi = be_or(be, n);
        if (hi > 0x10FFFF && (hi = be_max(be, n)) > 0x10FFFF) {
            g.take();
            PyErr_SetString(PyExc_SystemError, "a module wrote a value beyond U+10FFFF");
            return false;
        }
        if (n == 0) return true;
        if (!s || class_of(hi) > maxchar || cap - used < static_cast<Py_ssize_t>(n)) {
            const bool again = g.ts != nullptr;
            g.take();
            if (!widen(hi) || !grow(static_cast<Py_ssize_t>(n))) return false;
            if (again) g.let_go();
        }
        void *d = PyUnicode_DATA(s);
        if (kind == PyUnicode_1BYTE_KIND)
            be_to_ucs1(be, n, static_cast<Py_UCS1 *>(d) + used);
        else if (kind == PyUnicode_2BYTE_KIND)
            be_to_ucs2(be, n, static_cast<Py_UCS2 *>(d) + used);
        else
            be_to_ucs4(be, n, static_cast<Py_UCS4 *>(d) + used);
        used += static_cast<Py_ssize_t>(n);
        return true;
    }
    PyObject *finish() {
        if (!s) return PyUnicode_New(0, 0);
        if (used != cap && PyUnicode_Resize(&s, used) < 0) return nullptr;
        PyObject *r = s;
        s = nullptr;
        return r;
    }
};

enum class pivot { utf8, ucs4 };

// Characters [0, n) of a str in the pivot encoding.  A lone surrogate is
// written in UTF-8 as the byte FF, which the UTF-8 reader refuses as one
// illegal sequence, so that the policy and Python's handlers see one
// character at its index (UCS-4BE keeps it: its reader refuses it too).
template <typename T>
unsigned char *write_pivot(pivot pv, const T *src, Py_ssize_t n, unsigned char *p) {
    if (pv == pivot::ucs4) {
        if constexpr (sizeof(T) == 1)
            ucs1_to_be(src, static_cast<size_t>(n), p);
        else if constexpr (sizeof(T) == 2)
            ucs2_to_be(src, static_cast<size_t>(n), p);
        else
            ucs4_to_be(src, static_cast<size_t>(n), p);
        return p + 4 * n;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const uint32_t c = src[i];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            *p++ = 0xFF;
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return p;
}

// Characters [from, to) into o (o.used set to their length); false when o
// cannot grow.
bool to_pivot(pivot pv, int kind, const void *data, Py_ssize_t from, Py_ssize_t to, rawbuf &o) {
    o.used = 0;
    if (!o.reserve_more(static_cast<size_t>(to - from) * 4)) return false;
    unsigned char *p = o.data(), *e;
    if (kind == PyUnicode_1BYTE_KIND)
        e = write_pivot(pv, static_cast<const Py_UCS1 *>(data) + from, to - from, p);
    else if (kind == PyUnicode_2BYTE_KIND)
        e = write_pivot(pv, static_cast<const Py_UCS2 *>(data) + from, to - from, p);
    else
        e = write_pivot(pv, static_cast<const Py_UCS4 *>(data) + from, to - from, p);
    o.used = static_cast<size_t>(e - p);
    return true;
}

// How many characters the first `bytes` bytes of pivot text hold.
Py_ssize_t pivot_chars(pivot pv, const unsigned char *p, size_t bytes) {
    if (pv == pivot::ucs4) return static_cast<Py_ssize_t>(bytes / 4);
    Py_ssize_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n += (p[i] & 0xC0) != 0x80;
    return n;
}

// ---- one side of a codec: a module and its idle handles -------------------

struct side {
    std::shared_ptr<icvhost::module> m;
    pivot pv = pivot::ucs4;
    // One idle handle per flag word, in the initial state: opening one costs
    // the module's set-up (and the transliteration library's loading).
    // Taken and given back under the GIL.
    struct slot {
        uint32_t flags;
        generic_iconv_state *cd;
    };
    static constexpr size_t SLOTS = 8;
    slot idle[SLOTS] = {};
    size_t n_idle = 0;

    generic_iconv_state *take(uint32_t flags) {
        for (size_t i = 0; i < n_idle; ++i)
            if (idle[i].flags == flags && idle[i].cd) {
                generic_iconv_state *cd = idle[i].cd;
                idle[i].cd = nullptr;
                return cd;
            }
        errno = 0;
        generic_iconv_state *cd = m->open_attr(static_cast<int>(flags), nullptr);
        if (cd == ICV_INVALID_HANDLE || !cd) {
            errno = errno ? errno : ENOMEM;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, m->path().c_str());
            return nullptr;
        }
        return cd;
    }
    // Only a handle that ended a stream cleanly comes back.
    void give_back(uint32_t flags, generic_iconv_state *cd) {
        for (size_t i = 0; i < n_idle; ++i)
            if (idle[i].flags == flags) {
                if (idle[i].cd) m->close(idle[i].cd);
                idle[i].cd = cd;
                return;
            }
        if (n_idle < SLOTS) {
            idle[n_idle++] = {flags, cd};
            return;
        }
        m->close(cd);
    }
    void close_all() {
        for (size_t i = 0; i < n_idle; ++i)
            if (idle[i].cd) m->close(idle[i].cd);
        n_idle = 0;
    }
};

// Calls the module until the input is used or it stops for another reason
// than lack of room.  Returns 0, EILSEQ or EINVAL (or another errno), or -1
// with a Python exception set; `used` tells how much input it took.
int drive(icvhost::module &m, generic_iconv_state *cd, const unsigned char *in, size_t len, rawbuf &out,
          size_t &used) {
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t left = len;
    int err = 0;
    used = 0;
    if (!out.reserve_more(len + 64)) {
        PyErr_NoMemory();
        return -1;
    }
    for (;;) {
        char *op = reinterpret_cast<char *>(out.data() + out.used);
        size_t room = out.cap - out.used;
        errno = 0;
        const size_t r = m.iconv(cd, &ip, &left, &op, &room);
        err = errno;
        out.used = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out.data());
        if (r != FAILED) {
            err = 0;
            break;
        }
        if (err != E2BIG) break;
        if (!out.reserve_more(std::max<size_t>(out.cap, 256))) {
            PyErr_NoMemory();
            err = -1;
            break;
        }
    }
    used = len - left;
    return err;
}

// The same into the bytes being returned.  Takes the GIL to grow them.
int drive_bytes(icvhost::module &m, generic_iconv_state *cd, const unsigned char *in, size_t len, bytes_out &out,
                gil_state &g, size_t &used) {
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t left = len;
    int err = 0;
    for (;;) {
        char *op = reinterpret_cast<char *>(out.cur());
        size_t room = out.room();
        errno = 0;
        const size_t r = m.iconv(cd, &ip, &left, &op, &room);
        err = errno;
        out.used = out.cap - room;
        if (r != FAILED) {
            err = 0;
            break;
        }
        if (err != E2BIG) break;
        const bool again = g.ts != nullptr;
        g.take();
        if (!out.grow(std::max<size_t>(left + 64, 256))) {
            err = -1;
            break;
        }
        if (again) g.let_go();
    }
    used = len - left;
    return err;
}

// The same into a str, through the thread's scratch: the module writes
// UCS-4BE (or UTF-8) there, and it is narrowed into the str.
int drive_str(icvhost::module &m, pivot pv, generic_iconv_state *cd, const unsigned char *in, size_t len,
              str_out &out, gil_state &g, size_t &used) {
    rawbuf &s = thread_scratch().out;
    used = 0;
    if (!s.reserve_more(DECODE_ROOM)) {
        g.take();
        PyErr_NoMemory();
        return -1;
    }
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t left = len;
    int err = 0;
    for (;;) {
        char *op = reinterpret_cast<char *>(s.data());
        size_t room = DECODE_ROOM;
        errno = 0;
        const size_t r = m.iconv(cd, in ? &ip : nullptr, in ? &left : nullptr, &op, &room);
        err = errno;
        const size_t wrote = DECODE_ROOM - room;
        bool ok;
        if (pv == pivot::ucs4) {
            ok = out.append_ucs4be(s.data(), wrote / 4, g);
        } else {
            g.take();
            PyObject *t = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(s.data()),
                                               static_cast<Py_ssize_t>(wrote), "strict");
            ok = t && out.append_str(t);
            Py_XDECREF(t);
        }
        if (!ok) {
            err = -1;
            break;
        }
        if (r != FAILED) {
            err = 0;
            break;
        }
        if (err != E2BIG) break;
    }
    used = len - left;
    return err;
}

// The end of a stream: what returns the target to its initial state.
bool finish_stream(icvhost::module &m, generic_iconv_state *cd, bytes_out &out) {
    for (;;) {
        if (!out.grow(64)) return false;
        char *op = reinterpret_cast<char *>(out.cur());
        size_t room = out.room();
        errno = 0;
        const size_t r = m.iconv(cd, nullptr, nullptr, &op, &room);
        const int err = errno;
        out.used = out.cap - room;
        if (r != FAILED) return true;
        if (err != E2BIG) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        if (!out.grow(out.cap)) return false;
    }
}

bool finish_decoding(icvhost::module &m, pivot pv, generic_iconv_state *cd, str_out &out) {
    gil_state g;
    size_t used = 0;
    const int err = drive_str(m, pv, cd, nullptr, 0, out, g, used);
    if (err == 0) return true;
    if (err > 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    return false;
}

// An errno from a module that is neither EILSEQ nor EINVAL (-1: a Python
// exception is set already).
void set_module_error(int err) {
    if (err < 0) return;
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
}

void set_flags(icvhost::module &m, generic_iconv_state *cd, uint32_t flags) {
    int v = static_cast<int>(flags);
    m.iconvctl(cd, REQ_SET_FLAGS, &v);
}

// Where a sequence that stopped a decoding really starts: shift sequences
// in front of it are taken by shorter pieces, as they yield nothing.
bool skip_shifts(icvhost::module &m, generic_iconv_state *cd, const unsigned char *data, size_t len, size_t &start) {
    rawbuf scratch;
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t k = 1; start + k < len && k <= 8; ++k) {
            size_t used = 0;
            const int err = drive(m, cd, data + start, k, scratch, used);
            if (err < 0) return false;
            if (used) {
                start += used;
                moved = true;
                break;
            }
            if (err != EINVAL) break;
        }
    }
    return true;
}

// How long the illegal sequence at `start` is, as the module's own
// replacement policy takes it: with the replacement bit and room for one
// replacement character alone, a call takes that sequence and stops in
// front of the next character.  Leaves the handle after it.
bool locate_illegal(icvhost::module &m, generic_iconv_state *cd, uint32_t flags, pivot out_pv,
                    const unsigned char *data, size_t len, size_t &start, size_t &end) {
    if (!skip_shifts(m, cd, data, len, start)) return false;
    set_flags(m, cd, (flags & ~(CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_HEX)) | CB_ILLEGAL_REPLACE_CHAR);
    unsigned char room[4];
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(data + start));
    const size_t given = std::min<size_t>(len - start, 64);
    size_t left = given;
    char *op = reinterpret_cast<char *>(room);
    size_t room_left = out_pv == pivot::ucs4 ? 4 : 1;
    m.iconv(cd, &ip, &left, &op, &room_left);
    end = start + std::max<size_t>(given - left, 1);
    set_flags(m, cd, flags);
    return true;
}

// ---- the handler protocol -------------------------------------------------

// Calls the handler named `errors` for the exception; gives the replacement
// and the position to go on from, or false with an exception set.
bool call_handler(const char *errors, PyObject *exc, Py_ssize_t length, PyObject *&rep, Py_ssize_t &newpos) {
    PyObject *h = PyCodec_LookupError(errors);
    if (!h) return false;
    PyObject *r = PyObject_CallOneArg(h, exc);
    Py_DECREF(h);
    if (!r) return false;
    if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 2 || !PyLong_Check(PyTuple_GET_ITEM(r, 1))) {
        PyErr_SetString(PyExc_TypeError, "error handler must return (str/bytes, int) tuple");
        Py_DECREF(r);
        return false;
    }
    newpos = PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1));
    if (newpos == -1 && PyErr_Occurred()) {
        Py_DECREF(r);
        return false;
    }
    if (newpos < 0) newpos += length;
    if (newpos < 0 || newpos > length) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", newpos);
        Py_DECREF(r);
        return false;
    }
    rep = Py_NewRef(PyTuple_GET_ITEM(r, 0));
    Py_DECREF(r);
    return true;
}

// ---- the codec object -----------------------------------------------------

struct codec_data {
    std::string name;  // as registered, e.g. "icvhz-hz"
    bool hz = false;   // HZ's shift state, for the decoder's getstate
    // enc: the module streams and hex strings go through (UTF-8 into the
    // encoding, so that its hex strings spell UTF-8 bytes as icvconv's do);
    // enc4: UCS-4BE into it, which a str's characters become with a byte
    // swap (null when the modules lack it); dec: out of the encoding.
    side enc, enc4, dec;
    bool has_enc4 = false;
};

struct CodecObject {
    PyObject_HEAD
    codec_data *d;
};

PyTypeObject CodecType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Encodes characters [0, n) of `str` on `cd` (a handle of side `sd`),
// appending to `out`.  A stop at a character is mapped to its index and
// answered by `errors`.
bool encode_into(codec_data &c, side &sd, generic_iconv_state *cd, mode md, const char *errors, PyObject *str,
                 bytes_out &out, gil_state &g) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    icvhost::module &m = *sd.m;
    // An ASCII str is its own UTF-8.
    const bool direct = sd.pv == pivot::utf8 && PyUnicode_IS_ASCII(str);
    rawbuf &piv = thread_scratch().pivot;
    Py_ssize_t pos = 0;
    while (pos < n) {
        const Py_ssize_t to = std::min(n, pos + CHUNK_CHARS);
        const unsigned char *in;
        size_t len;
        if (direct) {
            in = static_cast<const unsigned char *>(data) + pos;
            len = static_cast<size_t>(to - pos);
        } else {
            if (!to_pivot(sd.pv, kind, data, pos, to, piv)) {
                g.take();
                PyErr_NoMemory();
                return false;
            }
            in = piv.data();
            len = piv.used;
        }
        size_t used = 0;
        g.let_go();
        const int err = drive_bytes(m, cd, in, len, out, g, used);
        if (err == 0) {
            pos = to;
            continue;
        }
        g.take();
        if (err < 0) return false;
        const Py_ssize_t at = pos + pivot_chars(sd.pv, in, used);
        if (err == EINVAL && at < n) {  // cannot happen with whole characters; go on from there
            if (at == pos) {
                PyErr_SetString(PyExc_RuntimeError, "the module made no progress");
                return false;
            }
            pos = at;
            continue;
        }
        if (err != EILSEQ && err != EINVAL) {
            set_module_error(err);
            return false;
        }
        const Py_ssize_t end = std::min(at + 1, n);
        PyObject *exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", c.name.c_str(), str, at, end,
                                              REASON_ILLEGAL);
        if (!exc) return false;
        if (md != mode::handler) {
            PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
            Py_DECREF(exc);
            return false;
        }
        PyObject *rep = nullptr;
        Py_ssize_t newpos = 0;
        const bool ok = call_handler(errors, exc, n, rep, newpos);
        if (!ok) {
            Py_DECREF(exc);
            return false;
        }
        bool good;
        if (PyBytes_Check(rep)) {
            // Raw bytes belong outside any shift state.
            good = finish_stream(m, cd, out) &&
                   out.append(PyBytes_AS_STRING(rep), static_cast<size_t>(PyBytes_GET_SIZE(rep)));
        } else if (PyUnicode_Check(rep)) {
            gil_state held;
            good = encode_into(c, sd, cd, mode::strict, "strict", rep, out, held);
            if (!good && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                PyErr_Clear();
                PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
            }
        } else {
            PyErr_SetString(PyExc_TypeError, "encoding error handler must return (str/bytes, int) tuple");
            good = false;
        }
        Py_DECREF(rep);
        Py_DECREF(exc);
        if (!good) return false;
        pos = newpos;
    }
    g.take();
    return true;
}

// Decodes `data` on `cd` into `out`; `consumed` is how much of it was taken
// (short of the end only when !final and the input ends inside a character).
// `obj`: the input as bytes for the exceptions, made when first needed.
bool decode_into(codec_data &c, generic_iconv_state *cd, uint32_t flags, mode md, const char *errors,
                 const unsigned char *data, size_t len, bool final, str_out &out, size_t &consumed,
                 PyObject *&obj, gil_state &g) {
    icvhost::module &m = *c.dec.m;
    const pivot pv = c.dec.pv;
    size_t pos = 0;
    while (pos < len) {
        size_t used = 0;
        g.let_go();
        const int err = drive_str(m, pv, cd, data + pos, len - pos, out, g, used);
        g.take();
        pos += used;
        if (err == 0) break;
        if (err < 0) return false;
        if (err != EILSEQ && err != EINVAL) {
            set_module_error(err);
            return false;
        }
        size_t start = pos, end = len;
        const char *reason = REASON_INCOMPLETE;
        if (err == EINVAL) {
            if (!final) break;
            if (!skip_shifts(m, cd, data, len, start)) return false;
        } else {
            if (!locate_illegal(m, cd, flags, pv, data, len, start, end)) return false;
            reason = REASON_ILLEGAL;
        }
        if (md == mode::ignore && err == EINVAL) {
            pos = len;
            continue;
        }
        if (md == mode::replace) {
            if (!out.put(0xFFFD)) return false;
            pos = end;
            continue;
        }
        if (md == mode::hex && err == EINVAL) {
            // A cut character at the very end is spelt as the module spells
            // illegal bytes, so that encoding with icvhz-hex gives it back.
            char spelt[8];
            for (size_t i = start; i < end; ++i) {
                std::snprintf(spelt, sizeof spelt, "IL--%02X", data[i]);
                for (int k = 0; k < 6; ++k)
                    if (!out.put(static_cast<unsigned char>(spelt[k]))) return false;
            }
            pos = end;
            continue;
        }
        if (!obj && !(obj = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                      static_cast<Py_ssize_t>(len))))
            return false;
        PyObject *exc = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", c.name.c_str(), obj,
                                              static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end), reason);
        if (!exc) return false;
        if (md != mode::handler) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            Py_DECREF(exc);
            return false;
        }
        PyObject *rep = nullptr;
        Py_ssize_t newpos = 0;
        const bool ok = call_handler(errors, exc, static_cast<Py_ssize_t>(len), rep, newpos);
        Py_DECREF(exc);
        if (!ok) return false;
        if (!PyUnicode_Check(rep)) {
            Py_DECREF(rep);
            PyErr_SetString(PyExc_TypeError, "decoding error handler must return (str, int) tuple");
            return false;
        }
        const bool good = out.append_str(rep);
        Py_DECREF(rep);
        if (!good) return false;
        pos = static_cast<size_t>(newpos);
    }
    consumed = pos;
    return true;
}

// ---- arguments --------------------------------------------------------------

// Positional or keyword arguments by name, without the general parser's
// cost on the short calls codecs get.  Fills vals[i] (borrowed) for each of
// names; false with TypeError on anything else.
bool fast_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *const *names,
               Py_ssize_t nnames, Py_ssize_t required, PyObject **vals) {
    if (nargs > nnames) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", fname, nnames, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nnames; ++i) vals[i] = i < nargs ? args[i] : nullptr;
    if (kwnames)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            const char *key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
            if (!key) return false;
            Py_ssize_t i = 0;
            while (i < nnames && std::strcmp(key, names[i]) != 0) ++i;
            if (i == nnames) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, key);
                return false;
            }
            if (vals[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, key);
                return false;
            }
            vals[i] = args[nargs + k];
        }
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!vals[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, names[i]);
            return false;
        }
    return true;
}

// errors=: a str or None; false with TypeError otherwise.
bool errors_arg(const char *fname, PyObject *v, const char *&errors) {
    errors = nullptr;
    if (!v || v == Py_None) return true;
    if (!PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'errors' must be str or None, not %.50s", fname,
                     Py_TYPE(v)->tp_name);
        return false;
    }
    errors = PyUnicode_AsUTF8(v);
    return errors != nullptr;
}

// Bytes-like input: bytes directly, anything else through the buffer protocol.
struct input_bytes {
    Py_buffer view{};
    bool have_view = false;
    const unsigned char *p = nullptr;
    size_t n = 0;
    PyObject *bytes = nullptr;  // borrowed: the input itself when it is bytes
    input_bytes() = default;
    input_bytes(const input_bytes &) = delete;
    input_bytes &operator=(const input_bytes &) = delete;
    ~input_bytes() {
        if (have_view) PyBuffer_Release(&view);
    }
    bool get(PyObject *o) {
        if (PyBytes_Check(o)) {
            p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(o));
            n = static_cast<size_t>(PyBytes_GET_SIZE(o));
            bytes = o;
            return true;
        }
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return false;
        have_view = true;
        p = static_cast<const unsigned char *>(view.buf);
        n = static_cast<size_t>(view.len);
        return true;
    }
};

PyObject *pair(PyObject *first, Py_ssize_t n) {
    if (!first) return nullptr;
    PyObject *len = PyLong_FromSsize_t(n);
    PyObject *t = len ? PyTuple_New(2) : nullptr;
    if (!t) {
        Py_DECREF(first);
        Py_XDECREF(len);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, first);
    PyTuple_SET_ITEM(t, 1, len);
    return t;
}

const char *const codec_kwlist[] = {"input", "errors"};

// codec.encode(str, errors='strict') -> (bytes, length)
PyObject *codec_encode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    codec_data &c = *reinterpret_cast<CodecObject *>(self)->d;
    PyObject *v[2];
    const char *errors;
    if (!fast_args("encode", args, nargs, kwnames, codec_kwlist, 2, 1, v) || !errors_arg("encode", v[1], errors))
        return nullptr;
    PyObject *str = v[0];
    if (!PyUnicode_Check(str)) {
        PyErr_Format(PyExc_TypeError, "encode() argument 'input' must be str, not %.50s", Py_TYPE(str)->tp_name);
        return nullptr;
    }
    const mode md = parse_errors(errors);
    const uint32_t flags = encode_flags(md);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    // UCS-4BE is the str's own characters byte-swapped; an ASCII str is
    // already UTF-8; hex strings spell UTF-8.
    side &sd = (md == mode::hex || !c.has_enc4 || (PyUnicode_IS_ASCII(str) && c.enc.pv == pivot::utf8)) ? c.enc
                                                                                                        : c.enc4;
    generic_iconv_state *cd = sd.take(flags);
    if (!cd) return nullptr;
    bytes_out out;
    gil_state g;
    g.wanted = n >= static_cast<Py_ssize_t>(RELEASE_GIL_BYTES);
    if (!out.init(static_cast<size_t>(n) * (PyUnicode_IS_ASCII(str) ? 1 : 2) + 16) ||
        !encode_into(c, sd, cd, md, errors, str, out, g) || !finish_stream(*sd.m, cd, out)) {
        sd.m->close(cd);
        return nullptr;
    }
    sd.give_back(flags, cd);
    return pair(out.finish(), n);
}

// codec.decode(bytes-like, errors='strict') -> (str, length)
PyObject *codec_decode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    codec_data &c = *reinterpret_cast<CodecObject *>(self)->d;
    PyObject *v[2];
    const char *errors;
    if (!fast_args("decode", args, nargs, kwnames, codec_kwlist, 2, 1, v) || !errors_arg("decode", v[1], errors))
        return nullptr;
    input_bytes in;
    if (!in.get(v[0])) return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = decode_flags(md);
    generic_iconv_state *cd = c.dec.take(flags);
    if (!cd) return nullptr;
    // No source encoding has a character of less than a byte; hex
    // spellings and handlers' replacements grow the str.
    str_out out;
    PyObject *obj = in.bytes ? Py_NewRef(in.bytes) : nullptr;
    size_t consumed = 0;
    gil_state g;
    g.wanted = in.n >= RELEASE_GIL_BYTES;
    const bool ok = out.init(in.n) &&
                    decode_into(c, cd, flags, md, errors, in.p, in.n, true, out, consumed, obj, g) &&
                    finish_decoding(*c.dec.m, c.dec.pv, cd, out);
    Py_XDECREF(obj);
    if (!ok) {
        c.dec.m->close(cd);
        return nullptr;
    }
    c.dec.give_back(flags, cd);
    return pair(out.finish(), static_cast<Py_ssize_t>(in.n));
}

PyObject *codec_name(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<CodecObject *>(self)->d->name.c_str());
}

PyObject *codec_modules(PyObject *self, void *) {
    codec_data &c = *reinterpret_cast<CodecObject *>(self)->d;
    return Py_BuildValue("(ss)", c.enc.m->path().c_str(), c.dec.m->path().c_str());
}

void codec_dealloc(PyObject *self) {
    CodecObject *o = reinterpret_cast<CodecObject *>(self);
    if (o->d) {
        o->d->enc.close_all();
        o->d->enc4.close_all();
        o->d->dec.close_all();
        delete o->d;
    }
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef codec_methods[] = {
    {"encode", guarded_c<codec_encode>(), METH_FASTCALL | METH_KEYWORDS, "encode(str, errors='strict') -> (bytes, length consumed)"},
    {"decode", guarded_c<codec_decode>(), METH_FASTCALL | METH_KEYWORDS, "decode(bytes, errors='strict') -> (str, length consumed)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef codec_getset[] = {
    {"name", codec_name, nullptr, "the registered name", nullptr},
    {"modules", codec_modules, nullptr, "(encoding module, decoding module)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- incremental encoder and decoder ----------------------------------------

// The GIL stays held here: the object's handle is its state, and another
// thread must not enter it meanwhile.
struct IncObject {
    PyObject_HEAD
    CodecObject *codec;
    generic_iconv_state *cd;
    uint32_t flags;
    rawbuf *pending;  // decoder: bytes of a character not yet complete
};

void inc_drop(IncObject *o, side &s) {
    if (o->cd) s.m->close(o->cd);
    o->cd = nullptr;
}

bool inc_ready(IncObject *o, side &s, uint32_t flags) {
    if (!o->cd) {
        o->cd = s.take(flags);
        if (!o->cd) return false;
        o->flags = flags;
    } else if (o->flags != flags) {
        set_flags(*s.m, o->cd, flags);
        o->flags = flags;
    }
    return true;
}

int inc_init(PyObject *self, PyObject *args, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    PyObject *codec;
    if (!PyArg_ParseTuple(args, "O!", &CodecType, &codec)) return -1;
    Py_XSETREF(o->codec, reinterpret_cast<CodecObject *>(Py_NewRef(codec)));
    if (!o->pending) {
        o->pending = new (std::nothrow) rawbuf;
        if (!o->pending) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return 0;
}

void inc_dealloc(PyObject *self) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    delete o->pending;
    Py_XDECREF(o->codec);
    Py_TYPE(self)->tp_free(self);
}

bool inc_codec(IncObject *o) {
    if (o->codec) return true;
    PyErr_SetString(PyExc_ValueError, "the object was not initialised with a codec");
    return false;
}

const char *const inc_kwlist[] = {"input", "final", "errors"};

PyObject *enc_encode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    PyObject *v[3];
    const char *errors;
    if (!inc_codec(o) || !fast_args("encode", args, nargs, kwnames, inc_kwlist, 3, 1, v) ||
        !errors_arg("encode", v[2], errors))
        return nullptr;
    codec_data &c = *o->codec->d;
    PyObject *str = v[0];
    if (!PyUnicode_Check(str)) {
        PyErr_Format(PyExc_TypeError, "encode() argument 'input' must be str, not %.50s", Py_TYPE(str)->tp_name);
        return nullptr;
    }
    const int final = v[1] ? PyObject_IsTrue(v[1]) : 0;
    if (final < 0) return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = encode_flags(md);
    if (!inc_ready(o, c.enc, flags)) return nullptr;
    bytes_out out;
    gil_state g;
    if (!out.init(static_cast<size_t>(PyUnicode_GET_LENGTH(str)) * 2 + 16) ||
        !encode_into(c, c.enc, o->cd, md, errors, str, out, g))
        return nullptr;
    if (final) {
        if (!finish_stream(*c.enc.m, o->cd, out)) return nullptr;
        c.enc.give_back(o->flags, o->cd);
        o->cd = nullptr;
    }
    return out.finish();
}

PyObject *enc_reset(PyObject *self, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (o->codec) inc_drop(o, o->codec->d->enc);
    Py_RETURN_NONE;
}

void enc_dealloc(PyObject *self) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (o->codec) inc_drop(o, o->codec->d->enc);
    inc_dealloc(self);
}

PyObject *dec_decode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    PyObject *v[3];
    const char *errors;
    if (!inc_codec(o) || !fast_args("decode", args, nargs, kwnames, inc_kwlist, 3, 1, v) ||
        !errors_arg("decode", v[2], errors))
        return nullptr;
    codec_data &c = *o->codec->d;
    input_bytes in;
    if (!in.get(v[0])) return nullptr;
    const int final = v[1] ? PyObject_IsTrue(v[1]) : 0;
    if (final < 0) return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = decode_flags(md);
    if (!inc_ready(o, c.dec, flags)) return nullptr;
    rawbuf &pend = *o->pending;
    const unsigned char *data = in.p;
    size_t len = in.n;
    rawbuf joined;
    if (pend.used) {
        if (!joined.append(pend.data(), pend.used) || !joined.append(data, len)) return PyErr_NoMemory();
        data = joined.data();
        len = joined.used;
    }
    str_out out;
    size_t consumed = 0;
    PyObject *obj = nullptr;
    gil_state g;
    const bool ok = out.init(len) && decode_into(c, o->cd, flags, md, errors, data, len, final, out, consumed, obj, g);
    Py_XDECREF(obj);
    if (!ok) return nullptr;
    if (!pend.assign(data + consumed, len - consumed)) return PyErr_NoMemory();
    if (final) {
        if (!finish_decoding(*c.dec.m, c.dec.pv, o->cd, out)) return nullptr;
        c.dec.give_back(o->flags, o->cd);
        o->cd = nullptr;
    }
    return out.finish();
}

PyObject *dec_reset(PyObject *self, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (o->codec) inc_drop(o, o->codec->d->dec);
    if (o->pending) o->pending->used = 0;
    Py_RETURN_NONE;
}

// getstate() -> (pending bytes, 1 inside an HZ GB run else 0).  The module
// tells which: a GB2312 pair reads as one character inside a run and as two
// outside it, and reading a character leaves the shift state as it is.
PyObject *dec_getstate(PyObject *self, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (!inc_codec(o)) return nullptr;
    codec_data &c = *o->codec->d;
    int in_run = 0;
    if (c.hz && o->cd) {
        static const unsigned char probe_pair[] = {'V', 'P'};
        rawbuf probe;
        size_t used = 0;
        const int err = drive(*c.dec.m, o->cd, probe_pair, 2, probe, used);
        if (err < 0) return nullptr;
        if (err == 0 && used == 2) in_run = probe.used == (c.dec.pv == pivot::ucs4 ? 4u : 3u);
    }
    const rawbuf &pend = *o->pending;
    return Py_BuildValue("(y#i)", pend.used ? reinterpret_cast<const char *>(pend.p) : "",
                         static_cast<Py_ssize_t>(pend.used), in_run);
}

PyObject *dec_setstate(PyObject *self, PyObject *arg) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (!inc_codec(o)) return nullptr;
    codec_data &c = *o->codec->d;
    const char *p;
    Py_ssize_t n;
    int in_run;
    if (!PyArg_ParseTuple(arg, "y#i:setstate", &p, &n, &in_run)) return nullptr;
    inc_drop(o, c.dec);
    if (!o->pending->assign(p, static_cast<size_t>(n))) return PyErr_NoMemory();
    if (in_run && c.hz) {
        if (!inc_ready(o, c.dec, 0)) return nullptr;
        static const unsigned char shift[] = {'~', '{'};
        rawbuf scratch;
        size_t used = 0;
        if (drive(*c.dec.m, o->cd, shift, 2, scratch, used) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

void dec_dealloc(PyObject *self) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (o->codec) inc_drop(o, o->codec->d->dec);
    inc_dealloc(self);
}

PyMethodDef enc_methods[] = {
    {"encode", guarded_c<enc_encode>(), METH_FASTCALL | METH_KEYWORDS,
     "encode(str, final=False, errors='strict') -> bytes"},
    {"reset", guarded_c<enc_reset>(), METH_NOARGS, "back to the initial state; held output is dropped"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef dec_methods[] = {
    {"decode", guarded_c<dec_decode>(), METH_FASTCALL | METH_KEYWORDS,
     "decode(bytes, final=False, errors='strict') -> str"},
    {"reset", guarded_c<dec_reset>(), METH_NOARGS, "back to the initial state; held bytes are dropped"},
    {"getstate", guarded_c<dec_getstate>(), METH_NOARGS, "(held bytes, 1 inside a GB run else 0)"},
    {"setstate", guarded_c<dec_setstate>(), METH_O, "the state getstate() gave"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject EncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyTypeObject DecType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- module functions -------------------------------------------------------

std::vector<std::string> dirs_arg(PyObject *dirs_obj, bool &ok) {
    ok = true;
    if (!dirs_obj || dirs_obj == Py_None) return module_dirs();
    std::vector<std::string> dirs;
    PyObject *seq = PySequence_Fast(dirs_obj, "module_dirs must be a sequence of str");
    if (!seq) {
        ok = false;
        return dirs;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        PyObject *d = PyOS_FSPath(PySequence_Fast_GET_ITEM(seq, i));
        const char *s = d && PyUnicode_Check(d) ? PyUnicode_AsUTF8(d) : nullptr;
        if (!s) {
            Py_XDECREF(d);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "module_dirs must hold str paths");
            ok = false;
            break;
        }
        dirs.emplace_back(s);
        Py_DECREF(d);
    }
    Py_DECREF(seq);
    return dirs;
}

// codec(encoding, name) -> Codec, or None when the modules lack the pair.
PyObject *make_codec(PyObject *, PyObject *args) {
    const char *encoding, *name;
    if (!PyArg_ParseTuple(args, "ss:codec", &encoding, &name)) return nullptr;
    const std::vector<std::string> &dirs = module_dirs();
    // The pivot of each direction: UTF-8 into the encoding (its hex strings
    // then spell UTF-8 bytes, as icvconv's do from UTF-8), UCS-4BE out of it.
    const std::string enc_pivot = icvhost::same_encoding(encoding, icvhost::UTF8_NAME) ? std::string(icvhost::UCS4BE_NAME)
                                                                                     : std::string(icvhost::UTF8_NAME);
    const std::string dec_pivot = icvhost::same_encoding(encoding, icvhost::UCS4BE_NAME)
                                      ? std::string(icvhost::UTF8_NAME)
                                      : std::string(icvhost::UCS4BE_NAME);
    std::optional<icvhost::module_info> em = icvhost::find_module(dirs, enc_pivot, encoding);
    std::optional<icvhost::module_info> dm = icvhost::find_module(dirs, encoding, dec_pivot);
    if (!em || !dm) Py_RETURN_NONE;
    auto d = std::make_unique<codec_data>();
    d->name = name;
    d->hz = icvhost::same_encoding(encoding, "HZ-GB2312");
    d->enc.m = load_module(em->path);
    if (!d->enc.m) return nullptr;
    d->enc.pv = icvhost::same_encoding(enc_pivot, icvhost::UTF8_NAME) ? pivot::utf8 : pivot::ucs4;
    d->dec.m = load_module(dm->path);
    if (!d->dec.m) return nullptr;
    d->dec.pv = icvhost::same_encoding(dec_pivot, icvhost::UTF8_NAME) ? pivot::utf8 : pivot::ucs4;
    if (d->enc.pv == pivot::utf8 && !icvhost::same_encoding(encoding, icvhost::UCS4BE_NAME))
        if (std::optional<icvhost::module_info> m4 = icvhost::find_module(dirs, icvhost::UCS4BE_NAME, encoding)) {
            d->enc4.m = load_module(m4->path);
            if (!d->enc4.m) return nullptr;
            d->enc4.pv = pivot::ucs4;
            d->has_enc4 = true;
        }
    CodecObject *o = PyObject_New(CodecObject, &CodecType);
    if (!o) return nullptr;
    o->d = d.release();
    return reinterpret_cast<PyObject *>(o);
}

// encodings() -> [(listed name, (other names...))] of every encoding in a module file.
PyObject *list_encodings(PyObject *, PyObject *) {
    std::vector<std::string> names;
    for (const icvhost::module_info &m : icvhost::list_modules(module_dirs()))
        for (const std::string &n : {m.from, m.to}) {
            std::string canon = icvhost::canonical_encoding(n);
            bool have = false;
            for (const std::string &h : names) have = have || icvhost::same_encoding(h, canon);
            if (!have) names.push_back(canon);
        }
    PyObject *list = PyList_New(0);
    if (!list) return nullptr;
    for (const std::string &n : names) {
        PyObject *aliases = PyList_New(0);
        if (!aliases) break;
        for (const icvhost::known_encoding &k : icvhost::known_encodings())
            if (k.name == n)
                for (std::string_view a : k.aliases)
                    if (!a.empty()) {
                        PyObject *s = PyUnicode_FromStringAndSize(a.data(), static_cast<Py_ssize_t>(a.size()));
                        if (!s || PyList_Append(aliases, s) < 0) {
                            Py_XDECREF(s);
                            Py_DECREF(aliases);
                            Py_DECREF(list);
                            return nullptr;
                        }
                        Py_DECREF(s);
                    }
        PyObject *item = Py_BuildValue("(sN)", n.c_str(), PyList_AsTuple(aliases));
        Py_DECREF(aliases);
        if (!item || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    if (PyErr_Occurred()) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

PyObject *get_module_dirs(PyObject *, PyObject *) {
    PyObject *list = PyList_New(0);
    if (!list) return nullptr;
    for (const std::string &d : module_dirs()) {
        PyObject *s = PyUnicode_DecodeFSDefault(d.c_str());
        if (!s || PyList_Append(list, s) < 0) {
            Py_XDECREF(s);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(s);
    }
    return list;
}

const char *status_name(icvhost::stream_status s) {
    switch (s) {
    case icvhost::stream_status::ok: return "ok";
    case icvhost::stream_status::illegal: return "illegal";
    case icvhost::stream_status::incomplete: return "incomplete";
    case icvhost::stream_status::unconvertible: return "unconvertible";
    case icvhost::stream_status::read_error: return "read_error";
    case icvhost::stream_status::write_error: return "write_error";
    case icvhost::stream_status::internal_error: return "internal_error";
    }
    return "internal_error";
}

// Runs a plan over in_fd to the sink; the result as a tuple
// (status, offset, offset_exact, detail, errno, replaced, illegal_handled).
// sink_oom, when given, is set by a sink that ran out of memory.
PyObject *run_plan(const char *from, const char *to, uint32_t flags, PyObject *dirs_obj, int in_fd,
                   icvhost::write_fn sink, const bool *sink_oom = nullptr) {
    bool ok;
    std::vector<std::string> dirs = dirs_arg(dirs_obj, ok);
    if (!ok) return nullptr;
    std::string error;
    std::optional<icvhost::plan> plan = icvhost::make_plan(dirs, from, to, flags, error);
    if (!plan) {
        PyErr_SetString(PyExc_LookupError, error.c_str());
        return nullptr;
    }
    icvhost::stream_converter conv(std::move(*plan), icvhost::stream_converter::DEFAULT_READ_SIZE, std::move(sink));
    icvhost::stream_outcome r;
    bool oom = false;
    Py_BEGIN_ALLOW_THREADS
    // Nothing may unwind past here while the GIL is let go.
    try {
        r = conv.convert_fd(in_fd);
    } catch (const std::bad_alloc &) {
        oom = true;
    }
    Py_END_ALLOW_THREADS
    if (oom || (sink_oom && *sink_oom)) return PyErr_NoMemory();
    const icvhost::loss_counts l = conv.losses();
    return Py_BuildValue("(sKOsiKK)", status_name(r.status), static_cast<unsigned long long>(r.offset),
                         r.offset_exact ? Py_True : Py_False, r.detail.c_str(), r.err,
                         static_cast<unsigned long long>(l.non_identical),
                         static_cast<unsigned long long>(l.illegal_handled));
}

const char *const conv_kwlist[] = {"in_fd", "out_fd", "from_", "to", "flags", "module_dirs", nullptr};

// convert_fd(in_fd, out_fd, from_, to, flags=0, module_dirs=None) -> result tuple
PyObject *convert_fd(PyObject *, PyObject *args, PyObject *kw) {
    int in_fd, out_fd;
    const char *from, *to;
    unsigned int flags = 0;
    PyObject *dirs = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "iiss|IO:convert_fd", const_cast<char **>(conv_kwlist), &in_fd, &out_fd,
                                     &from, &to, &flags, &dirs))
        return nullptr;
    return run_plan(from, to, flags, dirs, in_fd,
                    [out_fd](const unsigned char *p, size_t n) { return icvhost::write_all(out_fd, p, n); });
}

const char *const convb_kwlist[] = {"data", "from_", "to", "flags", "module_dirs", nullptr};

// convert_bytes(data, from_, to, flags=0, module_dirs=None) -> (output, result tuple)
PyObject *convert_bytes(PyObject *, PyObject *args, PyObject *kw) {
    Py_buffer buf;
    const char *from, *to;
    unsigned int flags = 0;
    PyObject *dirs = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "y*ss|IO:convert_bytes", const_cast<char **>(convb_kwlist), &buf, &from,
                                     &to, &flags, &dirs))
        return nullptr;
    // The stream converter reads a descriptor: the bytes go into an anonymous file.
    int fd = memfd_create("icvhz-convert", MFD_CLOEXEC);
    bool written = fd >= 0 && icvhost::write_all(fd, static_cast<const unsigned char *>(buf.buf), static_cast<size_t>(buf.len)) &&
                   lseek(fd, 0, SEEK_SET) == 0;
    PyBuffer_Release(&buf);
    if (!written) {
        PyErr_SetFromErrno(PyExc_OSError);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    auto out = std::make_shared<rawbuf>();
    auto oom = std::make_shared<bool>(false);
    PyObject *r = run_plan(
        from, to, flags, dirs, fd,
        [out, oom](const unsigned char *p, size_t n) {
            if (out->append(p, n)) return true;
            *oom = true;
            return false;
        },
        oom.get());
    close(fd);
    if (!r) return nullptr;
    return Py_BuildValue("(y#N)", out->used ? reinterpret_cast<const char *>(out->data()) : "", static_cast<Py_ssize_t>(out->used), r);
}

PyMethodDef module_methods[] = {
    {"codec", guarded_c<make_codec>(), METH_VARARGS, "codec(encoding, name) -> Codec or None"},
    {"encodings", guarded_c<list_encodings>(), METH_NOARGS, "the encodings the modules convert, with their other names"},
    {"module_dirs", guarded_c<get_module_dirs>(), METH_NOARGS, "the directories the modules are loaded from"},
    {"convert_fd", guarded_c<convert_fd>(),
     METH_VARARGS | METH_KEYWORDS, "converts one descriptor's content to another descriptor"},
    {"convert_bytes", guarded_c<convert_bytes>(),
     METH_VARARGS | METH_KEYWORDS, "converts bytes to bytes"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_icvhz", "Conversion modules bound for Python", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__icvhz(void) {
    CodecType.tp_name = "icvhz._icvhz.Codec";
    CodecType.tp_basicsize = sizeof(CodecObject);
    CodecType.tp_dealloc = codec_dealloc;
    CodecType.tp_flags = Py_TPFLAGS_DEFAULT;
    CodecType.tp_doc = "A codec over two conversion modules (made by codec())";
    CodecType.tp_methods = codec_methods;
    CodecType.tp_getset = codec_getset;
    EncType.tp_name = "icvhz._icvhz.Encoder";
    EncType.tp_basicsize = sizeof(IncObject);
    EncType.tp_dealloc = enc_dealloc;
    EncType.tp_flags = Py_TPFLAGS_DEFAULT;
    EncType.tp_doc = "Encoder(codec): the state of one encoding stream";
    EncType.tp_methods = enc_methods;
    EncType.tp_init = guard<inc_init>::call;
    EncType.tp_new = PyType_GenericNew;
    DecType.tp_name = "icvhz._icvhz.Decoder";
    DecType.tp_basicsize = sizeof(IncObject);
    DecType.tp_dealloc = dec_dealloc;
    DecType.tp_flags = Py_TPFLAGS_DEFAULT;
    DecType.tp_doc = "Decoder(codec): the state of one decoding stream";
    DecType.tp_methods = dec_methods;
    DecType.tp_init = guard<inc_init>::call;
    DecType.tp_new = PyType_GenericNew;
    if (PyType_Ready(&CodecType) < 0 || PyType_Ready(&EncType) < 0 || PyType_Ready(&DecType) < 0) return nullptr;
    PyObject *m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    struct {
        const char *name;
        long value;
    } constants[] = {
        {"CB_IGNORE_NUL", CB_IGNORE_NUL},
        {"CB_ILLEGAL_REPLACE_CHAR", CB_ILLEGAL_REPLACE_CHAR},
        {"CB_ILLEGAL_DISCARD", CB_ILLEGAL_DISCARD},
        {"CB_ILLEGAL_REPLACE_HEX", CB_ILLEGAL_REPLACE_HEX},
        {"CB_ILLEGAL_RESTORE_HEX", CB_ILLEGAL_RESTORE_HEX},
        {"CB_NON_ID_DISCARD", CB_NON_ID_DISCARD},
        {"CB_NON_ID_REPLACE_HEX", CB_NON_ID_REPLACE_HEX},
        {"CB_NON_ID_RESTORE_HEX", CB_NON_ID_RESTORE_HEX},
        {"CB_NON_ID_TRANSLITERATE", CB_NON_ID_TRANSLITERATE},
        {"ICV_NON_ID_STOP", ICV_NON_ID_STOP},
        {"ICV_NON_ID_TRANSLIT_FIRST", ICV_NON_ID_TRANSLIT_FIRST},
    };
    for (const auto &c : constants)
        if (PyModule_AddIntConstant(m, c.name, c.value) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    if (PyModule_AddObjectRef(m, "Codec", reinterpret_cast<PyObject *>(&CodecType)) < 0 ||
        PyModule_AddObjectRef(m, "Encoder", reinterpret_cast<PyObject *>(&EncType)) < 0 ||
        PyModule_AddObjectRef(m, "Decoder", reinterpret_cast<PyObject *>(&DecType)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
