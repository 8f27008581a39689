// Throughput of the modules against their peers on the same bytes, the
// floors they are held to, and the cost of the one-shot entry points.
//
//   fwd/CORPUS/SIZE/IMPL    UCS-4BE -> HZ-GB2312 (glibc: -> EUC-CN)
//   rev/CORPUS/SIZE/IMPL    HZ-GB2312 -> UCS-4BE (glibc: EUC-CN -> UCS-4BE)
//   u8fwd/CORPUS/SIZE/IMPL  UTF-8 -> HZ-GB2312 (glibc: UTF-8 -> EUC-CN)
//   u8rev/CORPUS/SIZE/IMPL  HZ-GB2312 -> UTF-8 (glibc: EUC-CN -> UTF-8)
//   oneshot/...             _icv_iconvstr on 16 characters, _icv_open + _icv_close
//
// SIZE: in-llc (fits the last-level cache) or over-llc (does not).
// IMPL: ours (the module, through dlopen, as a host calls it, at the widest
// tier the processor runs), ours@avx2 and ours@avx512bw (the build tree's
// test modules at a forced tier, tests/direct/at-width/*.so with
// icv_test_set_width), base and base@... (the same of another build tree,
// --icv_baseline=BUILD_DIR, for a before and after in one run), icu (UCS-4BE
// in, through ucnv_convertEx and its UTF-16 pivot), icu_utf16 (ICU's HZ
// converter alone on UTF-16 prepared beforehand), glibc (iconv, GB2312),
// cpython (the hz codec, timed inside a bench/python_hz.py child so that it
// takes its turn in the same interleaved repetitions), memcpy (the UCS-4
// bytes copied through the same 64 KiB buffer).  Every writer gets a 64 KiB
// output buffer that is drained (reused) when full, except the rows marked
// _mem, whose output goes to one buffer of its whole size, so to memory
// when that is beyond the cache.  The floors, in the same run:
//   floor_gather@W          (hanzi) a bare gather loop of width W: UCS-4BE to
//                           pairs, or pairs to UCS-4BE
//   floor_fused@W           (hanzi) three-byte UTF-8 checked, decoded, looked
//                           up and narrowed to pairs; backwards pairs checked,
//                           looked up and written as UTF-8
// Every floor must write what the module writes (inside its shifts) before
// it is timed.
//   read_pass               (ascii, fwd) the UCS-4 input read once
//   write_fill_mem          (ascii, rev) the UCS-4 output written once, to memory
//
// Options besides Google Benchmark's: --icv_corpus_dir=DIR (default: the
// build tree's bench/corpora, or $ICV_BENCH_CORPUS_DIR), --icv_llc_bytes=N
// (instead of the size sysfs reports), --icv_python=PROGRAM (default
// python3; "none" leaves CPython out), --icv_baseline=BUILD_DIR.  The setup
// writes NAME-SIZE.hz (our HZ output) there for bench/python_hz.py.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <errno.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef ICV_BENCH_HAVE_ICU
#include <unicode/ucnv.h>
#endif

#include "ascii_kernels.h"
#include "corpus.h"
#include "floors.h"
#include "host_loop.h"

namespace {

using namespace icvbench;

constexpr size_t FAILED = static_cast<size_t>(-1);

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "icv_bench: %s\n", what.c_str());
    std::exit(2);
}

void append_to(void *ctx, const unsigned char *data, size_t len) {
    static_cast<bytes *>(ctx)->insert(static_cast<bytes *>(ctx)->end(), data, data + len);
}

// ---- the C library ----------------------------------------------------

struct glibc_cd {
    iconv_t cd;
    glibc_cd(const char *to, const char *from) : cd(iconv_open(to, from)) {
        if (cd == reinterpret_cast<iconv_t>(-1)) die(std::string("iconv_open ") + from + " -> " + to);
    }
    ~glibc_cd() { iconv_close(cd); }
};

// The encoder asks for the C library's own replacement (//TRANSLIT: "?"
// where nothing better is known, "EUR" for U+20AC).  Letting iconv stop at
// each lacking character and writing "?" in the host, as the fallback below
// does, costs the C library microseconds per character (it redoes its
// internal step) and would measure that instead of the conversion.
constexpr const char *GLIBC_GB2312_OUT = "GB2312//TRANSLIT";

// The same host loop over iconv(3).
size_t glibc_stream(iconv_t cd, const unsigned char *in, size_t len, unsigned char *out, bytes *keep,
                    size_t *replaced) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
    size_t ileft = len, total = 0, oleft = OUT_CHUNK;
    char *op = reinterpret_cast<char *>(out);
    auto drain = [&] {
        const size_t n = OUT_CHUNK - oleft;
        if (keep) keep->insert(keep->end(), out, out + n);
        total += n;
        op = reinterpret_cast<char *>(out);
        oleft = OUT_CHUNK;
    };
    while (iconv(cd, &ip, &ileft, &op, &oleft) == FAILED) {
        if (errno == E2BIG) {
            drain();
        } else if (errno == EILSEQ && ileft >= 4) {
            if (oleft == 0) drain();
            *op++ = '?';
            --oleft;
            ip += 4;
            ileft -= 4;
            if (replaced) ++*replaced;
        } else {
            return FAILED;
        }
    }
    while (iconv(cd, nullptr, nullptr, &op, &oleft) == FAILED) {
        if (errno != E2BIG) return FAILED;
        drain();
    }
    drain();
    return total;
}

// ---- ICU ----------------------------------------------------------------

#ifdef ICV_BENCH_HAVE_ICU
// ucnv_convertEx's pivot when the caller streams; the same size as the one
// ucnv_convert uses internally.
constexpr size_t ICU_PIVOT = 1024;

