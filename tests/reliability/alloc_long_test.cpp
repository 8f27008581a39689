// Converting allocates nothing, over megabytes of text in both directions and
// every flag word that selects a different path: pieces, small output room
// (E2BIG and its retry), flushes, resets and flag changes between calls.
// malloc, calloc, realloc and free of the engine and codecs are wrapped at
// link time and counted while a conversion runs.

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "icv_binding.h"
#include "icvhz/iconv_module.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
}

namespace {
bool armed = false;
size_t calls = 0;
}  // namespace

extern "C" void *__wrap_malloc(size_t n) {
    calls += armed;
    return __real_malloc(n);
}
extern "C" void *__wrap_calloc(size_t n, size_t s) {
    calls += armed;
    return __real_calloc(n, s);
}
extern "C" void *__wrap_realloc(void *p, size_t n) {
    calls += armed;
    return __real_realloc(p, n);
}
extern "C" void __wrap_free(void *p) {
    calls += armed;
    __real_free(p);
}

namespace {

using bytes = std::vector<unsigned char>;

const uint32_t FLAG_WORDS[] = {0,      0x0001, 0x0002, 0x0100, 0x0200, 0x0302, 0x0800, 0x1000,
                               0x1200, 0x4000, 0x5000, 0x0400, 0x2000, 0x2400, 0xFFFFFFFF};

bytes mixed_ucs4(size_t chars) {
    static const uint32_t pool[] = {'A', 'z', ' ', '\n', '~', '0', 0x4E2D, 0x6587, 0x3000, 0x00B7,
                                    0x20AC, 0x00C0, 0x2603, 0xD800, 0xFEFF, 0x1F600, 0xE810, 0};
    static const char *const hex[] = {"IL--41", "NI--7e", "IL--", "NI--4", "IL--FF"};
    bytes b;
    uint32_t x = 99;
    while (b.size() < 4 * chars) {
        x = x * 1103515245u + 12345u;
        const uint32_t pick = (x >> 16) % 24;
        if (pick >= 18) {
            for (const char *s = hex[(pick - 18) % 5]; *s; ++s)
                b.insert(b.end(), {0, 0, 0, static_cast<unsigned char>(*s)});
            continue;
        }
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(pool[pick] >> s));
    }
    return b;
}

// Converts all of in through cd in pieces; returns the bytes written.  Only
// the conversion calls, flushes and control requests run while armed.
bytes drive(generic_iconv_state *cd, const bytes &in, size_t step_on_error, size_t &counted) {
    bytes out;
    std::vector<char> buf(1 << 16);
    size_t pos = 0;
    uint32_t x = 7;
    int n = 0;
    while (pos < in.size()) {
        x = x * 1664525u + 1013904223u;
        const size_t piece = std::min<size_t>(in.size() - pos, 1 + (x >> 8) % 8192);
        const size_t room = (x >> 24) % 4 == 0 ? 1 + (x >> 4) % 7 : 1 + (x >> 4) % buf.size();
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data())) + pos;
        size_t il = piece;
        char *op = buf.data();
        size_t ol = room;
        armed = true;
        const size_t r = _icv_iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        if (++n % 50 == 0) {  // end a stream now and then, or change nothing
            char *fp = op;
            size_t fl = buf.data() + buf.size() - op;
            _icv_iconv(cd, nullptr, nullptr, &fp, &fl);
            op = fp;
            int v = 0;
            _icv_iconvctl(cd, REQ_GET_FLAGS, &v);
            _icv_iconvctl(cd, REQ_SET_FLAGS, &v);
        }
        armed = false;
        out.insert(out.end(), buf.data(), op);
        pos += piece - il;
        if (r == static_cast<size_t>(-1) && err != E2BIG && il == piece)
            pos += std::min(step_on_error, in.size() - pos);  // step over the stopping bytes
    }
    char *op = buf.data();
    size_t ol = buf.size();
    armed = true;
    _icv_iconv(cd, nullptr, nullptr, &op, &ol);
    armed = false;
    out.insert(out.end(), buf.data(), op);
    counted += out.size();
    return out;
}

TEST(Allocation, LongConversionsAllocateNothing) {
    const bytes text = mixed_ucs4(1 << 18);  // one MiB of UCS-4BE
    size_t converted = 0;
    bytes hz;
    for (uint32_t flags : FLAG_WORDS) {
        generic_iconv_state *cd = _icv_open_attr(static_cast<int>(flags), nullptr);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        // Transliteration must really run through the library.
        ASSERT_NE(cd->translit_fn, nullptr) << "the build tree's transliteration library did not load";
        calls = 0;
        bytes out = drive(cd, text, 4, converted);
        converted += text.size();
        EXPECT_EQ(calls, 0u) << "UCS-4BE to HZ-GB2312, flags " << std::hex << flags;
        EXPECT_FALSE(out.empty());
        if (flags == 0) hz = out;
        _icv_close(cd);
    }
    for (uint32_t flags : FLAG_WORDS) {
        generic_iconv_state *cd = icv_open_codecs<hz_codec, ucs4_codec>(&hzgb2312_desc, &ucs4be_desc);
        ASSERT_NE(cd, ICV_INVALID_HANDLE);
        cd->flags = flags;
        calls = 0;
        bytes out = drive(cd, hz, 1, converted);
        converted += hz.size();
        EXPECT_EQ(calls, 0u) << "HZ-GB2312 to UCS-4BE, flags " << std::hex << flags;
        EXPECT_FALSE(out.empty());
        _icv_close(cd);
    }
    EXPECT_GT(converted, size_t{20} << 20) << "bytes read and written";
}

}  // namespace
