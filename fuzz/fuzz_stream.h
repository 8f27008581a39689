// One conversion stream driven two ways: in pieces, as the plan bytes say
// (input split anywhere allowed, output room from 0 up or around what the
// call needs, flushes, resets and flag changes in between), and as a
// reference with one call per stretch
// between those events and ample room.  Both must agree byte for byte.
#ifndef ICVHZ_FUZZ_STREAM_H
#define ICVHZ_FUZZ_STREAM_H

#include <climits>
#include <functional>

#include "fuzz_support.h"

namespace fuzz {

enum class ev { flush, reset, set_flags, set_discard, set_translit, bad_request };

struct stream_event {
    size_t pos;
    ev kind;
    int arg;
};

// One call as the module answered it, for comparing two handles' streams.
struct call_trace {
    char kind;  // 'c' convert, 'f' flush, 'r' reset
    size_t room;
    size_t ret;
    int err;
    size_t consumed;
    bytes out;
    bool operator==(const call_trace &) const = default;
};

struct run_record {
    bytes out;
    std::vector<call_trace> calls;
    std::vector<size_t> out_at_event;
    bool stopped = false;
    int stop_err = 0;
    size_t stop_pos = 0;
    std::vector<stream_event> events;
};

// What differs between the two directions.
struct stream_traits {
    std::function<generic_iconv_state *(uint32_t flags, bool via_ctl)> open;
    std::function<generic_iconv_state *(uint32_t flags, bool via_ctl)> open_without_run;
    std::function<bool(size_t pos)> read_boundary;             // a read may begin here
    std::function<bool(uint32_t flags)> splits_at_reads_only;  // input pieces must end at reads
    std::function<size_t(size_t pos)> boundary_at_or_before;
    std::function<bool(size_t pos)> valid_stop;               // where a call may leave the input
    std::function<void(size_t pos, const call_result &r)> check_counts;
    std::function<void(size_t pos)> on_reader_reset;          // a flush or reset at pos
    std::function<size_t(size_t in_bytes)> ample;
};

// The stream harnesses' input: a flag word (4 bytes, little-endian), a mode
// byte, the plan's length (low 7 bits of one byte), the plan, the payload.
struct stream_input {
    uint32_t flags = 0;
    uint8_t mode = 0;
    tape plan;
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
};

inline bool split_stream_input(const uint8_t *data, size_t size, size_t limit, stream_input &in) {
    if (size < 6) return false;
    in.flags = le32(data);
    in.mode = data[4];
    const size_t plan_len = std::min<size_t>(data[5] & 127, size - 6);
    in.plan = tape{data + 6, plan_len};
    in.payload = data + 6 + plan_len;
    in.payload_len = std::min(size - 6 - plan_len, limit);
    return true;
}

// The module's pair opened as its binding opens it, but without kernels, so
// that the pair loop alone does the work.
inline generic_iconv_state *open_without_run() {
    generic_iconv_state *probe = _icv_open();
    FUZZ_CHECK(probe != ICV_INVALID_HANDLE && probe != nullptr, "open failed");
    const enc_desc *from = probe->from_enc, *to = probe->to_enc;
    const icv_loop_fn loop = probe->loop;
    _icv_close(probe);
    generic_iconv_state *cd = icv_open_pair(from, to, loop, nullptr);
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE, "open without the run failed");
    return cd;
}

// Opens a handle with the flag word, either at open or by a control request;
// without the run, at open means as _icv_open_attr sets it.
inline generic_iconv_state *open_with_flags(uint32_t f, bool via_ctl, bool with_run = true) {
    generic_iconv_state *cd = with_run ? via_ctl ? _icv_open() : _icv_open_attr(static_cast<int>(f), nullptr)
                                       : open_without_run();
    FUZZ_CHECK(cd != ICV_INVALID_HANDLE && cd != nullptr, "open failed");
    FUZZ_CHECK(with_run == (cd->kernels != nullptr), "the handle %s kernels", with_run ? "lacks" : "has");
    use_input_tier(cd);
    if (!with_run && !via_ctl) cd->flags = f;
    if (via_ctl) {
        int arg = static_cast<int>(f);
        FUZZ_CHECK(_icv_iconvctl(cd, REQ_SET_FLAGS, &arg) == 0, "REQ_SET_FLAGS");
    }
    return cd;
}