struct icu_cnv {
    UConverter *cnv;
    explicit icu_cnv(const char *name) {
        UErrorCode err = U_ZERO_ERROR;
        cnv = ucnv_open(name, &err);
        if (U_FAILURE(err)) die(std::string("ucnv_open ") + name + ": " + u_errorName(err));
    }
    ~icu_cnv() { ucnv_close(cnv); }
};

// source bytes -> target bytes through the UTF-16 pivot, 64 KiB at a time.
size_t icu_convert(UConverter *target, UConverter *source, const unsigned char *in, size_t len,
                   unsigned char *out, bytes *keep) {
    UChar pivot[ICU_PIVOT];
    UChar *ps = pivot, *pt = pivot;
    const char *ip = reinterpret_cast<const char *>(in);
    size_t total = 0;
    for (UBool reset = true;; reset = false) {
        char *op = reinterpret_cast<char *>(out);
        UErrorCode err = U_ZERO_ERROR;
        ucnv_convertEx(target, source, &op, reinterpret_cast<char *>(out) + OUT_CHUNK, &ip,
                       reinterpret_cast<const char *>(in) + len, pivot, &ps, &pt, pivot + ICU_PIVOT, reset, true,
                       &err);
        const size_t n = static_cast<size_t>(op - reinterpret_cast<char *>(out));
        if (keep) keep->insert(keep->end(), out, out + n);
        total += n;
        if (err == U_BUFFER_OVERFLOW_ERROR) continue;
        return U_FAILURE(err) ? FAILED : total;
    }
}

size_t icu_from_utf16(UConverter *hz, const std::vector<UChar> &in, unsigned char *out) {
    ucnv_resetFromUnicode(hz);
    const UChar *ip = in.data(), *end = in.data() + in.size();
    size_t total = 0;
    for (;;) {
        char *op = reinterpret_cast<char *>(out);
        UErrorCode err = U_ZERO_ERROR;
        ucnv_fromUnicode(hz, &op, reinterpret_cast<char *>(out) + OUT_CHUNK, &ip, end, nullptr, true, &err);
        total += static_cast<size_t>(op - reinterpret_cast<char *>(out));
        if (err == U_BUFFER_OVERFLOW_ERROR) continue;
        return U_FAILURE(err) ? FAILED : total;
    }
}

// Returns UTF-16 units written.
size_t icu_to_utf16(UConverter *hz, const bytes &in, unsigned char *out) {
    ucnv_resetToUnicode(hz);
    const char *ip = reinterpret_cast<const char *>(in.data()), *end = ip + in.size();
    UChar *base = reinterpret_cast<UChar *>(out);
    size_t total = 0;
    for (;;) {
        UChar *op = base;
        UErrorCode err = U_ZERO_ERROR;
        ucnv_toUnicode(hz, &op, base + OUT_CHUNK / sizeof(UChar), &ip, end, nullptr, true, &err);
        total += static_cast<size_t>(op - base);
        if (err == U_BUFFER_OVERFLOW_ERROR) continue;
        return U_FAILURE(err) ? FAILED : total;
    }
}

std::vector<UChar> utf16_of(const bytes &ucs4be) {
    std::vector<UChar> out;
    out.reserve(ucs4be.size() / 4);
    for (uint32_t c : from_ucs4be(ucs4be)) {
        if (c < 0x10000) {
            out.push_back(static_cast<UChar>(c));
        } else {
            out.push_back(static_cast<UChar>(0xD7C0 + (c >> 10)));
            out.push_back(static_cast<UChar>(0xDC00 | (c & 0x3FF)));
        }
    }
    return out;
}
#endif

// ---- setup ----------------------------------------------------------------

module_api g_fwd, g_rev;

// The four modules of one build at one tier.
struct module_set {
    std::string impl;
    module_api fwd, rev, u8fwd, u8rev;
    int width = -1;  // forced through icv_test_set_width, or -1
    struct setter {
        int (*fn)(int) = nullptr;
    } set[4];
    bool forced() const { return width >= 0; }
};
std::vector<std::unique_ptr<module_set>> g_sets;

enum { FWD, REV, U8FWD, U8REV };

const module_api &module_of(const module_set &m, int dir) {
    return dir == FWD ? m.fwd : dir == REV ? m.rev : dir == U8FWD ? m.u8fwd : m.u8rev;
}

// Opens a handle; a forced set picks its tier first, which the handle keeps.
generic_iconv_state *open_in(const module_set &m, int dir) {
    if (m.forced() && m.set[dir].fn(m.width) != 0) return ICV_INVALID_HANDLE;
    return module_of(m, dir).open();
}

const char *const PAIR_FILES[4] = {"UCS-4BE%HZ-GB2312.so", "HZ-GB2312%UCS-4BE.so", "UTF-8%HZ-GB2312.so",
                                   "HZ-GB2312%UTF-8.so"};
const char *const WIDTH_NAMES[] = {"scalar", "sse2", "avx2", "avx512bw"};

// A build tree's modules at the widest tier, and its test modules at each
// forced tier the processor runs.
void add_build(const std::string &name, const std::string &module_dir, const std::string &at_width_dir) {
    auto widest = std::make_unique<module_set>();
    widest->impl = name;
    module_api *mods[4] = {&widest->fwd, &widest->rev, &widest->u8fwd, &widest->u8rev};
    for (int d = 0; d < 4; ++d) *mods[d] = load_module(module_dir + "/" + PAIR_FILES[d]);
    g_sets.push_back(std::move(widest));
    for (int w : {2, 3}) {
        auto forced = std::make_unique<module_set>();
        forced->impl = name + "@" + WIDTH_NAMES[w];
        forced->width = w;
        module_api *fm[4] = {&forced->fwd, &forced->rev, &forced->u8fwd, &forced->u8rev};
        bool runs = true;
        for (int d = 0; d < 4 && runs; ++d) {
            const std::string path = at_width_dir + "/" + PAIR_FILES[d];
            *fm[d] = load_module(path);
            forced->set[d].fn = reinterpret_cast<int (*)(int)>(dlsym(fm[d]->lib, "icv_test_set_width"));
            if (!forced->set[d].fn) die(path + " has no icv_test_set_width");
            runs = forced->set[d].fn(w) == 0;
        }
        if (runs) g_sets.push_back(std::move(forced));
    }
}

