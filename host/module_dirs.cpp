// Module names and directories: which files are modules, and where to look.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "icv_host.h"

#if !defined(ICV_HOST_BUILD_ROOT) || !defined(ICV_HOST_BUILD_MODULE_DIR) || \
    !defined(ICV_HOST_INSTALL_MODULE_DIR) || !defined(ICV_HOST_BIN_TO_MODULE_DIR)
#error "the build must say where modules are built and installed"
#endif

namespace icvhost {

namespace {

// A module file is named FROM%TO.so, so its name alone tells what it converts; neither listing nor
// finding opens the file.
constexpr std::string_view SUFFIX = ".so";

bool is_dir(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_regular(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// Returns an empty string when the path does not resolve; callers test for that instead of an
// error code.
std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string lower(std::string_view s) {
    std::string r(s);
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char &c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// "FROM%TO.so" with two valid names, else nothing.
std::optional<std::pair<std::string, std::string>> split_module_file(std::string_view file) {
    // The "<=" also turns away a file called just ".so", whose stem would be empty.
    if (file.size() <= SUFFIX.size() || file.substr(file.size() - SUFFIX.size()) != SUFFIX)
        return std::nullopt;
    std::string_view stem = file.substr(0, file.size() - SUFFIX.size());
    // The first "%" splits the stem. In "A%B%C.so" the second half is "B%C", which
    // valid_encoding_name refuses because of its "%".
    size_t pct = stem.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    std::string_view from = stem.substr(0, pct);
    std::string_view to = stem.substr(pct + 1);
    if (!valid_encoding_name(from) || !valid_encoding_name(to)) return std::nullopt;
    return std::make_pair(std::string(from), std::string(to));
}

template <typename F>
void for_each_entry(const std::string &dir, F &&f) {
    DIR *d = opendir(dir.c_str());
    // A directory that is missing or cannot be read counts as an empty one, so callers may pass
    // directories that do not exist.
    if (!d) return;
    // Names are copied because a later readdir may overwrite the entry it returned before.
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());  // a stable answer whatever readdir's order
    for (const std::string &n : names) f(n);
}

}  // namespace

bool valid_encoding_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (name.find("..") != std::string_view::npos) return false;
    // Unsigned, so bytes from 0x80 up compare as large and are refused; what passes is 0x21 to
    // 0x7E without "/" and "%".
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == '%') return false;
    return true;
}

std::vector<std::string> split_dir_list(std::string_view list) {
    std::vector<std::string> dirs;
    while (!list.empty()) {
        size_t colon = list.find(':');
        // Without a colon the count is npos and the part is the whole rest. "/a::/b:" gives "/a"
        // and "/b": empty parts are dropped.
        std::string_view part = list.substr(0, colon);
        if (!part.empty()) dirs.emplace_back(part);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return dirs;
}

std::vector<std::string> default_module_dirs() {
    std::vector<std::string> dirs;
    // Compares resolved paths, so two spellings or a symbolic link to one directory are entered
    // once. A directory that does not resolve is still added.
    auto add = [&](const std::string &d) {
        if (d.empty()) return;
        std::string r = real(d);
        for (const std::string &have : dirs)
            if (real(have) == r && !r.empty()) return;
        dirs.push_back(d);
    };
    const std::string exe = real("/proc/self/exe");
    const std::string exe_dir = exe.substr(0, exe.rfind('/'));
    // An installed program finds the modules installed beside it, wherever the
    // tree was installed to.
    const std::string rel = ICV_HOST_BIN_TO_MODULE_DIR;
    if (!exe.empty() && !rel.empty() && is_dir(exe_dir + "/" + rel)) add(real(exe_dir + "/" + rel));
    // A program in the build tree uses the build tree's modules.
    const std::string build_root = real(ICV_HOST_BUILD_ROOT);
    // The "/" after the root keeps a program in /src/build2 from matching the root /src/build.
    if (!exe.empty() && !build_root.empty() && exe.compare(0, build_root.size() + 1, build_root + "/") == 0 &&
        is_dir(ICV_HOST_BUILD_MODULE_DIR))
        add(ICV_HOST_BUILD_MODULE_DIR);
    add(ICV_HOST_INSTALL_MODULE_DIR);
    return dirs;
}

std::vector<module_info> list_modules(const std::vector<std::string> &dirs) {
    std::vector<module_info> found;
    std::vector<std::string> keys;
    for (const std::string &dir : dirs) {
        for_each_entry(dir, [&](const std::string &file) {
            auto names = split_module_file(file);
            if (!names) return;
            std::string path = dir + "/" + file;
            // Tested before the key is recorded, so a directory with a module's name does not hide
            // a real module found later.
            if (!is_regular(path)) return;
            // Aliases and letter case fold into one key: "HZ%UCS-4.so" and "HZ-GB2312%UCS-4BE.so"
            // both give "hz-gb2312%ucs-4be". The first one met is kept, so earlier directories
            // win.
            std::string key = lower(canonical_encoding(names->first) + "%" + canonical_encoding(names->second));
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
            keys.push_back(key);
            found.push_back({names->first, names->second, path});
        });
    }
    std::sort(found.begin(), found.end(), [](const module_info &a, const module_info &b) {
        return lower(a.from + "%" + a.to) < lower(b.from + "%" + b.to);
    });
    return found;
}

std::optional<module_info> find_module(const std::vector<std::string> &dirs, std::string_view from,
                                       std::string_view to) {
    if (!valid_encoding_name(from) || !valid_encoding_name(to)) return std::nullopt;
    for (const std::string &dir : dirs) {
        // Reset for each directory: an alias match in an earlier directory beats the exact
        // spelling in a later one.
        std::optional<module_info> exact, other;
        for_each_entry(dir, [&](const std::string &file) {
            auto names = split_module_file(file);
            if (!names || !same_encoding(names->first, from) || !same_encoding(names->second, to)) return;
            std::string path = dir + "/" + file;
            if (!is_regular(path)) return;
            module_info m{names->first, names->second, path};
            if (names->first == from && names->second == to && !exact) exact = m;
            // Asked for UCS-4BE where both "UTF-8%UCS-4.so" and "UTF-8%UCS-4BE.so" exist, the
            // first becomes the fallback and the second, spelled as asked, is returned.
            if (!other) other = m;
        });
        if (exact) return exact;
        if (other) return other;
    }
    return std::nullopt;
}

}  // namespace icvhost
