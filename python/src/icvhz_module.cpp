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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "icv_host.h"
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
// Characters turned into the pivot encoding at a time.
constexpr Py_ssize_t CHUNK_CHARS = 32 * 1024;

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

// ---- buffers ------------------------------------------------------------

// Grows without clearing what it adds: the module writes every byte used.
struct outbuf {
    struct raw {
        unsigned char *p = nullptr;
        size_t n = 0;
        ~raw() { std::free(p); }
        size_t size() const { return n; }
        unsigned char *data() { return p; }
        const unsigned char *data() const { return p; }
        void resize(size_t m) {
            if (m <= n) return;
            void *q = std::realloc(p, m);
            if (!q) throw std::bad_alloc();
            p = static_cast<unsigned char *>(q);
            n = m;
        }
    } v;
    size_t used = 0;
    void reserve_more(size_t n) {
        if (v.size() - used < n) v.resize(std::max(v.size() * 2, used + n));
    }
    void append(const void *p, size_t n) {
        reserve_more(n);
        std::memcpy(v.data() + used, p, n);
        used += n;
    }
};

enum class pivot { utf8, ucs4 };

// Characters [from, to) of a str in the pivot encoding.  A lone surrogate
// is written in UTF-8 as the byte FF, which the UTF-8 reader refuses as one
// illegal sequence, so that the policy and Python's handlers see one
// character at its index.
template <typename T>
unsigned char *write_pivot(pivot pv, const T *src, Py_ssize_t n, unsigned char *p) {
    if (pv == pivot::ucs4) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(src[i]));
            std::memcpy(p, &be, 4);
            p += 4;
        }
        return p;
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

void to_pivot(pivot pv, int kind, const void *data, Py_ssize_t from, Py_ssize_t to, outbuf &o) {
    o.used = 0;
    o.reserve_more(static_cast<size_t>(to - from) * 4);
    unsigned char *p = o.v.data(), *e;
    if (kind == PyUnicode_1BYTE_KIND)
        e = write_pivot(pv, static_cast<const Py_UCS1 *>(data) + from, to - from, p);
    else if (kind == PyUnicode_2BYTE_KIND)
        e = write_pivot(pv, static_cast<const Py_UCS2 *>(data) + from, to - from, p);
    else
        e = write_pivot(pv, static_cast<const Py_UCS4 *>(data) + from, to - from, p);
    o.used = static_cast<size_t>(e - p);
}

// How many characters the first `bytes` bytes of pivot text hold.
Py_ssize_t pivot_chars(pivot pv, const unsigned char *p, size_t bytes) {
    if (pv == pivot::ucs4) return static_cast<Py_ssize_t>(bytes / 4);
    Py_ssize_t n = 0;
    for (size_t i = 0; i < bytes; ++i) n += (p[i] & 0xC0) != 0x80;
    return n;
}

// Decoded text, as pieces when a handler's replacement joins it.
struct outtext {
    pivot pv;
    outbuf buf;
    PyObject *pieces = nullptr;  // list, or null while there is one piece
    explicit outtext(pivot p) : pv(p) {}
    ~outtext() { Py_XDECREF(pieces); }

    PyObject *piece() {
        if (pv == pivot::utf8)
            return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(buf.v.data()),
                                        static_cast<Py_ssize_t>(buf.used), "strict");
        const size_t n = buf.used / 4;
        unsigned char *b = buf.v.data();
        for (size_t i = 0; i < n; ++i) {
            uint32_t be;
            std::memcpy(&be, b + 4 * i, 4);
            const uint32_t host = __builtin_bswap32(be);
            std::memcpy(b + 4 * i, &host, 4);
        }
        return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, b, static_cast<Py_ssize_t>(n));
    }
    bool append_str(PyObject *s) {
        if (!pieces && !(pieces = PyList_New(0))) return false;
        if (buf.used) {
            PyObject *p = piece();
            if (!p || PyList_Append(pieces, p) < 0) {
                Py_XDECREF(p);
                return false;
            }
            Py_DECREF(p);
            buf.used = 0;
        }
        return PyList_Append(pieces, s) == 0;
    }
    PyObject *finish() {
        if (!pieces) return piece();
        if (buf.used) {
            PyObject *p = piece();
            if (!p || PyList_Append(pieces, p) < 0) {
                Py_XDECREF(p);
                return nullptr;
            }
            Py_DECREF(p);
        }
        PyObject *empty = PyUnicode_FromStringAndSize("", 0);
        if (!empty) return nullptr;
        PyObject *r = PyUnicode_Join(empty, pieces);
        Py_DECREF(empty);
        return r;
    }
};

