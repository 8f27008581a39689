// Choosing the chain of steps for a pair of encoding names.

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
        error = "no conversion from " + std::string(from) + " to " + std::string(to) + ": no module " +
                std::string(from) + "%" + std::string(to) + ".so in " + join(dirs);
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

}  // namespace icvhost