// Enough for steady figures on the small corpora; a repetition on the
// large ones is a few iterations at most either way.
constexpr double THROUGHPUT_MIN_TIME = 0.2;

// bench/python_hz.py --serve as a child: it loads the corpora once, then
// times one codec call per request ("fwd STEM" or "rev STEM") with its own
// clock and answers "NS OUT_LEN", so the pipe is not in the figure.
class python_child {
  public:
    static std::unique_ptr<python_child> start(const std::string &python, const std::string &script,
                                               const std::string &dir) {
        int to[2], from[2];
        if (pipe(to) || pipe(from)) die("pipe");
        const pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            dup2(to[0], STDIN_FILENO);
            dup2(from[1], STDOUT_FILENO);
            close(to[1]);
            close(from[0]);
            execlp(python.c_str(), python.c_str(), script.c_str(), "--serve", "--corpus-dir", dir.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        auto c = std::unique_ptr<python_child>(new python_child(pid, fdopen(to[1], "w"), fdopen(from[0], "r")));
        char line[256];
        if (!c->in_ || !c->out_ || !std::fgets(line, sizeof line, c->out_) || std::strncmp(line, "ready ", 6)) {
            std::fprintf(stderr, "icv_bench: %s %s --serve did not start; CPython is left out\n", python.c_str(),
                         script.c_str());
            return nullptr;
        }
        line[std::strcspn(line, "\n")] = 0;
        benchmark::AddCustomContext("python", line + 6);
        return c;
    }
    // Seconds and output length, or nothing when the child failed.
    std::optional<std::pair<double, size_t>> time(const char *dir, const std::string &stem) {
        std::fprintf(in_, "%s %s\n", dir, stem.c_str());
        std::fflush(in_);
        char line[256];
        unsigned long long ns = 0, len = 0;
        if (!std::fgets(line, sizeof line, out_) || std::sscanf(line, "%llu %llu", &ns, &len) != 2) return {};
        return std::pair{static_cast<double>(ns) / 1e9, static_cast<size_t>(len)};
    }
    ~python_child() {
        std::fclose(in_);  // end of input: the child exits
        std::fclose(out_);
        int status;
        waitpid(pid_, &status, 0);
    }

  private:
    python_child(pid_t pid, FILE *in, FILE *out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_;
    FILE *in_;
    FILE *out_;
};

std::unique_ptr<python_child> g_python;

struct prepared {
    corpus c;
    bytes hz;     // our output: the input of every HZ decoder
    bytes euccn;  // the C library's output: the input of its decoder
    bytes utf8;   // the text as UTF-8
#ifdef ICV_BENCH_HAVE_ICU
    std::vector<UChar> utf16;
#endif
};

std::vector<std::unique_ptr<prepared>> g_corpora;

generic_iconv_state *open_or_die(const module_api &m) {
    generic_iconv_state *cd = m.open();
    if (cd == ICV_INVALID_HANDLE) die("_icv_open failed");
    return cd;
}

bytes convert_with(const module_api &m, const bytes &in) {
    bytes out;
    std::vector<unsigned char> buf(OUT_CHUNK);
    generic_iconv_state *cd = open_or_die(m);
    const size_t n = stream(m, cd, in.data(), in.size(), buf.data(), append_to, &out);
    const int err = errno;
    m.close(cd);
    if (n == FAILED) die(std::string("module conversion failed: ") + std::strerror(err));
    return out;
}

// Our round trip must give back every character, or where GB2312 lacks it
// what the module writes for that character alone ("?", or a
// transliteration such as U+2014 for U+2015); a benchmark of a wrong
// conversion would be worthless.
size_t check_round_trip(const corpus &c, const bytes &back) {
    const auto a = from_ucs4be(c.ucs4be), b = from_ucs4be(back);
    if (a.size() != b.size() || back.size() % 4)
        die(c.name + ": round trip gives " + std::to_string(b.size()) + " characters for " +
            std::to_string(a.size()));
    size_t replaced = 0;
    std::vector<std::pair<uint32_t, uint32_t>> known;  // (character, what it comes back as)
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        bool ok = false;
        for (const auto &k : known) ok = ok || (k.first == a[i] && k.second == b[i]);
        if (!ok) {
            const auto alone = from_ucs4be(convert_with(g_rev, convert_with(g_fwd, to_ucs4be({a[i]}))));
            if (a[i] < 0x80 || alone.size() != 1 || alone[0] != b[i])
                die(c.name + ": round trip changes character " + std::to_string(i));
            known.emplace_back(a[i], b[i]);
        }
        ++replaced;
    }
    return replaced;
}

bytes utf8_of(const bytes &ucs4be) {
    bytes out;
    out.reserve(ucs4be.size());
    for (uint32_t c : from_ucs4be(ucs4be)) {
        if (c < 0x80) {
            out.push_back(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            out.insert(out.end(), {static_cast<unsigned char>(0xC0 | c >> 6), static_cast<unsigned char>(0x80 | (c & 0x3F))});
        } else if (c < 0x10000) {
            out.insert(out.end(), {static_cast<unsigned char>(0xE0 | c >> 12),
                                   static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)),
                                   static_cast<unsigned char>(0x80 | (c & 0x3F))});
        } else {
            out.insert(out.end(), {static_cast<unsigned char>(0xF0 | c >> 18),
                                   static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F)),
                                   static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)),
                                   static_cast<unsigned char>(0x80 | (c & 0x3F))});
        }
    }
    return out;
}