// ---- one side of a codec: a module and its idle handles -------------------

struct side {
    std::shared_ptr<icvhost::module> m;
    pivot pv = pivot::ucs4;
    // One idle handle per flag word, in the initial state.
    struct slot {
        uint32_t flags;
        generic_iconv_state *cd;
    };
    std::vector<slot> idle;

    generic_iconv_state *take(uint32_t flags) {
        for (slot &s : idle)
            if (s.flags == flags && s.cd) {
                generic_iconv_state *cd = s.cd;
                s.cd = nullptr;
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
        for (slot &s : idle)
            if (s.flags == flags) {
                if (s.cd) m->close(s.cd);
                s.cd = cd;
                return;
            }
        idle.push_back({flags, cd});
    }
    void close_all() {
        for (slot &s : idle)
            if (s.cd) m->close(s.cd);
        idle.clear();
    }
};

// Calls the module until the input is used or it stops for another reason
// than lack of room.  Returns 0, EILSEQ or EINVAL (or another errno);
// `used` tells how much input it took.
int drive(icvhost::module &m, generic_iconv_state *cd, const unsigned char *in, size_t len, outbuf &out,
          size_t &used) {
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t left = len;
    int err = 0;
    const bool release = len >= RELEASE_GIL_BYTES;
    PyThreadState *ts = release ? PyEval_SaveThread() : nullptr;
    out.reserve_more(len + 64);
    for (;;) {
        char *op = reinterpret_cast<char *>(out.v.data() + out.used);
        size_t room = out.v.size() - out.used;
        errno = 0;
        const size_t r = m.iconv(cd, &ip, &left, &op, &room);
        err = errno;
        out.used = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out.v.data());
        if (r != FAILED) {
            err = 0;
            break;
        }
        if (err != E2BIG) break;
        out.reserve_more(std::max<size_t>(out.v.size(), 256));
    }
    if (ts) PyEval_RestoreThread(ts);
    used = len - left;
    return err;
}

// The end of a stream: what returns the target to its initial state.
bool finish_stream(icvhost::module &m, generic_iconv_state *cd, outbuf &out) {
    for (;;) {
        out.reserve_more(64);
        char *op = reinterpret_cast<char *>(out.v.data() + out.used);
        size_t room = out.v.size() - out.used;
        errno = 0;
        const size_t r = m.iconv(cd, nullptr, nullptr, &op, &room);
        const int err = errno;
        out.used = static_cast<size_t>(reinterpret_cast<unsigned char *>(op) - out.v.data());
        if (r != FAILED) return true;
        if (err != E2BIG) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        out.reserve_more(out.v.size());
    }
}

void set_flags(icvhost::module &m, generic_iconv_state *cd, uint32_t flags) {
    int v = static_cast<int>(flags);
    m.iconvctl(cd, REQ_SET_FLAGS, &v);
}

// Where a sequence that stopped a decoding really starts: shift sequences
// in front of it are taken by shorter pieces, as they yield nothing.
void skip_shifts(icvhost::module &m, generic_iconv_state *cd, const unsigned char *data, size_t len, size_t &start) {
    outbuf scratch;
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t k = 1; start + k < len && k <= 8; ++k) {
            size_t used = 0;
            const int err = drive(m, cd, data + start, k, scratch, used);
            if (used) {
                start += used;
                moved = true;
                break;
            }
            if (err != EINVAL) break;
        }
    }
}

