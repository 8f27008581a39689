// Benchmark corpora: real text found on the machine and two synthetic cases,
// each at a size that fits the last-level cache and one that does not.  Each
// is cached as NAME-SIZE.ucs4be in a directory so that every run, and the
// Python companion, reads the same bytes.
#ifndef ICVHZ_BENCH_CORPUS_H
#define ICVHZ_BENCH_CORPUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace icvbench {

using bytes = std::vector<unsigned char>;

// The names, in the order the report shows them.
inline const char *const CORPUS_NAMES[] = {"ascii", "mixed", "hanzi", "lacking"};
inline const char *const SIZE_NAMES[] = {"in-llc", "over-llc"};

struct corpus {
    std::string name;    // one of CORPUS_NAMES
    std::string size;    // one of SIZE_NAMES
    std::string origin;  // where the text came from, for the report
    bytes ucs4be;
    size_t chars() const { return ucs4be.size() / 4; }
    std::string key() const { return name + "/" + size; }
    std::string file_stem() const { return name + "-" + size; }
};

// Characters per corpus: "in-llc" is a sixteenth of the cache in characters,
// so that even its UCS-4 form takes only a quarter of it; "over-llc" is
// twice the cache in characters, so that even a one-byte-per-character form
// does not fit.
size_t corpus_chars(const std::string &size, size_t llc_bytes);

// ascii:   the msgids of the zh_CN message catalogues that are pure ASCII
//          (English), one a line;
// mixed:   the msgstrs of those catalogues and the zh_CN manual pages
//          (troff source): the real case;
// hanzi:   GB2312 hanzi only, drawn with a fixed seed;
// lacking: a stress case: mixed with about 30% of its characters replaced by
//          ones GB2312 lacks (traditional-only hanzi, U+20AC).
// The real texts are repeated (and cut) to the size.  Besides the corpora,
// the unrepeated mixed text is cached as mixed-source.ucs4be for the
// end-to-end measurements.
std::vector<corpus> load_corpora(const std::string &cache_dir, size_t llc_bytes);

// The last-level cache of cpu0 in bytes (sysfs, else sysconf), 0 if unknown.
size_t last_level_cache_bytes(std::string *described = nullptr);

// "model name" of /proc/cpuinfo with family and model numbers.
std::string processor_model();

// The 6763 GB2312 hanzi, as the C library's GB2312 converter maps them.
std::vector<uint32_t> gb2312_hanzi();

bytes to_ucs4be(const std::vector<uint32_t> &text);
std::vector<uint32_t> from_ucs4be(const bytes &data);

// Share of characters in the CJK Unified Ideographs block.
double hanzi_share(const bytes &ucs4be);

bool read_file(const std::string &path, bytes &out);
bool write_file(const std::string &path, const bytes &data);

// A small, fixed pseudo-random sequence (xorshift64*).
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
    // Uniform enough in [0, n) for corpus building.
    size_t below(size_t n) { return static_cast<size_t>((next() >> 11) % n); }
};

}  // namespace icvbench

#endif