void prepare(const std::string &dir, size_t llc) {
    for (auto &c : load_corpora(dir, llc)) {
        auto p = std::make_unique<prepared>();
        p->c = std::move(c);
        p->hz = convert_with(g_fwd, p->c.ucs4be);
        const size_t ours_replaced = check_round_trip(p->c, convert_with(g_rev, p->hz));
        p->utf8 = utf8_of(p->c.ucs4be);
        const std::string hz_file = dir + "/" + p->c.file_stem() + ".hz";
        if (!write_file(hz_file, p->hz)) die("cannot write " + hz_file);

        std::vector<unsigned char> buf(OUT_CHUNK);
        size_t glibc_replaced = 0;
        {
            glibc_cd cd(GLIBC_GB2312_OUT, "UCS-4BE");
            if (glibc_stream(cd.cd, p->c.ucs4be.data(), p->c.ucs4be.size(), buf.data(), &p->euccn,
                             &glibc_replaced) == FAILED)
                die(p->c.key() + ": the C library's GB2312 encoder fails");
        }
        {
            glibc_cd cd("UCS-4BE", "GB2312");
            bytes back;
            if (glibc_stream(cd.cd, p->euccn.data(), p->euccn.size(), buf.data(), &back, nullptr) == FAILED)
                die(p->c.key() + ": the C library cannot decode its own GB2312 output");
        }
#ifdef ICV_BENCH_HAVE_ICU
        p->utf16 = utf16_of(p->c.ucs4be);
        {
            icu_cnv hz("HZ"), u32("UTF-32BE");
            bytes back;
            if (icu_convert(u32.cnv, hz.cnv, p->hz.data(), p->hz.size(), buf.data(), &back) == FAILED ||
                back.size() != p->c.ucs4be.size())
                die(p->c.key() + ": ICU decodes our HZ to a different character count");
        }
#endif
        const double share = hanzi_share(p->c.ucs4be);
        std::fprintf(stderr,
                     "icv_bench: %-16s %zu chars, %.1f%% hanzi, HZ %zu bytes, EUC-CN %zu bytes, "
                     "replaced by ? : ours %zu, glibc (host-side) %zu  [%s]\n",
                     p->c.key().c_str(), p->c.chars(), 100 * share, p->hz.size(), p->euccn.size(), ours_replaced,
                     glibc_replaced, p->c.origin.c_str());
        const std::string key = "corpus." + p->c.key();
        benchmark::AddCustomContext(key + ".origin", p->c.origin);
        benchmark::AddCustomContext(key + ".chars", std::to_string(p->c.chars()));
        benchmark::AddCustomContext(key + ".hanzi_share", std::to_string(share));
        benchmark::AddCustomContext(key + ".replaced", std::to_string(ours_replaced));
        benchmark::AddCustomContext(key + ".hz_bytes", std::to_string(p->hz.size()));
        g_corpora.push_back(std::move(p));
    }
}

bytes convert_in(const module_set &m, int d, const bytes &in) {
    bytes out;
    std::vector<unsigned char> buf(OUT_CHUNK);
    generic_iconv_state *cd = open_in(m, d);
    if (cd == ICV_INVALID_HANDLE) die(m.impl + ": _icv_open failed");
    const size_t n = stream(module_of(m, d), cd, in.data(), in.size(), buf.data(), append_to, &out);
    module_of(m, d).close(cd);
    if (n == FAILED) die(m.impl + ": conversion failed");
    return out;
}

// Every build and tier writes the same bytes as the widest modules, from
// either input form.
void check_sets() {
    for (const auto &p : g_corpora) {
        const bytes back = convert_with(g_rev, p->hz), back8 = utf8_of(back);
        for (const auto &m : g_sets) {
            if (m->forced() && p->c.name != "mixed" && p->c.name != "hanzi") continue;
            if (convert_in(*m, FWD, p->c.ucs4be) != p->hz || convert_in(*m, U8FWD, p->utf8) != p->hz ||
                convert_in(*m, REV, p->hz) != back || convert_in(*m, U8REV, p->hz) != back8)
                die(m->impl + " converts " + p->c.key() + " differently");
        }
    }
}

struct bytes_view {
    const unsigned char *data;
    size_t size;
};

// Our HZ of pure hanzi inside its one pair of shifts: the floors' input
// backwards and their output forwards.
bytes_view hanzi_pairs(const prepared &p) {
    const bytes &hz = p.hz;
    // (A pair's trail byte may be '~'; the floors' checks see any other shift.)
    if (hz.size() < 4 || hz.size() % 2 || hz[0] != '~' || hz[1] != '{' || hz[hz.size() - 2] != '~' || hz.back() != '}')
        die(p.c.key() + ": our HZ of pure hanzi is not one run of pairs between one pair of shifts");
    return {hz.data() + 2, hz.size() - 4};
}

