// Choosing the chain of steps for a pair of encoding names.

#include <strings.h>

#include <algorithm>

#include "icv_host.h"

namespace icvhost {

namespace {

constexpr uint32_t RESTORE_BITS = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;

std::string join(const std::vector<std::string> &dirs) {
    std::string s;
    for (const std::string &d : dirs) s += (s.empty() ? "" : ":") + d;
    return s.empty() ? "(no directory)" : s;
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
    enum class shape { module, decode, encode, decode_module, module_encode } how;
    std::optional<module_info> mi = find_module(dirs, from, to);
    if (mi) {
        how = shape::module;
    } else if (is_utf8_name(from) && same_encoding(to, UCS4BE_NAME)) {
        how = shape::decode;
    } else if (same_encoding(from, UCS4BE_NAME) && is_utf8_name(to)) {
        how = shape::encode;
    } else if (is_utf8_name(from) && !is_utf8_name(to) && (mi = find_module(dirs, UCS4BE_NAME, to))) {
        how = shape::decode_module;
    } else if (is_utf8_name(to) && !is_utf8_name(from) && (mi = find_module(dirs, from, UCS4BE_NAME))) {
        how = shape::module_encode;
    } else {
        // In the names the user typed: module file names are the host's business.
        error = "no conversion from " + std::string(from) + " to " + std::string(to) +
                " among the modules in " + join(dirs) + " (icvconv -l lists what there is)";
        return std::nullopt;
    }

    plan p;
    p.module = mi;
    p.module_writes_output = how == shape::module || how == shape::decode_module;
    // A restored byte is written straight into the module's output; only an
    // output that nothing reads as characters again can take it.
    if ((flags & RESTORE_BITS) && !p.module_writes_output) {
        error = "hex restoration needs a module that writes the final output; it cannot be used from " +
                std::string(from) + " to " + std::string(to);
        return std::nullopt;
    }

    std::unique_ptr<step> mod;
    if (mi) {
        std::shared_ptr<module> m = module::load(mi->path, error);
        if (!m) return std::nullopt;
        mod = make_module_step(std::move(m), flags, error);
        if (!mod) return std::nullopt;
    }
    switch (how) {
    case shape::module:
        p.steps.push_back(std::move(mod));
        break;
    case shape::decode:
        p.steps.push_back(make_utf8_decoder(flags));
        break;
    case shape::encode:
        p.steps.push_back(make_utf8_encoder(flags));
        break;
    case shape::decode_module:
        p.steps.push_back(make_utf8_decoder(flags));
        p.steps.push_back(std::move(mod));
        break;
    case shape::module_encode:
        p.steps.push_back(std::move(mod));
        p.steps.push_back(make_utf8_encoder(flags));
        break;
    }
    for (const auto &s : p.steps) p.description += (p.description.empty() ? "" : ", ") + s->name();
    return p;
}

// The same shapes as make_plan, in the same order of preference, so that
// what is listed is what a conversion would use.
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
    const std::string utf8(UTF8_NAME), ucs4(UCS4BE_NAME);
    add(utf8, ucs4, "built in");
    add(ucs4, utf8, "built in");
    for (const module_info &m : mods) {
        if (same_encoding(m.from, UCS4BE_NAME) && !is_utf8_name(m.to))
            add(utf8, canonical_encoding(m.to), "built in, then module " + m.path);
        if (same_encoding(m.to, UCS4BE_NAME) && !is_utf8_name(m.from))
            add(canonical_encoding(m.from), utf8, "module " + m.path + ", then built in");
    }
    std::sort(found.begin(), found.end(), [](const conversion &a, const conversion &b) {
        const int f = strcasecmp(a.from.c_str(), b.from.c_str());
        return f != 0 ? f < 0 : strcasecmp(a.to.c_str(), b.to.c_str()) < 0;
    });
    return found;
}

}  // namespace icvhost
