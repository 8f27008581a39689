/*
 * Turns a running byte count into a status line redrawn in place with carriage returns. Calls to
 * update are throttled by a monotonic clock, while finish draws unconditionally and ends the line.
 * Both go through draw, which records the time, width and open-line state that the next update or
 * break_line relies on.
 */
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace icvconv {

namespace {

constexpr double REDRAW_SECONDS = 0.25;

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and never "0:60".
std::string clock_text(double seconds) {
    const unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lu:%02lu", s / 60, s % 60);
    return buf;
}

}  // namespace

// Stops at TiB, the last unit, however large n is; 1536 gives "1.5 KiB".
std::string human_bytes(double n) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}

progress_meter::progress_meter(bool enabled, uint64_t total)
    : enabled_(enabled), total_(total), start_(now_seconds()) {}

void progress_meter::update(uint64_t done) {
    if (!enabled_) return;
    const double now = now_seconds();
    // last_ starts at -1, so the first call draws at once.
    if (last_ >= 0 && now - last_ < REDRAW_SECONDS) return;
    draw(done, now);
}

void progress_meter::finish(uint64_t done) {
    if (!enabled_) return;
    draw(done, now_seconds());
    break_line();
}

void progress_meter::break_line() {
    if (!mid_line_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    mid_line_ = false;
    last_width_ = 0;  // the next line starts empty
}

void progress_meter::draw(uint64_t done, double now) {
    last_ = now;
    const double elapsed = now - start_;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string line = "icvconv: " + human_bytes(static_cast<double>(done)) + "  " + human_bytes(rate) + "/s";
    if (total_ > 0) {
        char pct[16];
        // The input may grow past total_, so the share is capped at 100%.
        const double frac = done >= total_ ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
        std::snprintf(pct, sizeof pct, "  %3.0f%%", frac * 100);
        line += pct;
        // Uses the average rate since the start; clamping done keeps the unsigned subtraction from
        // wrapping.
        if (rate > 0) line += "  " + clock_text(static_cast<double>(total_ - (done < total_ ? done : total_)) / rate) + " left";
    }
    // A longer previous line is blanked out first, so that the line drawn
    // last ends where its text does.
    const size_t width = line.size();
    if (width < last_width_) line = "\r" + std::string(last_width_, ' ') + "\r" + line;
    else line = "\r" + line;
    // Counts the text alone, without the carriage returns or blanks.
    last_width_ = width;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    mid_line_ = true;
}

}  // namespace icvconv