// A floor that computes something else would be no floor: each must write
// the bytes the modules write, on the whole corpus in one piece.
void check_floors() {
    for (const auto &p : g_corpora) {
        if (p->c.name != "hanzi") continue;
        const bytes_view pairs = hanzi_pairs(*p);
        const bytes expect_pairs(pairs.data, pairs.data + pairs.size);
        for (floor_width w : {floor_width::avx2, floor_width::avx512}) {
            if (!floor_runs(w)) continue;
            const std::string at = p->c.key() + (w == floor_width::avx2 ? " @avx2" : " @avx512bw");
            const auto same = [](bytes &out, size_t n, const bytes &want) {
                if (n == FLOOR_REFUSED || n > out.size()) return false;
                out.resize(n);
                return out == want;
            };
            bytes out(2 * p->c.chars() + 64);
            if (!same(out, floor_gather_forward(w, p->c.ucs4be.data(), p->c.chars(), out.data()), expect_pairs))
                die(at + ": the bare gather floor writes other pairs than the module");
            out.assign(p->c.ucs4be.size() + 64, 0);
            if (!same(out, floor_gather_reverse(w, pairs.data, pairs.size, out.data()), p->c.ucs4be))
                die(at + ": the bare gather floor reads the pairs back otherwise than the module");
            out.assign(2 * p->c.chars() + 64, 0);
            if (!same(out, floor_utf8_to_pairs(w, p->utf8.data(), p->utf8.size(), out.data()), expect_pairs))
                die(at + ": the fused UTF-8 floor writes other pairs than the module");
            out.assign(3 * p->c.chars() + 64, 0);
            if (!same(out, floor_pairs_to_utf8(w, pairs.data, pairs.size, out.data()), p->utf8))
                die(at + ": the fused UTF-8 floor reads the pairs back otherwise than the module");
            // And it refuses what a conversion must not take: a broken
            // sequence, an overlong form, a surrogate; an unassigned pair, a
            // pair whose character takes two bytes, bytes with the high bit.
            const size_t mid = p->utf8.size() / 2 / 3 * 3;
            for (const auto &bad : {bytes{0xE4, 0x20, 0x80}, bytes{0xE0, 0x9F, 0xBF}, bytes{0xED, 0xA0, 0x80}}) {
                bytes u8 = p->utf8;
                std::copy(bad.begin(), bad.end(), u8.begin() + static_cast<std::ptrdiff_t>(mid));
                out.assign(2 * p->c.chars() + 64, 0);
                if (floor_utf8_to_pairs(w, u8.data(), u8.size(), out.data()) != FLOOR_REFUSED)
                    die(at + ": the fused UTF-8 floor takes a sequence a conversion must refuse");
            }
            for (const auto &bad : {bytes{0x2A, 0x21}, bytes{0x26, 0x21}, bytes{0xB0, 0xA1}}) {
                bytes hz(pairs.data, pairs.data + pairs.size);
                std::copy(bad.begin(), bad.end(), hz.begin() + static_cast<std::ptrdiff_t>(pairs.size / 4 * 2));
                out.assign(3 * p->c.chars() + 64, 0);
                if (floor_pairs_to_utf8(w, hz.data(), hz.size(), out.data()) != FLOOR_REFUSED)
                    die(at + ": the fused UTF-8 floor takes a pair a conversion must refuse");
            }
        }
    }
}

// ---- throughput benchmarks ------------------------------------------------

void counters(benchmark::State &state, const prepared &p, size_t in_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in_bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.c.chars()));
    state.counters["in_bytes"] = static_cast<double>(in_bytes);
    state.counters["chars"] = static_cast<double>(p.c.chars());
}

// Runs body() per iteration; it returns the output size, which must match
// the first one.
template <typename F>
void run(benchmark::State &state, const prepared &p, size_t in_bytes, F body) {
    size_t expect = FAILED;
    for (auto _ : state) {
        const size_t n = body();
        benchmark::DoNotOptimize(n);
        if (n == FAILED || (expect != FAILED && n != expect)) {
            state.SkipWithError("conversion failed or changed its output size");
            return;
        }
        expect = n;
    }
    counters(state, p, in_bytes);
}

