// The host's stream conversion (icvhost::stream_converter) over modules
// loaded from files, as icvconv drives it: input from a pipe that delivers
// it in the pieces the plan chooses, a read size the plan chooses.
//
// Input: a control byte (bit 0: HZ input rather than UCS-4BE; bit 1: UTF-8
// on the other side; bit 2: token payload; bit 3, with bit 1: UTF-8 and
// UCS-4BE, bit 0 then saying UTF-8 input), the flag word's low 16 bits (2 bytes, little-endian), the read
// size (2 bytes), the plan's length (low 6 bits of one byte), the plan, the
// payload.
//
// Checks: the stream in pieces against the same plan reading everything at
// once (output, status, where it stopped, the count of non-identical
// characters); for a module alone, both against one call of the module on
// the whole input and a flush.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "fuzz_model.h"
#include "fuzz_tokens.h"
#include "icv_host.h"

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 12;  // well inside a pipe's buffer
const std::vector<std::string> DIRS{ICV_FUZZ_MODULE_DIR};

struct stream_run {
    bytes out;
    icvhost::stream_outcome outcome;
    uint64_t non_identical = 0;
    uint64_t illegal_handled = 0;
    bool planned = false;
};

// One conversion of `in`, the pipe fed one piece ahead of each read.
stream_run run_stream(const std::string &from, const std::string &to, uint32_t flags, const bytes &in,
                      size_t read_size, tape pieces) {
    stream_run r;
    std::string error;
    std::optional<icvhost::plan> p = icvhost::make_plan(DIRS, from, to, flags, error);
    if (!p) return r;
    r.planned = true;
    int fds[2];
    FUZZ_CHECK(pipe(fds) == 0, "pipe");
    size_t written = 0;
    auto feed = [&] {
        if (fds[1] < 0) return;
        if (written == in.size()) {
            close(fds[1]);
            fds[1] = -1;
            return;
        }
        const uint8_t b = pieces.next();
        const size_t n = b == 0 ? in.size() - written : std::min<size_t>(b % 97 + 1, in.size() - written);
        FUZZ_CHECK(write(fds[1], in.data() + written, n) == static_cast<ssize_t>(n), "pipe write");
        written += n;
    };
    feed();
    icvhost::stream_converter conv(std::move(*p), read_size, [&r](const unsigned char *b, size_t n) {
        r.out.insert(r.out.end(), b, b + n);
        return true;
    });
    // Every read is followed by this call: the pipe never runs dry while open.
    r.outcome = conv.convert_fd(fds[0], [&](uint64_t) { feed(); });
    r.non_identical = conv.losses().non_identical;
    r.illegal_handled = conv.losses().illegal_handled;
    if (fds[1] >= 0) close(fds[1]);
    close(fds[0]);
    return r;
}

struct module_run {
    bytes out;
    bool stopped = false;
    int err = 0;
    size_t stop_pos = 0;
    size_t non_identical = 0;
};

