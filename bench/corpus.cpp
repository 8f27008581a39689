/*
 * Builds the benchmark texts as UCS-4BE byte vectors and finds the cache size and processor model.
 * load_corpora first tries a cached file of the expected length; failing that, it gathers message
 * catalogues and manual pages, turns to generated text when they hold too little, and repeats,
 * draws or replaces characters until the size is exact. The C library's iconv decides which hanzi
 * GB2312 and Big5 contain. Pseudo-random draws start from fixed seeds, so the same sources give
 * the same bytes.
 */
#include "corpus.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#ifdef ICV_BENCH_HAVE_ZLIB
#include <zlib.h>
#endif

namespace fs = std::filesystem;

namespace icvbench {

namespace {

using text = std::vector<uint32_t>;

// A machine without these directories still works: files_under returns an empty list and
// load_corpora turns to synthetic_text.
constexpr const char *CATALOGUES = "/usr/share/locale/zh_CN/LC_MESSAGES";
constexpr const char *MANUALS = "/usr/share/man/zh_CN";
// Below this many characters a source is too small to stand for real text.
constexpr size_t MIN_SOURCE_CHARS = 10000;

std::vector<std::string> files_under(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    // The error_code overloads keep an unreadable directory from throwing; the walk ends there and
    // the paths found so far are returned.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string p = it->path().string();
        if (it->is_regular_file(ec) && p.size() >= suffix.size() &&
            p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    std::sort(out.begin(), out.end());  // directory order is not stable
    return out;
}

// Invalid sequences are dropped: the corpora stand for valid text.
void append_utf8(text &out, const char *s, size_t n) {
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A
        // stray continuation byte gives 0. That case, like a sequence running past the end, skips
        // one byte and tries again.
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) {
            ++i;
            continue;
        }
        // The mask 0x7F >> len keeps the payload bits of the lead byte, 0x0F for three bytes. E4
        // B8 AD starts as 4, becomes 0x138 with B8 and 0x4E2D with AD.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            ok = ok && (t & 0xC0) == 0x80;
            cp = (cp << 6) | (t & 0x3F);
        }
        if (!ok) {
            // Skipping one byte, not len, lets a valid character that begins inside the broken
            // sequence still be found.
            ++i;
            continue;
        }
        i += len;
        // NULs, surrogates and byte-order marks would make the converters
        // disagree on the character count for reasons beside the point.
        if (cp == 0 || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) continue;
        out.push_back(cp);
    }
}

// A message and its translation: msgid feeds ascii_text, msgstr feeds catalogue_text.
struct catalogue_entry {
    std::string msgid;
    std::string msgstr;
};

