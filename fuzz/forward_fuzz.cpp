// UCS-4BE -> HZ-GB2312 through the module's entry points.
//
// Input: flag word (4 bytes, little-endian), a mode byte (bit 0: the payload
// is tokens rather than raw UCS-4BE; bit 1: open with _icv_open and set the
// flags by request; bits 2-3: stray bytes at the end), the plan's length
// (one byte, low 7 bits), the plan, and the payload.
//
// Checks: pieces against the same pieces through the pair opened without its
// run, call for call, and against one call per stretch; every call's count against the
// characters it consumed; the output against the token model of the format
// (hex restoration included, unless it is turned on again) and, without
// restoration, decoded by the reverse direction, against the characters the
// model expects.

#include <dlfcn.h>

#include "fuzz_model.h"
#include "fuzz_tokens.h"

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 14;

bool is_nonid(const uint8_t *c) {
    const uint32_t v = get_be32(c);
    return model_ucs4_legal(v) && v != 0xFEFF && v != 0 && !hz_encodable(v);
}

// The forward output read back by the reverse direction.
void check_round_trip(const bytes &hz, const std::vector<uint32_t> &values) {
    generic_iconv_state *cd = icv_open_codecs<hz_codec, ucs4_codec>(&hzgb2312_desc, &ucs4be_desc);
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE, "reverse open failed");
    call_result r = guarded_convert(cd, hz.data(), hz.size(), 4 * hz.size() + 16);
    FUZZ_CHECK(r.ret == 0 && r.consumed == hz.size(), "our HZ does not read back (errno %d at %zu)",
               r.err, r.consumed);
    call_result f = guarded_flush(cd, 16, end_kind::flush, true);
    FUZZ_CHECK(f.ret == 0 && f.out.empty(), "reverse flush");
    bytes expected;
    // Two older values encode one way: they read back as the ones GB2312 decodes to.
    for (uint32_t v : values) put_be32(expected, hz_read_back(v));
    FUZZ_CHECK(r.out == expected, "read back differs at byte %zu", first_difference(r.out, expected));
    _icv_close(cd);
}

generic_iconv_state *open_checked(uint32_t f, bool via_ctl, bool with_run) {
    generic_iconv_state *cd = open_with_flags(f, via_ctl, with_run);
    FUZZ_CHECK(cd->translit_fn != nullptr, "the transliteration library did not load");
    check_get_requests(cd, f);
    return cd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Keep the transliteration library resident so that each open's dlopen
    // only counts a reference.
    dlopen(icv_translit_path, RTLD_NOW | RTLD_NODELETE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::choose_tier(data, size);
    stream_input si;
    if (!split_stream_input(data, size, INPUT_LIMIT, si)) return 0;
    const uint32_t flags = si.flags;
    const uint8_t mode = si.mode;
    tape plan = si.plan;
    const uint8_t *payload = si.payload;
    const size_t payload_len = si.payload_len;
    bytes in = mode & 1 ? ucs4_tokens(payload, payload_len, INPUT_LIMIT) : bytes(payload, payload + payload_len);
    for (unsigned k = 0; k < ((mode >> 2) & 3u); ++k) in.push_back(static_cast<uint8_t>(k));

    stream_traits t;
    t.open = [](uint32_t f, bool via_ctl) { return open_checked(f, via_ctl, true); };
    t.open_without_run = [](uint32_t f, bool via_ctl) { return open_checked(f, via_ctl, false); };
    t.read_boundary = [](size_t pos) { return pos % 4 == 0; };
    t.splits_at_reads_only = [](uint32_t) { return false; };
    t.boundary_at_or_before = [](size_t pos) { return pos & ~size_t{3}; };
    t.valid_stop = [](size_t pos) { return pos % 4 == 0; };
    t.check_counts = [&in](size_t pos, const call_result &r) {
        size_t expected = 0;
        for (size_t i = pos; i + 4 <= pos + r.consumed; i += 4) expected += is_nonid(&in[i]) ? 4 : 0;
        if (r.ret != FAILED) {
            FUZZ_CHECK(r.ret == expected, "count %zu for consumed characters worth %zu", r.ret, expected);
            return;
        }
        const size_t next = pos + r.consumed;
        const bool next_nonid = next + 4 <= in.size() && is_nonid(&in[next]);
        FUZZ_CHECK(r.nonid_field == expected ||
                       (r.err == E2BIG && next_nonid && r.nonid_field == expected + 4),
                   "failed call counted %zu, consumed characters worth %zu", r.nonid_field, expected);
    };
    t.on_reader_reset = [](size_t) {};
    t.ample = [](size_t k) { return 24 * k + 128; };

    if (tracing()) trace_bytes("input", in.data(), in.size(), in.size());
    run_record pieces = run_in_pieces(t, in, flags, mode & 2, plan);
    compare_with_run_less(pieces, run_in_pieces(t, in, flags, mode & 2, plan, false));
    run_record whole = run_whole(t, in, flags, pieces.events);
    compare_runs(pieces, whole, [](size_t a, size_t b) { return a == b; });

    bool restoring = flags & RESTORE_BITS, reset = false;
    for (const stream_event &e : pieces.events) {
        if (e.kind == ev::set_flags && (static_cast<uint32_t>(e.arg) & RESTORE_BITS)) restoring = true;
        if (e.kind == ev::reset) reset = true;
    }
    // Whether a byte-order mark inside a candidate string is skipped like an
    // escape is not settled: such inputs are left to the comparison above.
    bool bom = false;
    for (size_t i = 0; i + 4 <= in.size(); i += 4) bom |= get_be32(&in[i]) == 0xFEFF;
    if (!restoration_only_ends(flags, pieces.events) || (restoring && bom)) return 0;
    ucs4_to_hz d;
    model_result m = run_model(d, in, flags, pieces.events);
    FUZZ_CHECK(whole.out == m.out, "output differs from the model at byte %zu (%zu vs %zu bytes)",
               show_difference(whole.out, m.out), whole.out.size(), m.out.size());
    FUZZ_CHECK(whole.stopped == m.stopped && whole.stop_err == m.err &&
                   (!m.stopped || whole.stop_pos == m.stop_pos),
               "end differs from the model");
    FUZZ_CHECK(whole.out_at_event == m.out_at_event, "event placement differs from the model");
    if (!reset && !restoring) check_round_trip(whole.out, m.values);
    return 0;
}