inline uint32_t apply_event(uint32_t flags, const stream_event &e) {
    constexpr uint32_t discard = CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD;
    switch (e.kind) {
    case ev::set_flags:
        return static_cast<uint32_t>(e.arg);
    case ev::set_discard:
        return e.arg ? flags | discard : flags & ~discard;
    case ev::set_translit:
        return e.arg ? flags | CB_NON_ID_TRANSLITERATE : flags & ~CB_NON_ID_TRANSLITERATE;
    default:
        return flags;
    }
}

inline void check_get_requests(generic_iconv_state *cd, uint32_t flags) {
    int v = -7;
    FUZZ_CHECK(_icv_iconvctl(cd, REQ_GET_FLAGS, &v) == 0 && static_cast<uint32_t>(v) == flags,
               "REQ_GET_FLAGS %08x, expected %08x", static_cast<unsigned>(v), flags);
    FUZZ_CHECK(_icv_iconvctl(cd, REQ_GET_DISCARD, &v) == 0 &&
                   v == ((flags & (CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD)) != 0),
               "REQ_GET_DISCARD");
    FUZZ_CHECK(_icv_iconvctl(cd, REQ_GET_TRANSLIT, &v) == 0 &&
                   v == ((flags & CB_NON_ID_TRANSLITERATE) != 0),
               "REQ_GET_TRANSLIT");
    FUZZ_CHECK(_icv_iconvctl(cd, REQ_GET_TRIVIAL, &v) == 0 && v == 0, "REQ_GET_TRIVIAL");
}

// Flush with the rooms the plan gives, growing after each E2BIG; returns the
// bytes written.
inline bytes flush_until_done(generic_iconv_state *cd, tape &plan, bool tight,
                              std::vector<call_trace> *trace = nullptr) {
    size_t room = tight ? plan.next() % 4 : 64;
    bool null_in = plan.next() & 1;
    for (int attempt = 0; attempt < 12; ++attempt) {
        call_result r = guarded_flush(cd, room, end_kind::flush, null_in);
        if (trace) trace->push_back({'f', room, r.ret, r.err, 0, r.out});
        if (r.ret == 0) return r.out;
        FUZZ_CHECK(r.out.empty(), "a failed flush wrote %zu bytes", r.out.size());
        room = room * 2 + 1;
    }
    FUZZ_CHECK(false, "a flush never succeeded");
    return {};
}

inline void apply_to_handle(generic_iconv_state *cd, const stream_event &e, tape &plan,
                            bool tight, bytes &out, uint32_t flags_before,
                            std::vector<call_trace> *trace = nullptr) {
    switch (e.kind) {
    case ev::flush: {
        bytes w = flush_until_done(cd, plan, tight, trace);
        out.insert(out.end(), w.begin(), w.end());
        return;
    }
    case ev::reset: {
        call_result r = guarded_flush(cd, 8, e.arg & 1 ? end_kind::reset_null_outbuf
                                                       : end_kind::reset_null_target,
                                      e.arg & 2);
        if (trace) trace->push_back({'r', 8, r.ret, r.err, 0, r.out});
        return;
    }
    case ev::set_flags:
    case ev::set_discard:
    case ev::set_translit: {
        static const int request[] = {REQ_SET_FLAGS, REQ_SET_DISCARD, REQ_SET_TRANSLIT};
        int arg = e.arg;
        const int req = request[static_cast<int>(e.kind) - static_cast<int>(ev::set_flags)];
        FUZZ_CHECK(_icv_iconvctl(cd, req, &arg) == 0, "set request failed");
        check_get_requests(cd, apply_event(flags_before, e));
        return;
    }
    case ev::bad_request: {
        static const int codes[] = {0, 8, -1, 9, INT_MIN, INT_MAX};
        int arg = 0x5A5A;
        errno = 0;
        FUZZ_CHECK(_icv_iconvctl(cd, codes[e.arg % 6], &arg) == -1 && errno == ENOTSUP &&
                       arg == 0x5A5A,
                   "unknown request %d", codes[e.arg % 6]);
        check_get_requests(cd, flags_before);
        return;
    }
    }
}

