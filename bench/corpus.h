// Benchmark corpora: real text found on the machine, converted to UCS-4BE
// and repeated to at least MIN_CHARS characters, plus two synthetic cases.
// Each is cached as NAME.ucs4be in a directory so that every run, and the
// Python companion, reads the same bytes.
#ifndef ICVHZ_BENCH_CORPUS_H
#define ICVHZ_BENCH_CORPUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace icvbench {

using bytes = std::vector<unsigned char>;

constexpr size_t MIN_CHARS = 16u * 1024 * 1024 / 4;

struct corpus {
    std::string name;
    std::string origin;  // where the text came from, for the report
    bytes ucs4be;
    size_t chars() const { return ucs4be.size() / 4; }
};

// chinese: msgstr texts of the zh_CN message catalogues (about half hanzi);
// ascii: the zh_CN manual pages (about a tenth hanzi), or English msgids
//        with msgstrs mixed in where there are none;
// hanzi: GB2312 hanzi only, drawn with a fixed seed;
// lacking: chinese with about 30% of its characters replaced by characters
//          GB2312 lacks (traditional-only hanzi, U+20AC).
std::vector<corpus> load_corpora(const std::string &cache_dir);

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
