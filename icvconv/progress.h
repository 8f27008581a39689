// A one-line progress display on standard error: bytes read, rate, and with
// a known total the percentage and the time left.
#ifndef ICVHZ_ICVCONV_PROGRESS_H
#define ICVHZ_ICVCONV_PROGRESS_H

#include <cstdint>
#include <string>

namespace icvconv {

class progress_meter {
public:
    // total 0: the size is not known (not every input is a regular file).
    progress_meter(bool enabled, uint64_t total);
    void update(uint64_t done);
    void finish(uint64_t done);
    // Before any other text on standard error: ends a drawn progress line so
    // that the text starts a line of its own.
    void break_line();

private:
    void draw(uint64_t done, double now);

    bool enabled_;
    uint64_t total_;
    double start_;
    double last_ = -1;
    size_t last_width_ = 0;
    bool mid_line_ = false;  // the cursor stands after a drawn line
};

std::string human_bytes(double n);

}  // namespace icvconv

#endif
