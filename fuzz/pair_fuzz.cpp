// Any pair through its module's entry points, the pair chosen by the
// binding this harness is built with (the UTF-8 pairs, which have no model
// of their own here).
//
// Input: as forward_fuzz (flag word, mode byte, plan length, plan, payload);
// mode bit 0: the payload is tokens (UCS-4BE tokens, written as UTF-8 for a
// UTF-8 source; HZ tokens for an HZ source) rather than raw bytes.
//
// Checks: pieces against the same pieces through the pair opened without its
// run, call for call, and against one call per stretch; for a source of
// fixed width, every stop at a whole character.

#include <dlfcn.h>

#include "fuzz_model.h"
#include "fuzz_tokens.h"

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 14;

enum class side { ucs4be, utf8, hz };

side source_side() {
    generic_iconv_state *probe = _icv_open();
    FUZZ_CHECK(probe != ICV_INVALID_HANDLE && probe != nullptr, "open failed");
    const enc_desc *from = probe->from_enc;
    _icv_close(probe);
    return from == &ucs4be_desc ? side::ucs4be : from == &utf8_desc ? side::utf8 : side::hz;
}

generic_iconv_state *open_checked(uint32_t f, bool via_ctl, bool with_run) {
    generic_iconv_state *cd = open_with_flags(f, via_ctl, with_run);
    check_get_requests(cd, f);
    return cd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dlopen(icv_translit_path, RTLD_NOW | RTLD_NODELETE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::choose_tier(data, size);
    static const side from = source_side();
    stream_input si;
    if (!split_stream_input(data, size, INPUT_LIMIT, si)) return 0;
    const bool tokens = si.mode & 1;
    bytes in(si.payload, si.payload + si.payload_len);
    if (tokens) {
        in = from == side::hz ? hz_tokens(si.payload, si.payload_len, INPUT_LIMIT)
                              : ucs4_tokens(si.payload, si.payload_len, INPUT_LIMIT);
        if (from == side::utf8) in = as_utf8(in);
    }

    token_layout<hz_tokenizer> layout;
    if (from == side::hz) layout.init(in.data(), in.size());
    stream_traits t;
    t.open = [](uint32_t f, bool via_ctl) { return open_checked(f, via_ctl, true); };
    t.open_without_run = [](uint32_t f, bool via_ctl) { return open_checked(f, via_ctl, false); };
    // A call that took all it was given ended at a read; UCS-4 reads whole
    // units, HZ reads as its tokens say.
    t.read_boundary = [&](size_t pos) {
        return from == side::ucs4be ? pos % 4 == 0 : from == side::hz ? layout.boundary[pos] != 0 : true;
    };
    t.splits_at_reads_only = [](uint32_t) { return false; };
    t.boundary_at_or_before = [&](size_t pos) {
        if (from == side::ucs4be) return pos & ~size_t{3};
        if (from == side::hz)
            while (!layout.boundary[pos]) --pos;
        return pos;
    };
    t.valid_stop = [&](size_t pos) {
        return from == side::ucs4be ? pos % 4 == 0 : from == side::hz ? layout.boundary[pos] != 0 : true;
    };
    t.check_counts = [](size_t, const call_result &) {};
    t.on_reader_reset = [&](size_t pos) {
        if (from == side::hz) layout.redo_from(pos);
    };
    // A byte of input yields at most a hex string of recorded escapes in
    // UCS-4 (see reverse_fuzz) or a transliteration.
    t.ample = [](size_t k) { return 96 * k + 128 + 16 * 24; };

    if (tracing()) trace_bytes("input", in.data(), in.size(), in.size());
    run_record pieces = run_in_pieces(t, in, si.flags, si.mode & 2, si.plan);
    compare_with_run_less(pieces, run_in_pieces(t, in, si.flags, si.mode & 2, si.plan, false));
    run_record whole = run_whole(t, in, si.flags, pieces.events);
    compare_runs(pieces, whole, [&](size_t a, size_t b) { return from == side::hz ? layout.same_stop(a, b) : a == b; });
    return 0;
}