// How long the illegal sequence at `start` is, as the module's own
// replacement policy takes it: with the replacement bit and room for one
// replacement character alone, a call takes that sequence and stops in
// front of the next character.  Leaves the handle after it.
void locate_illegal(icvhost::module &m, generic_iconv_state *cd, uint32_t flags, pivot out_pv,
                    const unsigned char *data, size_t len, size_t &start, size_t &end) {
    skip_shifts(m, cd, data, len, start);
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
    side enc, dec;
};

struct CodecObject {
    PyObject_HEAD
    codec_data *d;
};

PyTypeObject CodecType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Encodes characters [0, n) of `str` on `cd`, appending to `out`.  A stop
// at a character is mapped to its index and answered by `errors`.
bool encode_into(codec_data &c, generic_iconv_state *cd, uint32_t flags, mode md, const char *errors, PyObject *str,
                 outbuf &out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    icvhost::module &m = *c.enc.m;
    // An ASCII str is its own UTF-8.
    const bool direct = c.enc.pv == pivot::utf8 && PyUnicode_IS_ASCII(str);
    outbuf piv;
    Py_ssize_t pos = 0;
    while (pos < n) {
        const Py_ssize_t to = direct ? n : std::min(n, pos + CHUNK_CHARS);
        const unsigned char *in;
        size_t len;
        if (direct) {
            in = static_cast<const unsigned char *>(data) + pos;
            len = static_cast<size_t>(n - pos);
        } else {
            to_pivot(c.enc.pv, kind, data, pos, to, piv);
            in = piv.v.data();
            len = piv.used;
        }
        size_t used = 0;
        const int err = drive(m, cd, in, len, out, used);
        if (err == 0) {
            pos = to;
            continue;
        }
        const Py_ssize_t at = pos + pivot_chars(c.enc.pv, in, used);
        if (err == EINVAL && at < n) {  // cannot happen with whole characters; go on from there
            if (at == pos) {
                PyErr_SetString(PyExc_RuntimeError, "the module made no progress");
                return false;
            }
            pos = at;
            continue;
        }
        if (err != EILSEQ && err != EINVAL) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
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
            good = finish_stream(m, cd, out);
            if (good) out.append(PyBytes_AS_STRING(rep), static_cast<size_t>(PyBytes_GET_SIZE(rep)));
        } else if (PyUnicode_Check(rep)) {
            good = encode_into(c, cd, flags, mode::strict, "strict", rep, out);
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
    return true;
}

// Decodes `data` on `cd` into `out`; `consumed` is how much of it was taken
// (short of the end only when !final and the input ends inside a character).
bool decode_into(codec_data &c, generic_iconv_state *cd, uint32_t flags, mode md, const char *errors,
                 const unsigned char *data, size_t len, bool final, outtext &out, size_t &consumed,
                 PyObject *&obj) {
    icvhost::module &m = *c.dec.m;
    size_t pos = 0;
    while (pos < len) {
        size_t used = 0;
        const int err = drive(m, cd, data + pos, len - pos, out.buf, used);
        pos += used;
        if (err == 0) break;
        if (err != EILSEQ && err != EINVAL) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        size_t start = pos, end = len;
        const char *reason = REASON_INCOMPLETE;
        if (err == EINVAL) {
            if (!final) break;
            skip_shifts(m, cd, data, len, start);
        } else {
            locate_illegal(m, cd, flags, out.pv, data, len, start, end);
            reason = REASON_ILLEGAL;
        }
        if (md == mode::ignore && err == EINVAL) {
            pos = len;
            continue;
        }
        if (md == mode::replace) {
            const unsigned char fffd8[] = {0xEF, 0xBF, 0xBD}, fffd4[] = {0, 0, 0xFF, 0xFD};
            if (out.pv == pivot::utf8)
                out.buf.append(fffd8, 3);
            else
                out.buf.append(fffd4, 4);
            pos = end;
            continue;
        }
        if (md == mode::hex && err == EINVAL) {
            // A cut character at the very end is spelt as the module spells
            // illegal bytes, so that encoding with icvhz-hex gives it back.
            char spelt[8];
            for (size_t i = start; i < end; ++i) {
                std::snprintf(spelt, sizeof spelt, "IL--%02X", data[i]);
                for (int k = 0; k < 6; ++k) {
                    const unsigned char u4[] = {0, 0, 0, static_cast<unsigned char>(spelt[k])};
                    if (out.pv == pivot::utf8)
                        out.buf.append(&spelt[k], 1);
                    else
                        out.buf.append(u4, 4);
                }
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

PyObject *bytes_of(const outbuf &o) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(o.v.data()), static_cast<Py_ssize_t>(o.used));
}

const char *const codec_kwlist[] = {"input", "errors", nullptr};

// codec.encode(str, errors='strict') -> (bytes, length)
PyObject *codec_encode(PyObject *self, PyObject *args, PyObject *kw) {
    codec_data &c = *reinterpret_cast<CodecObject *>(self)->d;
    PyObject *str;
    const char *errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "U|z:encode", const_cast<char **>(codec_kwlist), &str, &errors))
        return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = encode_flags(md);
    generic_iconv_state *cd = c.enc.take(flags);
    if (!cd) return nullptr;
    outbuf out;
    out.reserve_more(static_cast<size_t>(PyUnicode_GET_LENGTH(str)) * 2 + 32);
    if (!encode_into(c, cd, flags, md, errors, str, out) || !finish_stream(*c.enc.m, cd, out)) {
        c.enc.m->close(cd);
        return nullptr;
    }
    c.enc.give_back(flags, cd);
    PyObject *b = bytes_of(out);
    if (!b) return nullptr;
    return Py_BuildValue("(Nn)", b, PyUnicode_GET_LENGTH(str));
}

// codec.decode(bytes-like, errors='strict') -> (str, length)
PyObject *codec_decode(PyObject *self, PyObject *args, PyObject *kw) {
    codec_data &c = *reinterpret_cast<CodecObject *>(self)->d;
    Py_buffer buf;
    const char *errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "y*|z:decode", const_cast<char **>(codec_kwlist), &buf, &errors))
        return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = decode_flags(md);
    generic_iconv_state *cd = c.dec.take(flags);
    if (!cd) {
        PyBuffer_Release(&buf);
        return nullptr;
    }
    outtext out(c.dec.pv);
    out.buf.reserve_more(static_cast<size_t>(buf.len) * (c.dec.pv == pivot::ucs4 ? 4 : 3) + 16);
    size_t consumed = 0;
    PyObject *obj = PyBytes_Check(buf.obj) ? Py_NewRef(buf.obj) : nullptr;
    const bool ok = decode_into(c, cd, flags, md, errors, static_cast<const unsigned char *>(buf.buf),
                                static_cast<size_t>(buf.len), true, out, consumed, obj);
    Py_XDECREF(obj);
    const Py_ssize_t len = buf.len;
    PyBuffer_Release(&buf);
    if (!ok) {
        c.dec.m->close(cd);
        return nullptr;
    }
    // A decoder writes nothing at the end; the call returns it to the start.
    if (!finish_stream(*c.dec.m, cd, out.buf)) {
        c.dec.m->close(cd);
        return nullptr;
    }
    c.dec.give_back(flags, cd);
    PyObject *s = out.finish();
    if (!s) return nullptr;
    return Py_BuildValue("(Nn)", s, len);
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
        o->d->dec.close_all();
        delete o->d;
    }
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef codec_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_encode)),
     METH_VARARGS | METH_KEYWORDS, "encode(str, errors='strict') -> (bytes, length consumed)"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_decode)),
     METH_VARARGS | METH_KEYWORDS, "decode(bytes, errors='strict') -> (str, length consumed)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef codec_getset[] = {
    {"name", codec_name, nullptr, "the registered name", nullptr},
    {"modules", codec_modules, nullptr, "(encoding module, decoding module)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};



// ---- incremental encoder and decoder ----------------------------------------

struct IncObject {
    PyObject_HEAD
    CodecObject *codec;
    generic_iconv_state *cd;
    uint32_t flags;
    std::string *pending;  // decoder: bytes of a character not yet complete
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
    if (!o->pending) o->pending = new std::string;
    return 0;
}

void inc_dealloc(PyObject *self) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    delete o->pending;
    Py_XDECREF(o->codec);
    Py_TYPE(self)->tp_free(self);
}