// Entries of a GNU message catalogue (.mo); empty unless it is UTF-8.
std::vector<catalogue_entry> read_catalogue(const std::string &path) {
    std::vector<catalogue_entry> out;
    bytes b;
    if (!read_file(path, b) || b.size() < 28) return out;
    uint32_t magic;
    std::memcpy(&magic, b.data(), 4);
    // A magic number that reads reversed means the file has the other byte order, so word() swaps
    // what it reads.
    const bool swap = magic == 0xde120495u;
    if (!swap && magic != 0x950412deu) return out;
    auto word = [&](size_t off) -> uint32_t {
        if (off + 4 > b.size()) return 0;
        uint32_t v;
        std::memcpy(&v, b.data() + off, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    // The count of strings, then the offsets of two parallel tables: entry i of the second
    // translates entry i of the first.
    const uint32_t n = word(8), ids = word(12), strs = word(16);
    auto string_at = [&](uint32_t table, uint32_t i) -> std::string {
        // A table entry takes eight bytes, length then offset, so entry 3 starts at table + 24.
        const uint32_t len = word(table + 8 * i), off = word(table + 8 * i + 4);
        // The sum is taken in size_t, so a large offset and length cannot wrap around in 32 bits
        // and pass the test.
        if (static_cast<size_t>(off) + len > b.size()) return {};
        std::string s(reinterpret_cast<const char *>(b.data()) + off, len);
        // Without this the forms would run together, because append_utf8 drops NULs.
        std::replace(s.begin(), s.end(), '\0', '\n');  // plural forms
        return s;
    };
    for (uint32_t i = 0; i < n; ++i) {
        catalogue_entry e{string_at(ids, i), string_at(strs, i)};
        if (e.msgid.empty()) {
            // The header: only UTF-8 catalogues are used.
            std::string h = e.msgstr;
            std::transform(h.begin(), h.end(), h.begin(), ::tolower);
            // A wrong charset rejects the whole file, since append_utf8 would misread its strings.
            if (h.find("charset=utf-8") == std::string::npos) return {};
            continue;
        }
        // An entry without a translation is dropped whole, so its msgid does not reach ascii_text
        // either.
        if (!e.msgstr.empty()) out.push_back(std::move(e));
    }
    return out;
}

std::vector<catalogue_entry> all_catalogues() {
    std::vector<catalogue_entry> all;
    for (const auto &p : files_under(CATALOGUES, ".mo")) {
        auto entries = read_catalogue(p);
        all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    return all;
}

text catalogue_text(const std::vector<catalogue_entry> &entries) {
    text t;
    for (const auto &e : entries) {
        append_utf8(t, e.msgstr.data(), e.msgstr.size());
        t.push_back('\n');
    }
    return t;
}

#ifdef ICV_BENCH_HAVE_ZLIB
// Appends the unpacked file to out. gzread returns 0 at the end and -1 on error, so a false result
// can leave part of a file in out; manual_text then discards that page.
bool gunzip(const std::string &path, std::string &out) {
    gzFile f = gzopen(path.c_str(), "rb");  // reads uncompressed files as they are
    if (!f) return false;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    const bool ok = n == 0;
    gzclose(f);
    return ok;
}

text manual_text() {
    text t;
    for (const auto &p : files_under(MANUALS, ".gz")) {
        std::string page;
        if (gunzip(p, page)) append_utf8(t, page.data(), page.size());
    }
    return t;
}
#else
// Without zlib the mixed text rests on the catalogues alone.
text manual_text() { return {}; }
#endif

// Covers the whole Unified Ideographs block, not just GB2312, so the traditional hanzi of the
// lacking corpus count too.
bool is_hanzi(uint32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The English side of the catalogues: msgids without a byte beyond ASCII.
text ascii_text(const std::vector<catalogue_entry> &entries) {
    text t;
    for (const auto &e : entries) {
        if (std::any_of(e.msgid.begin(), e.msgid.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            continue;
        append_utf8(t, e.msgid.data(), e.msgid.size());
        t.push_back('\n');
    }
    return t;
}

// The base repeated and cut to exactly `chars` characters.
text fitted(const text &base, size_t chars) {
    text t;
    // An empty base would make the loop below run for ever; load_corpora notices the short result.
    if (base.empty()) return t;
    // The last copy is cut: a base of 10 with 25 wanted is copied as 10, 10 and 5.
    t.reserve(chars);
    while (t.size() < chars) t.insert(t.end(), base.begin(), base.begin() + std::min(base.size(), chars - t.size()));
    return t;
}

// One character through one of the C library's converters.
struct glibc_probe {
    iconv_t cd;
    explicit glibc_probe(const char *to, const char *from) : cd(iconv_open(to, from)) {
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::fprintf(stderr, "bench: the C library cannot convert %s to %s\n", from, to);
            std::exit(2);
        }
    }
    ~glibc_probe() { iconv_close(cd); }
    bool convert(const unsigned char *in, size_t n, unsigned char *out, size_t cap, size_t &outlen) {
        // Puts the converter back in its initial state, so an earlier failed call cannot affect
        // this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        char *op = reinterpret_cast<char *>(out);
        size_t il = n, ol = cap;
        // An unencodable character makes iconv fail, which is how encodes gets its answer.
        // Unconsumed input counts as failure too.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
        // A call without input flushes what the converter still holds, so outlen covers the
        // complete output.
        if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
        outlen = cap - ol;
        return true;
    }
    // The bytes go in big-endian, so this suits a probe opened from UCS-4BE: 0x4E2D is passed as
    // 00 00 4E 2D.
    bool encodes(uint32_t c) {
        const unsigned char in[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                                     static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
        unsigned char out[16];
        size_t n;
        return convert(in, 4, out, sizeof out, n);
    }
};

// Hanzi that Big5 has and GB2312 lacks: in practice traditional forms.
text traditional_only() {
    glibc_probe gb("GB2312", "UCS-4BE"), big5("BIG5", "UCS-4BE");
    text out;
    for (uint32_t c = 0x4E00; c <= 0x9FA5; ++c)
        if (big5.encodes(c) && !gb.encodes(c)) out.push_back(c);
    return out;
}

// Works on the fitted mixed text. Of 1000 characters about 300 change: about 75 become U+20AC and
// 225 a traditional hanzi. Spaces and newlines are as likely to be hit as hanzi.
text lacking_text(const text &mixed, size_t chars) {
    const text trad = traditional_only();
    text t = fitted(mixed, chars);
    rng r(0x6C61636B696E67ULL);
    for (auto &c : t) {
        if (r.below(10) >= 3) continue;
        // The test for an empty list comes before the second draw because below(0) would divide by
        // zero. The generator is shared by these draws, so adding or moving one changes the rest
        // of the corpus.
        c = r.below(4) == 0 || trad.empty() ? 0x20AC : trad[r.below(trad.size())];
    }
    return t;
}

// Draws with repetition. The list cannot be empty here, as gb2312_hanzi exits the program in that
// case.
text hanzi_text(size_t chars) {
    const auto hanzi = gb2312_hanzi();
    text t(chars);
    rng r(0x68616E7A69ULL);
    for (auto &c : t) c = hanzi[r.below(hanzi.size())];
    return t;
}

// Hanzi runs between ASCII words, a hanzi run before every `ascii_words`
// words: a stand-in for real text on a machine without zh_CN text.
text synthetic_text(size_t ascii_words) {
    const auto hanzi = gb2312_hanzi();
    text t;
    rng r(0x73796E7468ULL);
    // Stops after the round that reaches 100000 characters, so the result can run slightly over. A
    // round is 1 to 12 hanzi, then words of 1 to 8 letters with a space before each, then a
    // newline one time in eight and otherwise a space.
    while (t.size() < MIN_SOURCE_CHARS * 10) {
        for (size_t n = 1 + r.below(12); n; --n) t.push_back(hanzi[r.below(hanzi.size())]);
        for (size_t w = ascii_words; w; --w) {
            t.push_back(' ');
            for (size_t n = 1 + r.below(8); n; --n) t.push_back('a' + static_cast<uint32_t>(r.below(26)));
        }
        t.push_back(r.below(8) ? ' ' : '\n');
    }
    return t;
}

}  // namespace

// Replaces the contents of out. A file that cannot be opened gives false and leaves out as it was.
bool read_file(const std::string &path, bytes &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// Writes a .tmp file beside the target and renames it into place, so a reader does not meet a
// half-written file under the final name. The inner scope closes the stream before the rename.
bool write_file(const std::string &path, const bytes &data) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!f) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// Explicit shifts give big-endian order whatever the host uses: 0x4E2D becomes 00 00 4E 2D.
bytes to_ucs4be(const std::vector<uint32_t> &t) {
    bytes out(t.size() * 4);
    for (size_t i = 0; i < t.size(); ++i) {
        out[4 * i] = static_cast<unsigned char>(t[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(t[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(t[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(t[i]);
    }
    return out;
}

// The inverse of to_ucs4be; one to three bytes left over at the end are ignored.
std::vector<uint32_t> from_ucs4be(const bytes &d) {
    std::vector<uint32_t> t(d.size() / 4);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = uint32_t{d[4 * i]} << 24 | uint32_t{d[4 * i + 1]} << 16 | uint32_t{d[4 * i + 2]} << 8 | d[4 * i + 3];
    return t;
}

double hanzi_share(const bytes &d) {
    const auto t = from_ucs4be(d);
    return t.empty() ? 0.0 : static_cast<double>(std::count_if(t.begin(), t.end(), is_hanzi)) / t.size();
}

// Tries 72 rows of 94 cells, 6768 in total, and skips the unassigned ones, which iconv refuses.
// The list is in code order and the seeded draws index into it, so another order would change the
// corpora.
std::vector<uint32_t> gb2312_hanzi() {
    glibc_probe gb("UCS-4BE", "GB2312");
    text out;
    for (unsigned row = 0xB0; row <= 0xF7; ++row)
        for (unsigned col = 0xA1; col <= 0xFE; ++col) {
            const unsigned char in[2] = {static_cast<unsigned char>(row), static_cast<unsigned char>(col)};
            unsigned char o[8];
            size_t n;
            if (gb.convert(in, 2, o, sizeof o, n) && n == 4)
                out.push_back(uint32_t{o[0]} << 24 | uint32_t{o[1]} << 16 | uint32_t{o[2]} << 8 | o[3]);
        }
    if (out.empty()) {
        std::fprintf(stderr, "bench: the C library's GB2312 converter yields no hanzi\n");
        std::exit(2);
    }
    return out;
}

// For a 32 MiB cache, in-llc is 2097152 characters (8 MiB as UCS-4) and over-llc is 67108864 (256
// MiB).
size_t corpus_chars(const std::string &size, size_t llc_bytes) {
    return size == "in-llc" ? llc_bytes / 16 : llc_bytes * 2;
}

// Returns the corpora in the order of the name tables. A directory that cannot be written is not
// fatal: the texts are built in memory and a warning is printed.
std::vector<corpus> load_corpora(const std::string &dir, size_t llc_bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::vector<corpus> out;
    bool have_sources = false;
    text ascii, mixed;
    std::string ascii_origin, mixed_origin;
    // Gathers the source texts at most once, and not at all when the cache serves the whole set.
    const auto sources = [&] {
        if (have_sources) return;
        have_sources = true;
        const auto entries = all_catalogues();
        ascii = ascii_text(entries);
        ascii_origin = "msgids of " + std::string(CATALOGUES) + "/*.mo without a non-ASCII byte, repeated";
        mixed = catalogue_text(entries);
        const text man = manual_text();
        mixed.insert(mixed.end(), man.begin(), man.end());
        mixed_origin = "msgstrs of " + std::string(CATALOGUES) + "/*.mo (" + std::to_string(mixed.size() - man.size()) +
                       " chars) and " + MANUALS + "/man*/*.gz troff source (" + std::to_string(man.size()) +
                       " chars), repeated";
        // The two sources fall back separately, as a machine may have enough of one and too little
        // of the other.
        if (mixed.size() < MIN_SOURCE_CHARS) {
            mixed = synthetic_text(1);
            mixed_origin = "synthetic: GB2312 hanzi runs and ASCII words (no zh_CN catalogues or manual pages)";
        }
        if (ascii.size() < MIN_SOURCE_CHARS) {
            ascii.clear();
            // With eight words to a hanzi run, about 45 of 51 characters in a round are ASCII, so
            // plenty remains once the hanzi are dropped.
            for (uint32_t c : synthetic_text(8))
                if (c < 0x80) ascii.push_back(c);
            ascii_origin = "synthetic: ASCII words (no zh_CN catalogues)";
        }
        if (!write_file(dir + "/mixed-source.ucs4be", to_ucs4be(mixed)) ||
            !write_file(dir + "/mixed-source.origin", bytes(mixed_origin.begin(), mixed_origin.end())))
            std::fprintf(stderr, "bench: cannot cache the mixed source in %s\n", dir.c_str());
    };
    for (const char *name : CORPUS_NAMES) {
        for (const char *size : SIZE_NAMES) {
            corpus c;
            c.name = name;
            c.size = size;
            const size_t chars = corpus_chars(size, llc_bytes);
            const std::string base = dir + "/" + c.file_stem();
            bytes origin;
            // A cached corpus is accepted on its length. A different cache size therefore causes a
            // rebuild, but a changed generator does not: delete the cached files after editing
            // one.
            if (read_file(base + ".ucs4be", c.ucs4be) && c.ucs4be.size() == chars * 4 &&
                read_file(base + ".origin", origin) && fs::exists(dir + "/mixed-source.ucs4be")) {
                c.origin.assign(origin.begin(), origin.end());
                out.push_back(std::move(c));
                continue;
            }
            // Runs even for hanzi, which uses none of these texts, because it also writes the
            // mixed-source.ucs4be that the check above asks for.
            sources();
            text t;
            const std::string n = name;
            if (n == "ascii") {
                t = fitted(ascii, chars);
                c.origin = ascii_origin;
            } else if (n == "mixed") {
                t = fitted(mixed, chars);
                c.origin = mixed_origin;
            } else if (n == "hanzi") {
                t = hanzi_text(chars);
                c.origin = "GB2312 hanzi, uniform pseudo-random draw, fixed seed";
            } else {
                t = lacking_text(mixed, chars);
                c.origin = "stress case: mixed with 30% of characters replaced, 3/4 traditional-only hanzi, 1/4 U+20AC";
            }
            // The lengths differ when fitted was given an empty base.
            if (t.size() != chars) {
                std::fprintf(stderr, "bench: no text for corpus %s\n", c.key().c_str());
                std::exit(2);
            }
            c.ucs4be = to_ucs4be(t);
            if (!write_file(base + ".ucs4be", c.ucs4be) ||
                !write_file(base + ".origin", bytes(c.origin.begin(), c.origin.end())))
                std::fprintf(stderr, "bench: cannot cache %s in %s\n", c.key().c_str(), dir.c_str());
            out.push_back(std::move(c));
        }
    }
    return out;
}

namespace {

// A missing or empty file gives an empty string, which ends up as level 0 or size 0 below.
std::string first_line(const std::string &path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// Reads sysfs sizes: 512K gives 524288. Text without leading digits gives 0.
size_t parse_size(const std::string &s) {
    size_t n = 0, i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') n = n * 10 + static_cast<size_t>(s[i++] - '0');
    if (i < s.size() && (s[i] == 'K' || s[i] == 'k')) n <<= 10;
    if (i < s.size() && s[i] == 'M') n <<= 20;
    return n;
}

}  // namespace

size_t last_level_cache_bytes(std::string *described) {
    int best_level = 0;
    size_t best = 0;
    std::string shared;
    const std::string root = "/sys/devices/system/cpu/cpu0/cache";
    for (int i = 0; i < 16; ++i) {
        const std::string d = root + "/index" + std::to_string(i);
        if (!fs::exists(d)) continue;
        if (first_line(d + "/type") == "Instruction") continue;
        const int level = std::atoi(first_line(d + "/level").c_str());
        const size_t size = parse_size(first_line(d + "/size"));
        // Passing over a zero size keeps an entry without a readable size from hiding a lower
        // level whose size is known.
        if (level > best_level && size) {
            best_level = level;
            best = size;
            shared = first_line(d + "/shared_cpu_list");
        }
    }
    if (best) {
        if (described)
            *described = "L" + std::to_string(best_level) + " " + std::to_string(best >> 10) + " KiB, shared by CPUs " +
                         shared + " (" + root + ")";
        return best;
    }
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // sysconf gives 0 or -1 for a level it does not know, so L2 stands in for a missing L3.
    best = static_cast<size_t>(l3 > 0 ? l3 : l2 > 0 ? l2 : 0);
    if (described) *described = best ? std::to_string(best >> 10) + " KiB (sysconf)" : "unknown";
    return best;
}

std::string processor_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line, model, family, number;
    const auto value = [](const std::string &l) {
        const size_t colon = l.find(':');
        if (colon == std::string::npos) return std::string();
        const size_t start = l.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : l.substr(start);
    };
    // The blank line ends the first processor's block, and the rest of the file is not read.
    while (std::getline(f, line) && !line.empty()) {
        // This test has to precede the one for plain "model", which a "model name" line would also
        // satisfy: it has a blank at position 5 too.
        if (line.rfind("model name", 0) == 0)
            model = value(line);
        else if (line.rfind("cpu family", 0) == 0)
            family = value(line);
        else if (line.rfind("model", 0) == 0 && line.find_first_of(" \t") == 5)
            number = value(line);
    }
    if (model.empty()) return "unknown processor";
    if (!family.empty()) model += " (family " + family + ", model " + number + ")";
    return model;
}

}  // namespace icvbench
