// The transliteration library: found once per loaded object, loaded by
// every open.

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "icv_binding.h"

namespace {

// Where the transliteration library comes from.  This code runs inside
// every program that calls iconv, set-user-ID ones included, so it reads no
// environment variable and loads only by absolute path: first the path
// beside the object this engine is linked into (icv_translit_beside,
// relative to that object's directory), then the configured one.  The
// object keeps one reference of its own from load to unload, so that the
// load of an open is a reference count and not a mapping.
struct translit_home {
    char beside[PATH_MAX];  // absolute, or empty when there is none
    const char *held_path;  // the path of the own reference
    void *held;             // the own reference, or null
};
// Written only by the object's constructor and destructor (and by the test
// hook below), when no open can run; every open only reads it.
translit_home icv_translit_home;

void *try_load(const char *path) {
    if (path[0] != '/') return nullptr;
    void *lib = dlopen(path, RTLD_LAZY);
    // The caller's next dlerror() must not see our miss.
    if (!lib) dlerror();
    return lib;
}

// The object's own directory, from the loader's record of it.  A name the
// loader got relative is resolved now, while the load that used it runs.
void find_beside(translit_home &h) {
    h.beside[0] = '\0';
    if (icv_translit_beside[0] == '\0') return;
    Dl_info info;
    if (dladdr(&icv_translit_home, &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
        return;
    char resolved[PATH_MAX];
    const char *self = info.dli_fname;
    if (self[0] != '/') {
        if (realpath(self, resolved) == nullptr) return;
        self = resolved;
    }
    const char *slash = strrchr(self, '/');
    const size_t dir_len = static_cast<size_t>(slash - self) + 1;
    const size_t rest = strlen(icv_translit_beside);
    if (dir_len + rest >= sizeof h.beside) return;
    memcpy(h.beside, self, dir_len);
    memcpy(h.beside + dir_len, icv_translit_beside, rest + 1);
}

void *load_by_rule(const translit_home &h, const char **path) {
    void *lib = nullptr;
    if (h.beside[0] != '\0' && (lib = try_load(h.beside)) != nullptr) {
        *path = h.beside;
        return lib;
    }
    if (strcmp(h.beside, icv_translit_path) != 0 && (lib = try_load(icv_translit_path)) != nullptr)
        *path = icv_translit_path;
    return lib;
}

__attribute__((constructor)) void take_own_reference() {
    const int saved_errno = errno;
    find_beside(icv_translit_home);
    icv_translit_home.held = load_by_rule(icv_translit_home, &icv_translit_home.held_path);
    errno = saved_errno;
}

__attribute__((destructor)) void drop_own_reference() { icv_translit_release_own(); }

}  // namespace

void *icv_translit_open(void) {
    const int saved_errno = errno;
    const translit_home &h = icv_translit_home;
    const char *unused = nullptr;
    // With the own reference held this finds the loaded library by its name.
    void *lib = h.held ? try_load(h.held_path) : load_by_rule(h, &unused);
    errno = saved_errno;
    return lib;
}

void icv_translit_release_own(void) {
    void *held = icv_translit_home.held;
    icv_translit_home.held = nullptr;
    icv_translit_home.held_path = nullptr;
    if (held) dlclose(held);
}