module_run run_module(const std::string &from, const std::string &to, uint32_t flags, const bytes &in) {
    module_run m;
    std::optional<icvhost::module_info> mi = icvhost::find_module(DIRS, from, to);
    FUZZ_CHECK(mi.has_value(), "no module %s%%%s", from.c_str(), to.c_str());
    std::string error;
    std::unique_ptr<icvhost::module> mod = icvhost::module::load(mi->path, error);
    FUZZ_CHECK(mod != nullptr, "module load: %s", error.c_str());
    generic_iconv_state *cd = mod->open_attr(static_cast<int>(flags), nullptr);
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE, "open");
    bytes copy = in, out(96 * in.size() + 1024);
    char *ip = reinterpret_cast<char *>(copy.data());
    size_t il = copy.size();
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    errno = 0;
    const size_t r = il ? mod->iconv(cd, &ip, &il, &op, &ol) : 0;
    if (r == FAILED) {
        m.stopped = true;
        m.err = errno;
        m.stop_pos = in.size() - il;
        FUZZ_CHECK(m.err != E2BIG, "E2BIG with ample room");
    } else {
        // Characters, whatever the width of the source.
        FUZZ_CHECK(mod->iconvctl(cd, REQ_ICV_GET_NONIDENTICAL_CHARS, &m.non_identical) == 0,
                   "REQ_ICV_GET_NONIDENTICAL_CHARS");
    }
    FUZZ_CHECK(mod->iconv(cd, nullptr, nullptr, &op, &ol) == 0, "flush");
    m.out.assign(out.data(), reinterpret_cast<uint8_t *>(op));
    mod->close(cd);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Resident, so that each run's loads only count references.
    for (const char *name : {"/UCS-4BE%HZ-GB2312.so", "/HZ-GB2312%UCS-4BE.so", "/UTF-8%HZ-GB2312.so",
                             "/HZ-GB2312%UTF-8.so", "/UTF-8%UCS-4BE.so", "/UCS-4BE%UTF-8.so"})
        FUZZ_CHECK(dlopen((DIRS[0] + name).c_str(), RTLD_NOW | RTLD_NODELETE), "%s", dlerror());
    dlopen(ICV_TRANSLIT_PATH_STR, RTLD_NOW | RTLD_NODELETE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const uint8_t control = data[0];
    const uint32_t flags = uint32_t{data[1]} | uint32_t{data[2]} << 8;
    const size_t read_size = (data[3] | (data[4] & 0x0F) << 8) + 1;
    const size_t plan_len = std::min<size_t>(data[5] & 63, size - 6);
    const tape plan{data + 6, plan_len};
    const uint8_t *payload = data + 6 + plan_len;
    const size_t payload_len = std::min(size - 6 - plan_len, INPUT_LIMIT);
    const bool utf8 = control & 2, tokens = control & 4, utf8_ucs4 = utf8 && (control & 8);
    const bool from_hz = (control & 1) && !utf8_ucs4;
    bytes in = !tokens ? bytes(payload, payload + payload_len)
               : from_hz ? hz_tokens(payload, payload_len, INPUT_LIMIT)
                         : ucs4_tokens(payload, payload_len, INPUT_LIMIT);
    std::string from = from_hz ? "HZ-GB2312" : "UCS-4BE";
    std::string to = from_hz ? "UCS-4BE" : "HZ-GB2312";
    if (utf8_ucs4) to = "UTF-8";  // bit 0 then turns the direction round
    if (utf8 && !(utf8_ucs4 && !(control & 1))) {
        if (from_hz) {
            to = "UTF-8";
        } else {
            if (utf8_ucs4) to = "UCS-4BE";
            // UCS-4BE payloads become UTF-8 text, faults included.
            from = "UTF-8";
            in = as_utf8(in);
        }
    }

    const stream_run pieces = run_stream(from, to, flags, in, read_size, plan);
    const stream_run whole = run_stream(from, to, flags, in, in.size() + 1, tape{});
    FUZZ_CHECK(pieces.planned == whole.planned, "planning depends on the read size");
    if (!whole.planned) return 0;
    FUZZ_CHECK(pieces.out == whole.out, "output differs at byte %zu (%zu vs %zu bytes)",
               show_difference(pieces.out, whole.out), pieces.out.size(), whole.out.size());
    FUZZ_CHECK(pieces.outcome.status == whole.outcome.status, "status %d, one read %d",
               static_cast<int>(pieces.outcome.status), static_cast<int>(whole.outcome.status));
    FUZZ_CHECK(whole.outcome.status != icvhost::stream_status::internal_error, "internal error: %s",
               whole.outcome.detail.c_str());

    token_layout<hz_tokenizer> layout;
    if (from_hz) layout.init(in.data(), in.size());
    auto same_stop = [&](uint64_t a, uint64_t b) {
        return from_hz ? layout.same_stop(a, b) : a == b;
    };
    const bool stopped = whole.outcome.status != icvhost::stream_status::ok;
    // A module's result is lost with a failed call, so counts are only
    // compared without a stop.  Under transliteration the host counts only
    // what got no answer, the module every character it lacks.
    const bool counts_comparable = !stopped;
    const bool module_counts_comparable = !stopped && !(flags & CB_NON_ID_TRANSLITERATE);
    if (counts_comparable)
        FUZZ_CHECK(pieces.non_identical == whole.non_identical, "non-identical %llu, one read %llu",
                   static_cast<unsigned long long>(pieces.non_identical),
                   static_cast<unsigned long long>(whole.non_identical));
    if (stopped && pieces.outcome.offset_exact && whole.outcome.offset_exact && from != "UTF-8")
        FUZZ_CHECK(same_stop(pieces.outcome.offset, whole.outcome.offset), "stopped at %llu, one read at %llu",
                   static_cast<unsigned long long>(pieces.outcome.offset),
                   static_cast<unsigned long long>(whole.outcome.offset));

    const module_run m = run_module(from, to, flags, in);
    FUZZ_CHECK(whole.out == m.out, "output differs from one module call at byte %zu (%zu vs %zu)",
               show_difference(whole.out, m.out), whole.out.size(), m.out.size());
    FUZZ_CHECK(stopped == m.stopped, "stream status %d, module errno %d",
               static_cast<int>(whole.outcome.status), m.err);
    if (m.stopped) {
        const auto expected = m.err == EILSEQ ? icvhost::stream_status::illegal : icvhost::stream_status::incomplete;
        FUZZ_CHECK(whole.outcome.status == expected, "stream status %d, module errno %d",
                   static_cast<int>(whole.outcome.status), m.err);
        if (whole.outcome.offset_exact)
            FUZZ_CHECK(same_stop(whole.outcome.offset, m.stop_pos), "stream stopped at %llu, module at %zu",
                       static_cast<unsigned long long>(whole.outcome.offset), m.stop_pos);
    } else if (module_counts_comparable) {
        FUZZ_CHECK(whole.non_identical == m.non_identical, "non-identical %llu, module %zu",
                   static_cast<unsigned long long>(whole.non_identical), m.non_identical);
    }
    return 0;
}
