// Helpers of the bridge tests: UTF-8 and UCS-4BE by hand, the expected HZ
// text from the project's own forward module, the zh_CN corpus.
#ifndef ICVHZ_TESTS_GCONV_TEST_UTIL_H
#define ICVHZ_TESTS_GCONV_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_loader.h"

namespace gconvtest {

using icvtest::bytes;

// Code points of valid UTF-8; throws on anything else.
inline std::u32string utf8_decode(const std::string &s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte gives n, the number of continuation bytes: 0xE4 shifted right by 4 is 14,
        // so n is 2. A stray continuation byte such as 0x80 fits no class and gets -1.
        int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // The last byte of the sequence is at i + n, so a sequence cut off by the end of the
        // string throws here, before the loop below could index past it.
        if (n < 0 || i + static_cast<size_t>(n) >= s.size())
            throw std::runtime_error("bad UTF-8");
        // The mask narrows with the length: 0x1F, 0x0F, 0x07 for n of 1, 2, 3. E4 B8 AD starts as
        // 4, becomes 0x138 and ends as 0x4E2D.
        char32_t c = n == 0 ? b : b & (0x3F >> n);
        for (int k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((t & 0xC0) != 0x80) throw std::runtime_error("bad UTF-8");
            c = (c << 6) | (t & 0x3F);
        }
        out.push_back(c);
        i += static_cast<size_t>(n) + 1;
    }
    return out;
}

// Inverse of utf8_decode: the lead byte takes the top bits and each further byte the next six, so
// U+4E2D gives E4 B8 AD.
inline std::string utf8_encode(const std::u32string &s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline std::string to_string(const bytes &b) { return std::string(b.begin(), b.end()); }

// The project's own forward module, whole text in one call and a flush.
struct forward_result {
    // Includes what the flush wrote, so a text ending inside a GB2312 run ends in "~}".
    std::string hz;
    size_t count = 0;  // the module's non-identical count, in characters
};

// One handle for many texts: the flush after each text resets it.
class forward_encoder {
public:
    // Keeps a reference to the module, which must outlive the encoder because the destructor
    // closes the handle through it.
    explicit forward_encoder(const icvtest::loaded_module &m, int flags = 0) : m_(m) {
        cd_ = m_.open_attr(flags, nullptr);
        if (cd_ == ICV_INVALID_HANDLE) throw std::runtime_error("module open failed");
    }
    ~forward_encoder() { m_.close(cd_); }
    // A copy would close the same handle a second time.
    forward_encoder(const forward_encoder &) = delete;
    forward_encoder &operator=(const forward_encoder &) = delete;

    forward_result operator()(const std::u32string &text) {
        const bytes in = icvtest::ucs4be(text);
        // Eight output bytes per four-byte character, plus 64 that leave room for the flush even
        // after a short text.
        out_.resize(in.size() * 2 + 64);
        char *ip = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
        size_t il = in.size();
        char *op = out_.data();
        size_t ol = out_.size();
        // An empty vector may hand out a null pointer, which iconv takes as a request to reset, so
        // empty text goes straight to the flush.
        const size_t r = in.empty() ? 0 : m_.iconv(cd_, &ip, &il, &op, &ol);
        // Continues at op with the room left, so the closing shift lands directly behind the text.
        const size_t r2 = m_.iconv(cd_, nullptr, nullptr, &op, &ol);
        if (r == icvtest::FAILED || r2 == icvtest::FAILED || il != 0)
            throw std::runtime_error("module conversion failed");
        // The module counts in input bytes, four to a character: 12 means 3 characters. The text
        // is copied out, so the next call may overwrite the buffer.
        return {std::string(out_.data(), static_cast<size_t>(op - out_.data())), r / 4};
    }

private:
    const icvtest::loaded_module &m_;
    generic_iconv_state *cd_;
    std::vector<char> out_;
};

// Opens and closes a handle for each text; a loop over many texts is cheaper with one
// forward_encoder.
inline forward_result forward(const icvtest::loaded_module &m, const std::u32string &text,
                              int flags = 0) {
    return forward_encoder(m, flags)(text);
}

// The project's own reverse module's reading of HZ text.
inline std::u32string backward(const icvtest::loaded_module &m, const std::string &hz) {
    generic_iconv_state *cd = m.open();
    if (cd == ICV_INVALID_HANDLE) throw std::runtime_error("module open failed");
    // The widest growth is one ASCII byte becoming four bytes of UCS-4; a two-byte character also
    // becomes four.
    const icvtest::call_result r = icvtest::convert_once(m, cd, icvtest::as_bytes(hz), hz.size() * 4 + 16);
    // Closed before the result is checked, so that the throw below does not leak the handle.
    m.close(cd);
    if (r.err != 0 || r.in_left != 0) throw std::runtime_error("module could not read the HZ text");
    std::u32string text;
    // Testing i + 3 against the size keeps all four reads in range and avoids the unsigned wrap
    // that size() - 3 would have on empty output.
    for (size_t i = 0; i + 3 < r.out.size(); i += 4)
        text.push_back(static_cast<char32_t>((uint32_t{r.out[i]} << 24) | (uint32_t{r.out[i + 1]} << 16) |
                                             (uint32_t{r.out[i + 2]} << 8) | r.out[i + 3]));
    return text;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// Lines of real Chinese text from the machine's zh_CN catalogues and manual
// pages (tests/gconv/zh_corpus.py), split at line feeds.
inline std::vector<std::u32string> corpus_lines(const std::string &scratch, size_t size) {
    const std::string cmd = "python3 '" ICV_TEST_SOURCE_DIR "/tests/gconv/zh_corpus.py' '" + scratch +
                            "' " + std::to_string(size);
    // Without this stop, a scratch file left by an earlier run could be read as the new corpus.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("corpus script failed");
    std::vector<std::u32string> lines;
    std::istringstream text(read_file(scratch));
    // getline drops the line feed, so no entry contains one; blank lines stay as empty strings,
    // and malformed UTF-8 throws.
    for (std::string line; std::getline(text, line);) lines.push_back(utf8_decode(line));
    return lines;
}

}  // namespace gconvtest

#endif