const char *const inc_kwlist[] = {"input", "final", "errors", nullptr};

PyObject *enc_encode(PyObject *self, PyObject *args, PyObject *kw) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    codec_data &c = *o->codec->d;
    PyObject *str;
    int final = 0;
    const char *errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "U|pz:encode", const_cast<char **>(inc_kwlist), &str, &final, &errors))
        return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = encode_flags(md);
    if (!inc_ready(o, c.enc, flags)) return nullptr;
    outbuf out;
    if (!encode_into(c, o->cd, flags, md, errors, str, out)) return nullptr;
    if (final) {
        if (!finish_stream(*c.enc.m, o->cd, out)) return nullptr;
        c.enc.give_back(o->flags, o->cd);
        o->cd = nullptr;
    }
    return bytes_of(out);
}

PyObject *enc_reset(PyObject *self, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    inc_drop(o, o->codec->d->enc);
    Py_RETURN_NONE;
}

void enc_dealloc(PyObject *self) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (o->codec) inc_drop(o, o->codec->d->enc);
    inc_dealloc(self);
}

PyObject *dec_decode(PyObject *self, PyObject *args, PyObject *kw) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    codec_data &c = *o->codec->d;
    Py_buffer buf;
    int final = 0;
    const char *errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "y*|pz:decode", const_cast<char **>(inc_kwlist), &buf, &final, &errors))
        return nullptr;
    const mode md = parse_errors(errors);
    const uint32_t flags = decode_flags(md);
    if (!inc_ready(o, c.dec, flags)) {
        PyBuffer_Release(&buf);
        return nullptr;
    }
    std::string &pend = *o->pending;
    const unsigned char *data = static_cast<const unsigned char *>(buf.buf);
    size_t len = static_cast<size_t>(buf.len);
    std::string joined;
    if (!pend.empty()) {
        joined = pend;
        joined.append(reinterpret_cast<const char *>(data), len);
        data = reinterpret_cast<const unsigned char *>(joined.data());
        len = joined.size();
    }
    outtext out(c.dec.pv);
    size_t consumed = 0;
    PyObject *obj = nullptr;
    const bool ok = decode_into(c, o->cd, flags, md, errors, data, len, final, out, consumed, obj);
    Py_XDECREF(obj);
    if (ok) pend.assign(reinterpret_cast<const char *>(data) + consumed, len - consumed);
    PyBuffer_Release(&buf);
    if (!ok) return nullptr;
    if (final) {
        if (!finish_stream(*c.dec.m, o->cd, out.buf)) return nullptr;
        c.dec.give_back(o->flags, o->cd);
        o->cd = nullptr;
    }
    return out.finish();
}

