// Many threads, each with handles of its own, converting in pieces and
// flushing at the same time, write exactly the bytes one thread writes.  Run
// under ThreadSanitizer by fuzz/tsan.sh, this is also the race check.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "module_loader.h"

using namespace icvtest;

namespace {

constexpr int THREADS = 8;
const uint32_t FLAG_WORDS[] = {0, 0x0002, 0x0302, 0x1000, 0x4000, 0x2400, 0xFFFFFFFF};

// Text with every kind of character: ASCII, "~", GB2312, characters GB2312
// lacks (some transliterable), illegal values, marks and hex strings.
bytes mixed_text(size_t chars) {
    static const uint32_t pool[] = {'A', 'z', ' ', '\n', '~', 0x4E2D, 0x6587, 0x3000, 0x00B7,
                                    0x20AC, 0x00C0, 0x2603, 0xD800, 0xFEFF, 0x1F600, 0xE810};
    static const char *const hex[] = {"IL--41", "NI--7e", "IL--", "NI--4"};
    bytes b;
    uint32_t x = 12345;
    for (size_t i = 0; i < chars; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t pick = (x >> 16) % 20;
        if (pick >= 16) {
            for (const char *s = hex[pick - 16]; *s; ++s) b.insert(b.end(), {0, 0, 0, static_cast<unsigned char>(*s)});
            continue;
        }
        const uint32_t v = pool[pick];
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    }
    return b;
}

// One handle's session: pieces and output sizes from the seed, a flush in
// the middle and at the end; every byte written, every result.
bytes session(const loaded_module &m, uint32_t flags, const bytes &in, uint32_t seed) {
    generic_iconv_state *cd = m.open_attr(static_cast<int>(flags), nullptr);
    if (cd == ICV_INVALID_HANDLE) return {};
    bytes out;
    std::vector<char> buf(4096);
    size_t pos = 0;
    uint32_t x = seed;
    bool flushed = false;
    while (pos < in.size()) {
        x = x * 1664525u + 1013904223u;
        size_t piece = std::min<size_t>(in.size() - pos, 4 * (1 + (x >> 8) % 64));
        size_t room = 1 + (x >> 20) % 300;
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data())) + pos;
        size_t il = piece;
        char *op = buf.data();
        size_t ol = room;
        size_t r = m.iconv(cd, &ip, &il, &op, &ol);
        out.insert(out.end(), buf.data(), op);
        // The result and the error are part of what must agree.
        out.push_back(static_cast<unsigned char>(r == FAILED ? 0xF0 + (errno & 0xF) : r & 0xFF));
        const size_t used = piece - il;
        pos += used;
        if (r == FAILED && errno != E2BIG && used == 0) pos += 4;  // step over what stops it
        if (!flushed && pos > in.size() / 2) {
            op = buf.data();
            ol = buf.size();
            m.iconv(cd, nullptr, nullptr, &op, &ol);
            out.insert(out.end(), buf.data(), op);
            flushed = true;
        }
    }
    char *op = buf.data();
    size_t ol = buf.size();
    m.iconv(cd, nullptr, nullptr, &op, &ol);
    out.insert(out.end(), buf.data(), op);
    m.close(cd);
    return out;
}

bytes whole_buffer(const loaded_module &m, const bytes &in, int flags) {
    bytes out(8 * in.size() + 64);
    size_t il = in.size(), ol = out.size();
    m.iconvstr(reinterpret_cast<char *>(const_cast<unsigned char *>(in.data())), &il,
               reinterpret_cast<char *>(out.data()), &ol, flags);
    out.resize(out.size() - ol);
    out.push_back(static_cast<unsigned char>(il & 0xFF));
    return out;
}

TEST(Concurrency, ThreadsWriteWhatOneThreadWrites) {
    loaded_module fwd(module_path("UCS-4BE%HZ-GB2312"));
    loaded_module rev(module_path("HZ-GB2312%UCS-4BE"));
    const bytes text = mixed_text(6000);

    // What one thread writes, per thread seed.
    struct expectation {
        std::vector<bytes> forward, reverse;
        bytes whole;
    };
    std::vector<expectation> want(THREADS);
    std::vector<bytes> hz_input(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        for (uint32_t f : FLAG_WORDS) want[t].forward.push_back(session(fwd, f, text, 7u * t + f));
        // The reverse direction reads forward output (no restoration: plain HZ).
        hz_input[t] = session(fwd, 0, text, 1000u + t);
        for (uint32_t f : FLAG_WORDS) want[t].reverse.push_back(session(rev, f, hz_input[t], 3u * t + f));
        want[t].whole = whole_buffer(fwd, text, t % 4);
    }

    std::vector<expectation> got(THREADS);
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 2; ++round) {
                got[t] = {};
                for (uint32_t f : FLAG_WORDS) got[t].forward.push_back(session(fwd, f, text, 7u * t + f));
                for (uint32_t f : FLAG_WORDS)
                    got[t].reverse.push_back(session(rev, f, hz_input[t], 3u * t + f));
                got[t].whole = whole_buffer(fwd, text, t % 4);
            }
        });
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < THREADS; ++t) {
        ASSERT_FALSE(want[t].forward[0].empty());
        for (size_t i = 0; i < std::size(FLAG_WORDS); ++i) {
            EXPECT_EQ(got[t].forward[i], want[t].forward[i]) << "thread " << t << " flags " << std::hex << FLAG_WORDS[i];
            EXPECT_EQ(got[t].reverse[i], want[t].reverse[i]) << "thread " << t << " flags " << std::hex << FLAG_WORDS[i];
        }
        EXPECT_EQ(got[t].whole, want[t].whole) << "thread " << t;
    }
}

}  // namespace
