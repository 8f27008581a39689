// Pushing a stream through the steps of a plan with fixed buffers: a read
// buffer with room for the tail of a character carried over to the next
// read, one buffer after each step.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "icv_host.h"

namespace icvhost {

bool write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

namespace {

// Room beyond one read for a character's tail carried over; a longer tail
// (a run of shift sequences) is met by offering the step less input.
constexpr size_t CARRY_ROOM = 64;
constexpr size_t SHORTER_TRIES = 8;

}  // namespace

stream_converter::stream_converter(plan p, size_t read_size, write_fn sink)
    : plan_(std::move(p)), read_size_(std::max<size_t>(read_size, 1)), sink_(std::move(sink)) {
    in_.cap = read_size_ + CARRY_ROOM;
    in_.data = std::make_unique<unsigned char[]>(in_.cap);
    bufs_.resize(plan_.steps.size());
    for (size_t i = 0; i < bufs_.size(); ++i) {
        // A UCS-4 step in between writes up to four bytes per byte it reads.
        const size_t want = i + 1 < bufs_.size() ? 4 * read_size_ : read_size_;
        bufs_[i].cap = std::max(want, OUTPUT_FLOOR);
        bufs_[i].data = std::make_unique<unsigned char[]>(bufs_[i].cap);
    }
}

loss_counts stream_converter::losses() const {
    loss_counts total;
    for (const auto &s : plan_.steps) {
        total.non_identical += s->losses().non_identical;
        total.illegal_handled += s->losses().illegal_handled;
    }
    return total;
}

bool stream_converter::write_out() {
    buffer &b = bufs_.back();
    if (b.used != 0 && !write_failed_ && !sink_(b.data.get(), b.used)) {
        write_failed_ = true;
        write_errno_ = errno;
    }
    b.used = 0;
    return !write_failed_;
}

// Step i converts from `in`; its output goes on to step i + 1 after every
// call, so that the buffer between them only ever holds the output of one
// call and a later step's stop can be traced back through step i.
stream_converter::run_result stream_converter::run(size_t i, const unsigned char *&in, size_t &in_left) {
    step &s = *plan_.steps[i];
    buffer &b = bufs_[i];
    const bool last = i + 1 == plan_.steps.size();
    for (;;) {
        const unsigned char *mark = in;
        unsigned char *o = b.data.get() + b.used;
        size_t room = b.cap - b.used;
        const size_t before = room;
        const step_result r = s.convert(in, in_left, o, room);
        b.used += before - room;
        const bool progressed = in != mark || room != before;
        if (!last) {
            const unsigned char *out_start = b.data.get();
            run_result d = drain(i);
            if (d.internal || write_failed_) return d;
            if (d.r == step_result::illegal || d.r == step_result::incomplete ||
                d.r == step_result::unconvertible) {
                const size_t q = static_cast<size_t>(d.stop - out_start);
                std::optional<size_t> back;
                if (d.exact) back = s.input_for_output(mark, static_cast<size_t>(in - mark), out_start, q);
                d.exact = back.has_value();
                in_left += static_cast<size_t>(in - mark) - back.value_or(0);
                in = mark + back.value_or(0);
                return d;
            }
        }
        switch (r) {
        case step_result::full:
            if (last && !write_out()) return {};
            if (!progressed && before == b.cap) {
                run_result e;
                e.internal = true;
                e.detail = "the output of one character does not fit the buffer after " + s.name();
                return e;
            }
            continue;
        case step_result::illegal:
        case step_result::unconvertible: {
            run_result e;
            e.r = r;
            e.failed_step = i;
            e.detail = r == step_result::illegal ? s.describe_illegal(in, in_left)
                                                 : s.describe_unconvertible(in, in_left);
            return e;
        }
        default: {
            run_result e;
            e.r = r;
            e.failed_step = i;
            return e;
        }
        }
    }
}

// Hands what step i wrote to step i + 1, which must take all of it: the
// steps only ever pass on whole characters.
stream_converter::run_result stream_converter::drain(size_t i) {
    buffer &b = bufs_[i];
    run_result d;
    const unsigned char *p = b.data.get();
    size_t left = b.used;
    if (left != 0) d = run(i + 1, p, left);
    d.stop = p;
    if (!d.internal && !write_failed_ && d.r != step_result::illegal && d.r != step_result::unconvertible &&
        left != 0) {
        d.internal = true;
        d.detail = plan_.steps[i]->name() + " passed on part of a character";
    }
    b.used = 0;
    return d;
}

stream_converter::run_result stream_converter::finish() {
    for (size_t i = 0; i < plan_.steps.size(); ++i) {
        step &s = *plan_.steps[i];
        buffer &b = bufs_[i];
        const bool last = i + 1 == plan_.steps.size();
        for (;;) {
            unsigned char *o = b.data.get() + b.used;
            size_t room = b.cap - b.used;
            const size_t before = room;
            const step_result r = s.flush(o, room);
            b.used += before - room;
            if (!last) {
                run_result d = drain(i);
                if (d.internal || write_failed_) return d;
                if (d.r == step_result::illegal || d.r == step_result::unconvertible) {
                    d.internal = true;
                    d.detail = "a later step refused what " + s.name() + " wrote on returning to its initial state";
                    return d;
                }
            }
            if (r == step_result::full) {
                if (last && !write_out()) return {};
                if (before == b.cap && room == before) {
                    run_result e;
                    e.internal = true;
                    e.detail = "the end of " + s.name() + " does not fit the buffer";
                    return e;
                }
                continue;
            }
            if (r != step_result::done) {
                run_result e;
                e.internal = true;
                e.detail = s.name() + " failed to return to its initial state";
                return e;
            }
            break;
        }
    }
    write_out();
    return {};
}

stream_outcome stream_converter::convert_fd(int fd, const progress_fn &progress) {
    return convert_input(fd, nullptr, 0, progress);
}

stream_outcome stream_converter::convert_memory(const unsigned char *data, size_t size, const progress_fn &progress) {
    return convert_input(-1, data, size, progress);
}

// From fd into the read buffer, or, with data, straight from memory: the
// piece in hand then begins where the last one stopped, as the carry and
// the next read would.
stream_outcome stream_converter::convert_input(int fd, const unsigned char *data, size_t size,
                                               const progress_fn &progress) {
    stream_outcome out;
    uint64_t base = 0;  // input offset of buf[0]
    uint64_t total = 0;
    size_t carry = 0;
    bool eof = false;
    const unsigned char *buf = data ? data : in_.data.get();

    auto fail = [&](stream_status st, uint64_t offset, bool exact, std::string detail) {
        // Whatever was converted before the failure is written, with the
        // output brought back to its initial state.
        for (size_t i = 0; i + 1 < bufs_.size(); ++i) bufs_[i].used = 0;
        run_result f = finish();
        if (write_failed_) {
            out.status = stream_status::write_error;
            out.err = write_errno_;
            return out;
        }
        out.status = f.internal ? stream_status::internal_error : st;
        out.offset = offset;
        out.offset_exact = exact;
        out.detail = f.internal ? f.detail : std::move(detail);
        return out;
    };
    auto outcome_of = [&](const run_result &r, const unsigned char *p) -> std::optional<stream_outcome> {
        if (write_failed_) {
            out.status = stream_status::write_error;
            out.err = write_errno_;
            return out;
        }
        if (r.internal) return fail(stream_status::internal_error, 0, false, r.detail);
        if (r.r == step_result::illegal || r.r == step_result::unconvertible)
            return fail(r.r == step_result::illegal ? stream_status::illegal : stream_status::unconvertible,
                        base + static_cast<uint64_t>(p - buf), r.exact, r.detail);
        return std::nullopt;
    };

    for (;;) {
        size_t got = 0;
        if (data) buf = data + base;
        if (!eof) {
            ssize_t n;
            if (data) {
                n = static_cast<ssize_t>(std::min(std::min(read_size_, in_.cap - carry), size - (base + carry)));
            } else {
                do {
                    n = read(fd, in_.data.get() + carry, std::min(read_size_, in_.cap - carry));
                } while (n < 0 && errno == EINTR);
            }
            if (n < 0) {
                const int err = errno;
                stream_outcome o = fail(stream_status::read_error, base + carry, true, "");
                if (o.status == stream_status::read_error) o.err = err;
                return o;
            }
            if (n == 0) {
                eof = true;
            } else {
                got = static_cast<size_t>(n);
                total += got;
                if (progress) progress(total);
            }
        }
        const size_t avail = carry + got;
        if (avail == 0 && eof) break;
        const unsigned char *p = buf;
        size_t left = avail;
        run_result r = run(0, p, left);
        if (auto o = outcome_of(r, p)) return *o;
        if (r.r == step_result::done) {
            base += avail;
            carry = 0;
            if (eof) break;
            continue;
        }
        // An incomplete character at the end of what was read.
        if (eof) return fail(stream_status::incomplete, base + static_cast<uint64_t>(p - buf), true, "");
        if (p == buf && left == in_.cap) {
            // The whole buffer is one unfinished sequence; a step that holds
            // state can take a shorter piece of it.
            bool moved = false;
            for (size_t cut = 1; cut <= SHORTER_TRIES && cut < left && !moved; ++cut) {
                const unsigned char *q = p;
                size_t shorter = left - cut;
                run_result r2 = run(0, q, shorter);
                if (auto o = outcome_of(r2, q)) return *o;
                if (q != p) {
                    left -= static_cast<size_t>(q - p);
                    p = q;
                    moved = true;
                }
            }
            if (!moved)
                return fail(stream_status::illegal, base, true,
                            "a sequence longer than the input buffer without a character");
        }
        const size_t used = static_cast<size_t>(p - buf);
        if (!data) std::memmove(in_.data.get(), p, left);
        base += used;
        carry = left;
    }
    run_result f = finish();
    if (write_failed_) {
        out.status = stream_status::write_error;
        out.err = write_errno_;
    } else if (f.internal) {
        out.status = stream_status::internal_error;
        out.detail = f.detail;
    }
    return out;
}

}  // namespace icvhost