PyObject *dec_reset(PyObject *self, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    inc_drop(o, o->codec->d->dec);
    o->pending->clear();
    Py_RETURN_NONE;
}

// getstate() -> (pending bytes, 1 inside an HZ GB run else 0).  The module
// tells which: a GB2312 pair reads as one character inside a run and as two
// outside it, and reading a character leaves the shift state as it is.
PyObject *dec_getstate(PyObject *self, PyObject *) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    codec_data &c = *o->codec->d;
    int in_run = 0;
    if (c.hz && o->cd) {
        static const unsigned char pair[] = {'V', 'P'};
        outbuf probe;
        size_t used = 0;
        if (drive(*c.dec.m, o->cd, pair, 2, probe, used) == 0 && used == 2)
            in_run = probe.used == (c.dec.pv == pivot::ucs4 ? 4u : 3u);
    }
    return Py_BuildValue("(y#i)", o->pending->data(), static_cast<Py_ssize_t>(o->pending->size()), in_run);
}

PyObject *dec_setstate(PyObject *self, PyObject *arg) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    codec_data &c = *o->codec->d;
    const char *p;
    Py_ssize_t n;
    int in_run;
    if (!PyArg_ParseTuple(arg, "y#i:setstate", &p, &n, &in_run)) return nullptr;
    inc_drop(o, c.dec);
    o->pending->assign(p, static_cast<size_t>(n));
    if (in_run && c.hz) {
        if (!inc_ready(o, c.dec, 0)) return nullptr;
        static const unsigned char shift[] = {'~', '{'};
        outbuf scratch;
        size_t used = 0;
        drive(*c.dec.m, o->cd, shift, 2, scratch, used);
    }
    Py_RETURN_NONE;
}

