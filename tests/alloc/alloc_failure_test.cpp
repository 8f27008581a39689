// Every allocation an open makes fails in turn: the open reports ENOMEM,
// returns the all-ones pointer and leaves nothing allocated or loaded.
// malloc, calloc and free of the engine and codecs are wrapped at link time.

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "icv_binding.h"
#include "icvhz/iconv_module.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void __real_free(void *);
}

namespace {

bool armed = false;
int fail_at = -1;   // index of the allocation that fails, -1 for none
int made = 0;       // allocations attempted while armed
std::vector<void *> *live = nullptr;

void *track(void *p) {
    if (p && live) live->push_back(p);
    return p;
}

}  // namespace

extern "C" void *__wrap_malloc(size_t n) {
    if (!armed) return __real_malloc(n);
    if (made++ == fail_at) return nullptr;
    return track(__real_malloc(n));
}

extern "C" void *__wrap_calloc(size_t n, size_t size) {
    if (!armed) return __real_calloc(n, size);
    if (made++ == fail_at) return nullptr;
    return track(__real_calloc(n, size));
}

extern "C" void __wrap_free(void *p) {
    if (live) {
        auto it = std::find(live->begin(), live->end(), p);
        if (it != live->end()) live->erase(it);
    }
    __real_free(p);
}

namespace {

bool translit_loaded() {
    void *h = dlopen(ICV_TEST_TRANSLIT_STUB, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

struct open_path {
    const char *name;
    std::function<generic_iconv_state *()> open;
};

// Runs an open with the n-th allocation failing, for every n it reaches, and
// checks what each failure leaves behind.
void fail_each_allocation(const open_path &path) {
    std::vector<void *> owned;
    live = &owned;
    // How many allocations does a successful open make?
    armed = true, fail_at = -1, made = 0;
    generic_iconv_state *ok = path.open();
    armed = false;
    ASSERT_NE(ok, ICV_INVALID_HANDLE) << path.name;
    const int total = made;
    EXPECT_GE(total, 2) << path.name << ": the state and at least one codec's data";
    EXPECT_TRUE(translit_loaded()) << "the stub library should be loaded by a working open";
    _icv_close(ok);
    EXPECT_TRUE(owned.empty()) << path.name << ": close leaked";
    EXPECT_FALSE(translit_loaded());

    for (int n = 0; n < total; ++n) {
        owned.clear();
        errno = 0;
        armed = true, fail_at = n, made = 0;
        generic_iconv_state *h = path.open();
        armed = false;
        EXPECT_EQ(h, ICV_INVALID_HANDLE) << path.name << ", allocation " << n;
        EXPECT_EQ(errno, ENOMEM) << path.name << ", allocation " << n;
        EXPECT_TRUE(owned.empty()) << path.name << ", allocation " << n << ": leaked";
        EXPECT_FALSE(translit_loaded()) << path.name << ", allocation " << n;
        if (h != ICV_INVALID_HANDLE) _icv_close(h);
    }
    live = nullptr;
}

TEST(AllocationFailure, EveryOpenPath) {
    // The engine's own reference, held from its load on, would hide whether
    // an open releases what it loaded.
    EXPECT_TRUE(translit_loaded()) << "the engine keeps a reference from its load on";
    icv_translit_release_own();
    ASSERT_FALSE(translit_loaded());
    const open_path paths[] = {
        {"_icv_open", [] { return _icv_open(); }},
        {"_icv_open_attr", [] { return _icv_open_attr(0x4000, nullptr); }},
        {"HZ-GB2312 to UCS-4BE", [] { return icv_open_codecs<hz_codec, ucs4_codec>(&hzgb2312_desc, &ucs4be_desc); }},
        {"UCS-4BE to UCS-4BE", [] { return icv_open_pair(&ucs4be_desc, &ucs4be_desc, nullptr, nullptr); }},
    };
    for (const open_path &p : paths) fail_each_allocation(p);
}

TEST(AllocationFailure, WholeBufferConversionReportsEnomem) {
    unsigned char in[4] = {0, 0, 0, 0x41};
    char out[8];
    std::vector<void *> owned;
    live = &owned;
    for (int n = 0; n < 3; ++n) {
        size_t il = sizeof in, ol = sizeof out;
        errno = 0;
        armed = true, fail_at = n, made = 0;
        size_t r = _icv_iconvstr(reinterpret_cast<char *>(in), &il, out, &ol, 0);
        armed = false;
        EXPECT_EQ(r, static_cast<size_t>(-1)) << "allocation " << n;
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(il, sizeof in) << "counts untouched";
        EXPECT_EQ(ol, sizeof out);
        EXPECT_TRUE(owned.empty());
    }
    live = nullptr;
}

TEST(AllocationFailure, ConversionAllocatesNothing) {
    generic_iconv_state *cd = _icv_open();
    ASSERT_NE(cd, ICV_INVALID_HANDLE);
    std::vector<unsigned char> in;
    for (uint32_t c : {0x41u, 0x4E2Du, 0x20ACu, 0xD800u, 0x7Eu, 0xFEFFu})
        for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<unsigned char>(c >> s));
    char out[256];
    armed = true, fail_at = -1, made = 0;
    for (uint32_t flags : {0u, 0x0302u, 0x1000u, 0x4000u, 0x2400u, 0xFFFFFFFFu}) {
        cd->flags = flags;
        char *ip = reinterpret_cast<char *>(in.data());
        size_t il = in.size();
        char *op = out;
        size_t ol = sizeof out;
        _icv_iconv(cd, &ip, &il, &op, &ol);
        _icv_iconv(cd, nullptr, nullptr, &op, &ol);
    }
    armed = false;
    EXPECT_EQ(made, 0);
    _icv_close(cd);
}

}  // namespace
