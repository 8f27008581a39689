// HZ-GB2312 -> UCS-4BE through the module's entry points, on any bytes.
//
// Input: as for forward_fuzz (flag word, mode byte, plan length, plan,
// payload); a token payload is mostly well-formed HZ with chosen faults.
//
// Checks: pieces split anywhere against the same pieces through the pair
// opened without its run, call for call, and against one call per stretch (stops compared
// by the characters in front of them); no call counts anything; the output
// against the token model of the format, hex replacement and restoration
// included, whenever those bits stay put through the stream; without
// restoration, the text re-encoded by the forward direction and read again
// is stable.

#include <dlfcn.h>

#include "fuzz_model.h"
#include "fuzz_tokens.h"

using namespace fuzz;

namespace {

constexpr size_t INPUT_LIMIT = 1 << 13;

generic_iconv_state *open_pair(const enc_desc *from, const enc_desc *to) {
    generic_iconv_state *cd = from == &hzgb2312_desc && to == &ucs4be_desc
                                  ? icv_open_codecs<hz_codec, ucs4_codec>(from, to)
                              : from == &ucs4be_desc && to == &hzgb2312_desc
                                  ? icv_open_codecs<ucs4_codec, hz_codec>(from, to)
                                  : icv_open_pair(from, to, nullptr, nullptr);
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE, "open failed");
    return cd;
}

// Whole-buffer conversion through a fresh handle with flag word 0.
call_result convert_all(const enc_desc *from, const enc_desc *to, const bytes &in, size_t room) {
    generic_iconv_state *cd = open_pair(from, to);
    call_result r = guarded_convert(cd, in.data(), in.size(), room);
    call_result f = guarded_flush(cd, 16, end_kind::flush, false);
    FUZZ_CHECK(f.ret == 0, "flush failed");
    r.out.insert(r.out.end(), f.out.begin(), f.out.end());
    _icv_close(cd);
    return r;
}

// The decoded text, encoded again and read again, settles at once.
void check_reencoding(const bytes &ucs4) {
    FUZZ_CHECK(ucs4.size() % 4 == 0, "UCS-4 output of %zu bytes", ucs4.size());
    size_t replaced = 0;
    bytes settled;
    for (size_t i = 0; i < ucs4.size(); i += 4) {
        const uint32_t v = get_be32(&ucs4[i]);
        FUZZ_CHECK(model_ucs4_legal(v) && v != 0xFEFF, "decoded an illegal value %08x", v);
        replaced += hz_encodable(v) ? 0 : 4;
        put_be32(settled, hz_encodable(v) ? v : '?');
    }
    call_result hz = convert_all(&ucs4be_desc, &hzgb2312_desc, ucs4, 24 * ucs4.size() + 16);
    FUZZ_CHECK(hz.ret == replaced, "re-encoding counted %zu, expected %zu", hz.ret, replaced);
    call_result back = convert_all(&hzgb2312_desc, &ucs4be_desc, hz.out, 4 * hz.out.size() + 16);
    FUZZ_CHECK(back.ret == 0 && back.consumed == hz.out.size(), "re-encoded text does not read");
    FUZZ_CHECK(back.out == settled, "read back differs at byte %zu",
               first_difference(back.out, settled));
    call_result again = convert_all(&ucs4be_desc, &hzgb2312_desc, back.out, 24 * back.out.size() + 16);
    FUZZ_CHECK(again.ret == 0 && again.out == hz.out, "second encoding differs");
}

generic_iconv_state *open_checked(uint32_t f, bool via_ctl, bool with_run) {
    generic_iconv_state *cd = open_with_flags(f, via_ctl, with_run);
    FUZZ_CHECK(cd->from_enc == &hzgb2312_desc, "not the reverse module");
    return cd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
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
    const bytes in = mode & 1 ? hz_tokens(payload, payload_len, INPUT_LIMIT)
                              : bytes(payload, payload + payload_len);

    token_layout<hz_tokenizer> layout;
    layout.init(in.data(), in.size());

    stream_traits t;
    t.open = [](uint32_t f, bool via_ctl) { return open_checked(f, via_ctl, true); };
    t.open_without_run = [](uint32_t f, bool via_ctl) { return open_checked(f, via_ctl, false); };
    // Escapes are spelled from what was read since the last character, so
    // pieces may end anywhere, hex replacement or not.
    t.read_boundary = [&layout](size_t pos) { return layout.boundary[pos] != 0; };
    t.splits_at_reads_only = [](uint32_t) { return false; };
    t.boundary_at_or_before = [&layout](size_t pos) {
        while (!layout.boundary[pos]) --pos;
        return pos;
    };
    t.valid_stop = [&layout](size_t pos) { return layout.boundary[pos] != 0; };
    t.check_counts = [](size_t, const call_result &r) {
        FUZZ_CHECK(r.nonid_field == 0 && (r.ret == 0 || r.ret == FAILED),
                   "UCS-4 output counted %zu", r.nonid_field);
    };
    t.on_reader_reset = [&layout](size_t pos) { layout.redo_from(pos); };
    // A hex string may also spell up to 16 bytes of escapes read before the
    // piece (6 values of 4 bytes each).
    t.ample = [](size_t k) { return 80 * k + 128 + 16 * 24; };

    if (tracing()) trace_bytes("input", in.data(), in.size(), in.size());
    run_record pieces = run_in_pieces(t, in, flags, mode & 2, plan);
    compare_with_run_less(pieces, run_in_pieces(t, in, flags, mode & 2, plan, false));
    run_record whole = run_whole(t, in, flags, pieces.events);
    compare_runs(pieces, whole, [&layout](size_t a, size_t b) { return layout.same_stop(a, b); });

    if (bits_constant(flags, pieces.events, REPLACE_HEX_BITS) &&
        restoration_only_ends(flags, pieces.events)) {
        hz_to_ucs4 d;
        model_result m = run_model(d, in, flags, pieces.events);
        FUZZ_CHECK(whole.out == m.out, "output differs from the model at byte %zu (%zu vs %zu)",
                   show_difference(whole.out, m.out), whole.out.size(), m.out.size());
        FUZZ_CHECK(whole.stopped == m.stopped && whole.stop_err == m.err, "end differs from the model");
        if (m.stopped)
            FUZZ_CHECK(layout.same_stop(whole.stop_pos, m.stop_pos), "stopped at %zu, the model at %zu",
                       whole.stop_pos, m.stop_pos);
        FUZZ_CHECK(whole.out_at_event == m.out_at_event, "event placement differs from the model");
    }
    uint32_t any = flags;
    for (const stream_event &e : pieces.events)
        if (e.kind == ev::set_flags) any |= static_cast<uint32_t>(e.arg);
    if (!(any & RESTORE_BITS)) check_reencoding(whole.out);
    return 0;
}