// with_run false: the same plan through the pair opened without its run.
inline run_record run_in_pieces(const stream_traits &t, const bytes &in, uint32_t flags0,
                                bool via_ctl, tape plan, bool with_run = true) {
    auto open = [&] { return with_run ? t.open(flags0, via_ctl) : t.open_without_run(flags0, via_ctl); };
    generic_iconv_state *cd = open();
    uint32_t flags = flags0;
    const size_t n = in.size();
    size_t pos = 0, fed = 0;
    run_record rec;
    // Everything done to the handle, so that a twin can be brought to the
    // same state to learn how much output the next call needs in all.
    std::vector<std::function<void(generic_iconv_state *)>> done_to_handle;
    int probes = 0;
    auto exact_need = [&] {
        generic_iconv_state *twin = open();
        for (const auto &step : done_to_handle) step(twin);
        const size_t need = guarded_convert(twin, in.data() + pos, fed - pos, t.ample(fed - pos)).out.size();
        _icv_close(twin);
        return need;
    };

    auto call = [&](size_t room) {
        done_to_handle.push_back([&in, at = pos, len = fed - pos, room](generic_iconv_state *h) {
            guarded_convert(h, in.data() + at, len, room);
        });
        call_result r = guarded_convert(cd, in.data() + pos, fed - pos, room);
        rec.calls.push_back({'c', room, r.ret, r.err, r.consumed, r.out});
        t.check_counts(pos, r);
        rec.out.insert(rec.out.end(), r.out.begin(), r.out.end());
        if (r.ret == FAILED && r.err == E2BIG)
            FUZZ_CHECK(r.consumed < fed - pos, "E2BIG with all input consumed");
        pos += r.consumed;
        FUZZ_CHECK(t.valid_stop(pos), "a call left the input at %zu, inside a character", pos);
        if (r.ret == FAILED && (r.err == EILSEQ || (r.err == EINVAL && fed == n))) {
            rec.stopped = true;
            rec.stop_err = r.err;
            rec.stop_pos = pos;
        }
        if (r.ret == FAILED && r.err == EINVAL)
            FUZZ_CHECK(fed == n || !t.splits_at_reads_only(flags), "EINVAL on a whole piece");
        return r;
    };

    while (!plan.done() && !rec.stopped) {
        const uint8_t op = plan.next();
        const unsigned low = op & 63;
        if ((op >> 6) != 3) {
            const size_t chunk = (op >> 6) == 0 ? low : (op >> 6) == 1 ? low * 4 : low * 64;
            size_t next = std::min(n, fed + chunk);
            if (next < n && t.splits_at_reads_only(flags)) {
                next = t.boundary_at_or_before(next);
                next = std::max(fed, next);
            }
            fed = next;
            const uint8_t r = plan.next();
            // Rooms around the exact need, where a bound checked too loosely
            // writes past the end, a few times an input: each costs a replay.
            if (r >= 160 && r < 192 && probes < 8) {
                ++probes;
                const size_t need = exact_need();
                call(need + r < 176u ? 0 : need + r - 176u);
            } else {
                call(r < 192 ? r % 40 : (r - 192u) * 32);
            }
            continue;
        }
        switch (low % 8) {
        case 6: {  // meaningless bits change nothing, even inside a stretch
            static const uint8_t bits[] = {2, 3, 4, 5, 6, 7, 15, 18, 23, 31};
            const uint32_t w = flags ^ (1u << bits[plan.next() % 10]);
            int arg = static_cast<int>(w);
            FUZZ_CHECK(_icv_iconvctl(cd, REQ_SET_FLAGS, &arg) == 0, "REQ_SET_FLAGS failed");
            done_to_handle.push_back([arg](generic_iconv_state *h) {
                int a = arg;
                _icv_iconvctl(h, REQ_SET_FLAGS, &a);
            });
            flags = w;
            break;
        }
        case 7:
            check_get_requests(cd, flags);
            break;
        default: {
            if (pos != fed || !t.read_boundary(pos)) break;
            stream_event e{pos, static_cast<ev>(low % 8), 0};
            if (e.kind == ev::set_flags) {
                const int lo = plan.next();
                e.arg = lo | plan.next() << 8;
            } else if (e.kind != ev::flush) {
                e.arg = plan.next();
            }
            if (tracing())
                std::fprintf(stderr, "event %d arg %d at %zu\n", static_cast<int>(e.kind), e.arg, pos);
            done_to_handle.push_back([e, from = plan, flags](generic_iconv_state *h) {
                tape p = from;
                bytes ignored;
                apply_to_handle(h, e, p, true, ignored, flags);
            });
            apply_to_handle(cd, e, plan, true, rec.out, flags, &rec.calls);
            flags = apply_event(flags, e);
            if (e.kind == ev::flush || e.kind == ev::reset) t.on_reader_reset(pos);
            rec.events.push_back(e);
            rec.out_at_event.push_back(rec.out.size());
            break;
        }
        }
    }
    fed = n;
    while (!rec.stopped && pos < n) {
        const size_t before = pos;
        call_result r = call(t.ample(n - pos));
        FUZZ_CHECK(pos > before || rec.stopped, "no progress with ample room (errno %d)", r.err);
    }
    bytes w = flush_until_done(cd, plan, true, &rec.calls);
    rec.out.insert(rec.out.end(), w.begin(), w.end());
    _icv_close(cd);
    return rec;
}

