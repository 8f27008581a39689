// The modules alone, called as the Python codecs call them: input given in
// pieces of IN bytes (encoding) or output room of OUT bytes per call
// (decoding), then the end-of-stream call; the best of REPS runs.  Shows
// what the codecs' figures are made of.  Built and run by hand:
//
//   g++ -O2 -std=c++20 python/bench/engine_calls.cpp -o build/engine_calls -ldl
//   build/engine_calls build/iconv UCS-4BE%HZ-GB2312.so FILE IN OUT REPS CHARS
//
// CHARS: the characters FILE holds (the figure is ns per character).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using open_fn = void *(*)(int, void *);
using iconv_fn = size_t (*)(void *, char **, size_t *, char **, size_t *);

static double now_ns() {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char **argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s MODULE_DIR MODULE FILE IN OUT REPS CHARS\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1], mod = argv[2], file = argv[3];
    const size_t in_piece = std::strtoul(argv[4], nullptr, 10), out_room = std::strtoul(argv[5], nullptr, 10);
    const int reps = std::atoi(argv[6]);
    const double chars = std::strtod(argv[7], nullptr);
    void *h = dlopen((dir + "/" + mod).c_str(), RTLD_NOW);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto open_attr = reinterpret_cast<open_fn>(dlsym(h, "_icv_open_attr"));
    auto conv = reinterpret_cast<iconv_fn>(dlsym(h, "_icv_iconv"));
    std::ifstream f(file, std::ios::binary);
    std::vector<char> in((std::istreambuf_iterator<char>(f)), {});
    std::vector<char> out(std::max(in.size() * 4, out_room) + 64);
    void *cd = open_attr(1 /* CB_ILLEGAL_REPLACE_CHAR */, nullptr);
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const double t0 = now_ns();
        char *ip = in.data(), *op = out.data();
        size_t left = in.size();
        while (left) {
            size_t piece = std::min(left, in_piece), piece_left = piece, room = out_room;
            conv(cd, &ip, &piece_left, &op, &room);
            left -= piece - piece_left;
            if (op > out.data() + out.size() - out_room) op = out.data();
        }
        size_t room = 64;
        conv(cd, nullptr, nullptr, &op, &room);
        best = std::min(best, now_ns() - t0);
    }
    std::printf("%s %s in=%zu out=%zu: %.3f ns/char\n", mod.c_str(), file.c_str(), in_piece, out_room, best / chars);
}