void dec_dealloc(PyObject *self) {
    IncObject *o = reinterpret_cast<IncObject *>(self);
    if (o->codec) inc_drop(o, o->codec->d->dec);
    inc_dealloc(self);
}

PyMethodDef enc_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(enc_encode)), METH_VARARGS | METH_KEYWORDS,
     "encode(str, final=False, errors='strict') -> bytes"},
    {"reset", enc_reset, METH_NOARGS, "back to the initial state; held output is dropped"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef dec_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dec_decode)), METH_VARARGS | METH_KEYWORDS,
     "decode(bytes, final=False, errors='strict') -> str"},
    {"reset", dec_reset, METH_NOARGS, "back to the initial state; held bytes are dropped"},
    {"getstate", dec_getstate, METH_NOARGS, "(held bytes, 1 inside a GB run else 0)"},
    {"setstate", dec_setstate, METH_O, "the state getstate() gave"},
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

bool write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Runs a plan over in_fd to the sink; the result as a tuple
// (status, offset, offset_exact, detail, errno, replaced, illegal_handled).
PyObject *run_plan(const char *from, const char *to, uint32_t flags, PyObject *dirs_obj, int in_fd,
                   icvhost::write_fn sink) {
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
    Py_BEGIN_ALLOW_THREADS
    r = conv.convert_fd(in_fd);
    Py_END_ALLOW_THREADS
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
                    [out_fd](const unsigned char *p, size_t n) { return write_all(out_fd, p, n); });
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
    bool written = fd >= 0 && write_all(fd, static_cast<const unsigned char *>(buf.buf), static_cast<size_t>(buf.len)) &&
                   lseek(fd, 0, SEEK_SET) == 0;
    PyBuffer_Release(&buf);
    if (!written) {
        PyErr_SetFromErrno(PyExc_OSError);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    auto out = std::make_shared<std::string>();
    PyObject *r = run_plan(from, to, flags, dirs, fd, [out](const unsigned char *p, size_t n) {
        out->append(reinterpret_cast<const char *>(p), n);
        return true;
    });
    close(fd);
    if (!r) return nullptr;
    return Py_BuildValue("(y#N)", out->data(), static_cast<Py_ssize_t>(out->size()), r);
}

PyMethodDef module_methods[] = {
    {"codec", make_codec, METH_VARARGS, "codec(encoding, name) -> Codec or None"},
    {"encodings", list_encodings, METH_NOARGS, "the encodings the modules convert, with their other names"},
    {"module_dirs", get_module_dirs, METH_NOARGS, "the directories the modules are loaded from"},
    {"convert_fd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert_fd)),
     METH_VARARGS | METH_KEYWORDS, "converts one descriptor's content to another descriptor"},
    {"convert_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert_bytes)),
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
    EncType.tp_init = inc_init;
    EncType.tp_new = PyType_GenericNew;
    DecType.tp_name = "icvhz._icvhz.Decoder";
    DecType.tp_basicsize = sizeof(IncObject);
    DecType.tp_dealloc = dec_dealloc;
    DecType.tp_flags = Py_TPFLAGS_DEFAULT;
    DecType.tp_doc = "Decoder(codec): the state of one decoding stream";
    DecType.tp_methods = dec_methods;
    DecType.tp_init = inc_init;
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