inline run_record run_whole(const stream_traits &t, const bytes &in, uint32_t flags0,
                            const std::vector<stream_event> &events) {
    generic_iconv_state *cd = t.open(flags0, false);
    uint32_t flags = flags0;
    size_t pos = 0;
    run_record rec;
    tape none;
    auto stretch = [&](size_t end) {
        call_result r = guarded_convert(cd, in.data() + pos, end - pos, t.ample(end - pos));
        t.check_counts(pos, r);
        rec.out.insert(rec.out.end(), r.out.begin(), r.out.end());
        pos += r.consumed;
        if (r.ret == FAILED) {
            FUZZ_CHECK(r.err != E2BIG, "E2BIG with ample room");
            rec.stopped = true;
            rec.stop_err = r.err;
            rec.stop_pos = pos;
        }
    };
    for (const stream_event &e : events) {
        stretch(e.pos);
        if (rec.stopped) break;
        FUZZ_CHECK(pos == e.pos, "one call left %zu of %zu bytes", e.pos - pos, e.pos);
        apply_to_handle(cd, e, none, false, rec.out, flags);
        flags = apply_event(flags, e);
        rec.out_at_event.push_back(rec.out.size());
    }
    if (!rec.stopped) stretch(in.size());
    bytes w = flush_until_done(cd, none, false);
    rec.out.insert(rec.out.end(), w.begin(), w.end());
    _icv_close(cd);
    return rec;
}

// The pieces and the reference agree; same_stop compares where they stopped.
inline void compare_runs(const run_record &pieces, const run_record &whole,
                         const std::function<bool(size_t, size_t)> &same_stop) {
    FUZZ_CHECK(pieces.out == whole.out, "output differs at byte %zu (pieces %zu, whole %zu bytes)",
               first_difference(pieces.out, whole.out), pieces.out.size(), whole.out.size());
    FUZZ_CHECK(pieces.stopped == whole.stopped && pieces.stop_err == whole.stop_err,
               "end differs: pieces %d/%d, whole %d/%d", pieces.stopped, pieces.stop_err,
               whole.stopped, whole.stop_err);
    if (pieces.stopped)
        FUZZ_CHECK(same_stop(pieces.stop_pos, whole.stop_pos), "stopped at %zu, whole at %zu",
                   pieces.stop_pos, whole.stop_pos);
    FUZZ_CHECK(pieces.out_at_event == whole.out_at_event, "output placement differs at events");
}

// The run is only a faster way to the same answers: call for call, the same
// output, result, errno and input taken.
inline void compare_with_run_less(const run_record &with_run, const run_record &without) {
    const size_t n = std::min(with_run.calls.size(), without.calls.size());
    for (size_t i = 0; i < n; ++i) {
        const call_trace &a = with_run.calls[i], &b = without.calls[i];
        if (a == b) continue;
        std::fprintf(stderr, "\ncall %zu (%c, room %zu): with the run ret %zd errno %d consumed %zu"
                             " out %zu; without ret %zd errno %d consumed %zu out %zu\n",
                     i, a.kind, a.room, static_cast<ssize_t>(a.ret), a.err, a.consumed, a.out.size(),
                     static_cast<ssize_t>(b.ret), b.err, b.consumed, b.out.size());
        show_difference(a.out, b.out);
        FUZZ_CHECK(false, "the handle without its run answered call %zu differently", i);
    }
    FUZZ_CHECK(with_run.calls.size() == without.calls.size(),
               "%zu calls with the run, %zu without", with_run.calls.size(), without.calls.size());
    FUZZ_CHECK(with_run.out == without.out && with_run.stopped == without.stopped &&
                   with_run.stop_pos == without.stop_pos && with_run.out_at_event == without.out_at_event,
               "the streams with and without the run differ");
}

}  // namespace fuzz

#endif