void register_throughput() {
    for (const auto &owned : g_corpora) {
        const prepared *p = owned.get();
        const std::string fwd = "fwd/" + p->c.key() + "/", rev = "rev/" + p->c.key() + "/";
        const auto reg = [](const std::string &name, auto fn) {
            benchmark::RegisterBenchmark(name.c_str(), fn)
                ->UseRealTime()
                ->MinTime(THROUGHPUT_MIN_TIME)
                ->Unit(benchmark::kMillisecond);
        };

        const std::string u8fwd = "u8fwd/" + p->c.key() + "/", u8rev = "u8rev/" + p->c.key() + "/";
        const std::string prefix[4] = {fwd, rev, u8fwd, u8rev};
        // The forced tiers where the goals name them: mixed and hanzi text.
        const bool tiers = p->c.name == "mixed" || p->c.name == "hanzi";
        for (const auto &owned_set : g_sets) {
            const module_set *m = owned_set.get();
            if (m->forced() && !tiers) continue;
            for (int d = 0; d < 4; ++d) {
                const bytes *in = d == FWD ? &p->c.ucs4be : d == U8FWD ? &p->utf8 : &p->hz;
                reg(prefix[d] + m->impl, [p, m, d, in](benchmark::State &s) {
                    std::vector<unsigned char> buf(OUT_CHUNK);
                    generic_iconv_state *cd = open_in(*m, d);
                    if (cd == ICV_INVALID_HANDLE) {
                        s.SkipWithError("_icv_open failed");
                        return;
                    }
                    const module_api &api = module_of(*m, d);
                    run(s, *p, in->size(), [&] { return stream(api, cd, in->data(), in->size(), buf.data()); });
                    api.close(cd);
                });
            }
        }
        // Output to memory: one buffer of the whole output's size, written once a call.
        if (p->c.name == "ascii" || p->c.name == "hanzi") {
            const module_set *m = g_sets.front().get();
            for (int d : {FWD, REV}) {
                const bytes *in = d == FWD ? &p->c.ucs4be : &p->hz;
                const size_t need = d == FWD ? p->hz.size() + 64 : p->c.ucs4be.size() + 64;
                reg(prefix[d] + m->impl + "_mem", [p, m, d, in, need](benchmark::State &s) {
                    std::vector<unsigned char> buf(need, 1);  // touched beforehand
                    generic_iconv_state *cd = open_in(*m, d);
                    const module_api &api = module_of(*m, d);
                    run(s, *p, in->size(), [&] {
                        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in->data()));
                        char *op = reinterpret_cast<char *>(buf.data());
                        size_t il = in->size(), ol = need;
                        if (api.iconv(cd, &ip, &il, &op, &ol) == FAILED || api.iconv(cd, nullptr, nullptr, &op, &ol) == FAILED)
                            return FAILED;
                        benchmark::ClobberMemory();
                        return need - ol;
                    });
                    api.close(cd);
                });
            }
        }
        if (p->c.name == "ascii") {
            reg(fwd + "read_pass", [p](benchmark::State &s) {
                run(s, *p, p->c.ucs4be.size(), [&] {
                    benchmark::DoNotOptimize(floor_read_pass(p->c.ucs4be.data(), p->c.ucs4be.size()));
                    return p->c.ucs4be.size();
                });
            });
            reg(rev + "write_fill_mem", [p](benchmark::State &s) {
                std::vector<unsigned char> buf(p->c.ucs4be.size(), 1);
                run(s, *p, p->hz.size(), [&] {
                    std::memset(buf.data(), 0, buf.size());
                    benchmark::ClobberMemory();
                    return buf.size();
                });
            });
        }
        if (p->c.name == "hanzi") {
            for (floor_width w : {floor_width::avx2, floor_width::avx512}) {
                if (!floor_runs(w)) continue;
                const std::string at = w == floor_width::avx2 ? "@avx2" : "@avx512bw";
                // Through the same 64 KiB buffer as the modules: the input in
                // pieces whose output fills it.
                reg(fwd + "floor_gather" + at, [p, w](benchmark::State &s) {
                    std::vector<unsigned char> buf(OUT_CHUNK);
                    run(s, *p, p->c.ucs4be.size(), [&] {
                        size_t total = 0;
                        const size_t chars = p->c.chars(), step = OUT_CHUNK / 2;
                        for (size_t i = 0; i < chars; i += step)
                            total += floor_gather_forward(w, p->c.ucs4be.data() + 4 * i, std::min(step, chars - i), buf.data());
                        benchmark::ClobberMemory();
                        return total;
                    });
                });
                reg(rev + "floor_gather" + at, [p, w](benchmark::State &s) {
                    std::vector<unsigned char> buf(OUT_CHUNK);
                    const bytes_view pairs = hanzi_pairs(*p);
                    run(s, *p, p->hz.size(), [&] {
                        size_t total = 0;
                        const size_t step = OUT_CHUNK / 2;  // pairs whose UCS-4 fills the buffer
                        for (size_t i = 0; i < pairs.size; i += step)
                            total += floor_gather_reverse(w, pairs.data + i, std::min(step, pairs.size - i), buf.data());
                        benchmark::ClobberMemory();
                        return total;
                    });
                });
                reg(u8fwd + "floor_fused" + at, [p, w](benchmark::State &s) {
                    std::vector<unsigned char> buf(OUT_CHUNK + 64);
                    run(s, *p, p->utf8.size(), [&] {
                        size_t total = 0;
                        const size_t step = OUT_CHUNK / 2 / 3 * 3;  // whole sequences; pairs fill a third
                        for (size_t i = 0; i < p->utf8.size(); i += step) {
                            const size_t n = floor_utf8_to_pairs(w, p->utf8.data() + i, std::min(step, p->utf8.size() - i), buf.data());
                            if (n == FLOOR_REFUSED) return FAILED;
                            total += n;
                        }
                        benchmark::ClobberMemory();
                        return total;
                    });
                });
                reg(u8rev + "floor_fused" + at, [p, w](benchmark::State &s) {
                    std::vector<unsigned char> buf(OUT_CHUNK + 64);
                    const bytes_view pairs = hanzi_pairs(*p);
                    run(s, *p, p->hz.size(), [&] {
                        size_t total = 0;
                        const size_t step = OUT_CHUNK / 3 & ~size_t{1};
                        for (size_t i = 0; i < pairs.size; i += step) {
                            const size_t n = floor_pairs_to_utf8(w, pairs.data + i, std::min(step, pairs.size - i), buf.data());
                            if (n == FLOOR_REFUSED) return FAILED;
                            total += n;
                        }
                        benchmark::ClobberMemory();
                        return total;
                    });
                });
            }
        }
        reg(u8fwd + "glibc", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            glibc_cd cd(GLIBC_GB2312_OUT, "UTF-8");
            run(s, *p, p->utf8.size(), [&] {
                return glibc_stream(cd.cd, p->utf8.data(), p->utf8.size(), buf.data(), nullptr, nullptr);
            });
        });
        reg(u8rev + "glibc", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            glibc_cd cd("UTF-8", "GB2312");
            run(s, *p, p->euccn.size(), [&] {
                return glibc_stream(cd.cd, p->euccn.data(), p->euccn.size(), buf.data(), nullptr, nullptr);
            });
        });
#ifdef ICV_BENCH_HAVE_ICU
        reg(fwd + "icu", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            icu_cnv hz("HZ"), u32("UTF-32BE");
            run(s, *p, p->c.ucs4be.size(), [&] {
                return icu_convert(hz.cnv, u32.cnv, p->c.ucs4be.data(), p->c.ucs4be.size(), buf.data(), nullptr);
            });
        });
        reg(rev + "icu", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            icu_cnv hz("HZ"), u32("UTF-32BE");
            run(s, *p, p->hz.size(),
                [&] { return icu_convert(u32.cnv, hz.cnv, p->hz.data(), p->hz.size(), buf.data(), nullptr); });
        });
        reg(fwd + "icu_utf16", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            icu_cnv hz("HZ");
            run(s, *p, p->c.ucs4be.size(), [&] { return icu_from_utf16(hz.cnv, p->utf16, buf.data()); });
        });
        reg(rev + "icu_utf16", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            icu_cnv hz("HZ");
            run(s, *p, p->hz.size(), [&] { return icu_to_utf16(hz.cnv, p->hz, buf.data()); });
        });
