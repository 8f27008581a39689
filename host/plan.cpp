// Choosing the chain of steps for a pair of encoding names.

#include <strings.h>

#include <algorithm>

#include "icv_host.h"

namespace icvhost {

namespace {

constexpr uint32_t ILLEGAL_POLICY_BITS = CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_CHAR | CB_ILLEGAL_REPLACE_HEX;
constexpr uint32_t RESTORE_BITS = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;

std::string join(const std::vector<std::string> &dirs) {
    std::string s;
    for (const std::string &d : dirs) s += (s.empty() ? "" : ":") + d;
    return s.empty() ? "(no directory)" : s;
}

// A chain goes through UCS-4BE between two other encodings, or between an
// encoding and itself (which reads it and writes it anew: HZ from other
// writers normalised, UTF-8 cleaned with -c).
bool chain_allowed(std::string_view from, std::string_view to) {
    return !same_encoding(from, UCS4BE_NAME) && !same_encoding(to, UCS4BE_NAME);
}

// An encoding of the modules' own, never handed to the C library.
bool module_encoding(const std::vector<module_info> &mods, std::string_view name) {
    return std::any_of(mods.begin(), mods.end(), [&](const module_info &m) {
        return same_encoding(m.from, name) || same_encoding(m.to, name);
    });
}

}  // namespace

std::optional<plan> make_plan(const std::vector<std::string> &dirs, std::string_view from, std::string_view to,
                              uint32_t flags, std::string &error) {
    for (std::string_view n : {from, to}) {
        if (!valid_encoding_name(n)) {
            error = "invalid encoding name \"" + std::string(n) + "\"";
            return std::nullopt;
        }
    }
    std::vector<std::pair<module_info, uint32_t>> chain;
    // The C library's side of a chain: which end, and its flag word.
    enum { no_libc, libc_first, libc_last } libc = no_libc;
    uint32_t libc_flags = 0;
    if (std::optional<module_info> direct = find_module(dirs, from, to)) {
        chain.emplace_back(std::move(*direct), flags);
    } else if (chain_allowed(from, to)) {
        std::optional<module_info> first = find_module(dirs, from, UCS4BE_NAME);
        std::optional<module_info> second = first ? find_module(dirs, UCS4BE_NAME, to) : std::nullopt;
        if (second) {
            chain.emplace_back(std::move(*first), flags & ~RESTORE_BITS);
            chain.emplace_back(std::move(*second), flags & ~ILLEGAL_POLICY_BITS);
        }
    }
    if (chain.empty()) {
        // The other side through iconv(3), by UTF-8.
        const std::vector<module_info> mods = list_modules(dirs);
        if (!module_encoding(mods, from) && !same_encoding(to, UTF8_NAME)) {
            std::optional<module_info> m = find_module(dirs, UTF8_NAME, to);
            if (m && libc_knows(from, true)) {
                chain.emplace_back(std::move(*m), flags & ~ILLEGAL_POLICY_BITS);
                libc = libc_first;
                libc_flags = flags & ~RESTORE_BITS;
            }
        } else if (!module_encoding(mods, to) && !same_encoding(from, UTF8_NAME)) {
            std::optional<module_info> m = find_module(dirs, from, UTF8_NAME);
            if (m && libc_knows(to, false)) {
                chain.emplace_back(std::move(*m), flags & ~RESTORE_BITS);
                libc = libc_last;
                libc_flags = flags & ~ILLEGAL_POLICY_BITS;
            }
        }
    }
    if (chain.empty()) {
        // In the names the user typed: module file names are the host's business.
        error = "no conversion from " + std::string(from) + " to " + std::string(to) +
                " among the modules in " + join(dirs) + " (icvconv -l lists what there is)";
        return std::nullopt;
    }

    plan p;
    auto add = [&](std::unique_ptr<step> s, uint32_t step_flags) {
        p.description += (p.description.empty() ? "" : ", then ") + s->name();
        p.steps.push_back(std::move(s));
        p.step_flags.push_back(step_flags);
    };
    if (libc == libc_first) {
        std::unique_ptr<step> s = make_libc_step(from, true, libc_flags, error);
        if (!s) return std::nullopt;
        add(std::move(s), libc_flags);
    }
    for (auto &[info, step_flags] : chain) {
        std::shared_ptr<module> m = module::load(info.path, error);
        if (!m) return std::nullopt;
        std::unique_ptr<step> s = make_module_step(std::move(m), step_flags, error);
        if (!s) return std::nullopt;
        add(std::move(s), step_flags);
        p.modules.push_back(info);
    }
    if (libc == libc_last) {
        std::unique_ptr<step> s = make_libc_step(to, false, libc_flags, error);
        if (!s) return std::nullopt;
        add(std::move(s), libc_flags);
    }
    return p;
}

// The same choice as make_plan, so that what is listed is what a conversion
// would use.
std::vector<conversion> list_conversions(const std::vector<std::string> &dirs) {
    std::vector<conversion> found;
    auto add = [&](std::string from, std::string to, std::string how) {
        for (const conversion &c : found)
            if (same_encoding(c.from, from) && same_encoding(c.to, to)) return;
        found.push_back({std::move(from), std::move(to), std::move(how)});
    };
    const std::vector<module_info> mods = list_modules(dirs);
    for (const module_info &m : mods)
        add(canonical_encoding(m.from), canonical_encoding(m.to), "module " + m.path);
    for (const module_info &a : mods) {
        if (!same_encoding(a.to, UCS4BE_NAME)) continue;
        for (const module_info &b : mods)
            if (same_encoding(b.from, UCS4BE_NAME) && chain_allowed(a.from, b.to))
                add(canonical_encoding(a.from), canonical_encoding(b.to),
                    "module " + a.path + ", then module " + b.path);
    }
    std::sort(found.begin(), found.end(), [](const conversion &a, const conversion &b) {
        const int f = strcasecmp(a.from.c_str(), b.from.c_str());
        return f != 0 ? f < 0 : strcasecmp(a.to.c_str(), b.to.c_str()) < 0;
    });
    return found;
}

}  // namespace icvhost