#endif
        reg(fwd + "glibc", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            glibc_cd cd(GLIBC_GB2312_OUT, "UCS-4BE");
            run(s, *p, p->c.ucs4be.size(), [&] {
                return glibc_stream(cd.cd, p->c.ucs4be.data(), p->c.ucs4be.size(), buf.data(), nullptr, nullptr);
            });
        });
        reg(rev + "glibc", [p](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            glibc_cd cd("UCS-4BE", "GB2312");
            run(s, *p, p->euccn.size(), [&] {
                return glibc_stream(cd.cd, p->euccn.data(), p->euccn.size(), buf.data(), nullptr, nullptr);
            });
        });
        const auto copy = [](const bytes &in, unsigned char *out) {
            for (size_t off = 0; off < in.size(); off += OUT_CHUNK) {
                const size_t n = std::min(OUT_CHUNK, in.size() - off);
                std::memcpy(out, in.data() + off, n);
                benchmark::ClobberMemory();
            }
            return in.size();
        };
        reg(fwd + "memcpy", [p, copy](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            run(s, *p, p->c.ucs4be.size(), [&] { return copy(p->c.ucs4be, buf.data()); });
        });
        // Backwards the UCS-4 bytes are the output, so the same copy is the
        // limit there too; it counts the HZ bytes as its input like the rest.
        reg(rev + "memcpy", [p, copy](benchmark::State &s) {
            std::vector<unsigned char> buf(OUT_CHUNK);
            run(s, *p, p->hz.size(), [&] { return copy(p->c.ucs4be, buf.data()); });
        });
        if (g_python) {
            for (const char *dir : {"fwd", "rev"}) {
                const bool forward = dir[0] == 'f';
                benchmark::RegisterBenchmark((std::string(dir) + "/" + p->c.key() + "/cpython").c_str(),
                                             [p, dir, forward](benchmark::State &s) {
                                                 size_t expect = FAILED;
                                                 for (auto _ : s) {
                                                     const auto r = g_python->time(dir, p->c.file_stem());
                                                     if (!r || (expect != FAILED && r->second != expect)) {
                                                         s.SkipWithError("CPython failed or changed its output");
                                                         return;
                                                     }
                                                     expect = r->second;
                                                     s.SetIterationTime(r->first);
                                                 }
                                                 counters(s, *p, forward ? p->c.ucs4be.size() : p->hz.size());
                                             })
                    ->UseManualTime()
                    ->MinTime(THROUGHPUT_MIN_TIME)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// ---- one-shot benchmarks --------------------------------------------------

// 16 characters, two runs of hanzi: "abc 中文字符 test 12".
const uint32_t SHORT_TEXT[16] = {'a', 'b', 'c', ' ', 0x4E2D, 0x6587, 0x5B57, 0x7B26,
                                 ' ', 't', 'e', 's', 't', ' ', '1', '2'};

struct variant {
    const char *name;
    module_api m;
    const char *pin;  // a library the host itself keeps loaded, or null
};

std::vector<variant> g_variants;
bytes g_short;
bytes g_short_hz;  // what every one-shot call must write

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The one-shot figures are taken with the real transliteration library
// (the build tree's, which the build tree's modules load), as a host with
// the library installed sees them; the pinned and absent variants only
// show where the cost lies.
void prepare_oneshot() {
    g_short = to_ucs4be(std::vector<uint32_t>(std::begin(SHORT_TEXT), std::end(SHORT_TEXT)));
    g_short_hz = convert_with(g_fwd, g_short);
    const module_api absent = load_module(ICV_BENCH_ABSENT_DIR "/UCS-4BE%HZ-GB2312.so");
    g_variants = {{"real_library", g_fwd, nullptr},
                  {"real_library_pinned", g_fwd, ICV_BENCH_REAL_TRANSLIT},
                  {"translit_absent", absent, nullptr}};
    const auto loads_translit = [](const module_api &m) {
        generic_iconv_state *cd = open_or_die(m);
        const bool loaded = cd->translit_fn != nullptr;
        m.close(cd);
        return loaded;
    };
    if (!exists(ICV_BENCH_REAL_TRANSLIT) || !loads_translit(g_fwd))
        die("the build tree's module does not load the real transliteration library " ICV_BENCH_REAL_TRANSLIT);
    if (loads_translit(absent)) die("the 'absent' module variant loads a transliteration library");
    struct stat st;
    stat(ICV_BENCH_REAL_TRANSLIT, &st);
    benchmark::AddCustomContext("oneshot.real_library",
                                std::string(ICV_BENCH_REAL_TRANSLIT) + ", " + std::to_string(st.st_size) + " bytes");
}

struct pin_guard {
    void *lib = nullptr;
    explicit pin_guard(const char *pin) {
        if (pin && !(lib = dlopen(pin, RTLD_LAZY | RTLD_LOCAL))) die(dlerror());
    }
    ~pin_guard() {
        if (lib) dlclose(lib);
    }
};

void register_oneshot() {
    for (const auto &v : g_variants) {
        const variant *pv = &v;
        benchmark::RegisterBenchmark((std::string("oneshot/iconvstr16/") + v.name).c_str(), [pv](benchmark::State &s) {
            pin_guard pin(pv->pin);
            bytes in = g_short;
            unsigned char out[256];
            for (auto _ : s) {
                size_t inlen = in.size(), outlen = sizeof out;
                const size_t r = pv->m.iconvstr(reinterpret_cast<char *>(in.data()), &inlen,
                                                reinterpret_cast<char *>(out), &outlen, 0);
                benchmark::DoNotOptimize(out);
                if (r != 0 || inlen != 0 || sizeof out - outlen != g_short_hz.size()) {
                    s.SkipWithError("_icv_iconvstr did not convert the whole string");
                    return;
                }
            }
            s.SetItemsProcessed(s.iterations());
        });
        benchmark::RegisterBenchmark((std::string("oneshot/open_close/") + v.name).c_str(), [pv](benchmark::State &s) {
            pin_guard pin(pv->pin);
            for (auto _ : s) {
                generic_iconv_state *cd = pv->m.open();
                benchmark::DoNotOptimize(cd);
                if (cd == ICV_INVALID_HANDLE) {
                    s.SkipWithError("_icv_open failed");
                    return;
                }
                pv->m.close(cd);
            }
            s.SetItemsProcessed(s.iterations());
        });
    }
    // Eight threads opening and closing at once.  Each thread runs on any
    // CPU for it, whatever run.sh pinned the process to: on one CPU the
    // threads would take turns and never meet at a lock.
    benchmark::RegisterBenchmark("oneshot/open_close_8threads/real_library", [](benchmark::State &s) {
        const module_api &m = g_variants.front().m;
        cpu_set_t pinned, any;
        sched_getaffinity(0, sizeof pinned, &pinned);
        CPU_ZERO(&any);
        for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN) && c < CPU_SETSIZE; ++c) CPU_SET(c, &any);
        sched_setaffinity(0, sizeof any, &any);
        struct restore {
            cpu_set_t *set;
            ~restore() { sched_setaffinity(0, sizeof *set, set); }
        } back{&pinned};
        for (auto _ : s) {
            generic_iconv_state *cd = m.open();
            benchmark::DoNotOptimize(cd);
            if (cd == ICV_INVALID_HANDLE) {
                s.SkipWithError("_icv_open failed");
                return;
            }
            m.close(cd);
        }
        s.SetItemsProcessed(s.iterations());
    })->Threads(8)->UseRealTime();
    // For scale: the same 16 characters on a handle kept open, and the C
    // library's open + convert + close.
    benchmark::RegisterBenchmark("oneshot/iconv16_open_handle/translit_absent", [](benchmark::State &s) {
        const module_api &m = g_variants.back().m;
        generic_iconv_state *cd = open_or_die(m);
        bytes in = g_short;
        unsigned char out[256];
        for (auto _ : s) {
            char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out);
            size_t il = in.size(), ol = sizeof out;
            const size_t r = m.iconv(cd, &ip, &il, &op, &ol);
            m.iconv(cd, nullptr, nullptr, &op, &ol);
            benchmark::DoNotOptimize(out);
            if (r != 0 || sizeof out - ol != g_short_hz.size()) {
                s.SkipWithError("_icv_iconv did not convert the whole string");
                break;
            }
        }
        m.close(cd);
        s.SetItemsProcessed(s.iterations());
    });
    benchmark::RegisterBenchmark("oneshot/glibc_open_iconv_close16", [](benchmark::State &s) {
        bytes in = g_short;
        unsigned char out[256];
        for (auto _ : s) {
            iconv_t cd = iconv_open("GB2312", "UCS-4BE");
            char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out);
            size_t il = in.size(), ol = sizeof out;
            const size_t r = iconv(cd, &ip, &il, &op, &ol);
            iconv(cd, nullptr, nullptr, &op, &ol);
            iconv_close(cd);
            benchmark::DoNotOptimize(out);
            if (r == FAILED || il != 0) {
                s.SkipWithError("iconv did not convert the whole string");
                return;
            }
        }
        s.SetItemsProcessed(s.iterations());
    });
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = ICV_BENCH_CORPUS_DIR, python = "python3", baseline;
    if (const char *env = std::getenv("ICV_BENCH_CORPUS_DIR")) dir = env;
    std::string llc_described;
    size_t llc = last_level_cache_bytes(&llc_described);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--icv_corpus_dir=", 0) == 0) {
            dir = a.substr(17);
        } else if (a.rfind("--icv_llc_bytes=", 0) == 0) {
            llc = std::strtoull(a.c_str() + 16, nullptr, 10);
            llc_described = std::to_string(llc >> 10) + " KiB (--icv_llc_bytes)";
        } else if (a.rfind("--icv_python=", 0) == 0) {
            python = a.substr(13);
        } else if (a.rfind("--icv_baseline=", 0) == 0) {
            baseline = a.substr(15);
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (llc == 0) {
        llc = 32u << 20;
        llc_described = "unknown, 32 MiB assumed";
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    g_fwd = load_module(std::string(ICV_BENCH_MODULE_DIR) + "/UCS-4BE%HZ-GB2312.so");
    g_rev = load_module(std::string(ICV_BENCH_MODULE_DIR) + "/HZ-GB2312%UCS-4BE.so");
    add_build("ours", ICV_BENCH_MODULE_DIR, ICV_BENCH_AT_WIDTH_DIR);
    if (!baseline.empty()) {
        add_build("base", baseline + "/iconv", baseline + "/tests/direct/at-width");
        benchmark::AddCustomContext("baseline", baseline);
    }
    benchmark::AddCustomContext("tier", WIDTH_NAMES[static_cast<int>(ascii::widest_width())]);
    benchmark::AddCustomContext("out_chunk_bytes", std::to_string(OUT_CHUNK));
    benchmark::AddCustomContext("processor", processor_model());
    benchmark::AddCustomContext("llc", llc_described);
    benchmark::AddCustomContext("llc_bytes", std::to_string(llc));
    prepare(dir, llc);
    check_sets();
    check_floors();
    prepare_oneshot();
    if (python != "none") g_python = python_child::start(python, ICV_BENCH_SOURCE_DIR "/python_hz.py", dir);
    register_throughput();
    register_oneshot();
    benchmark::RunSpecifiedBenchmarks();
    g_python.reset();
    benchmark::Shutdown();
    return 0;
}
