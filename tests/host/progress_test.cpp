// The progress line as drawn on standard error: a redraw shorter than the
// line before it blanks that line first, so that the text left on the
// terminal ends where the new line does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "progress.h"

namespace {

std::string drawn_by(void (*draw)()) {
    std::fflush(stderr);
    FILE *capture = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    draw();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string s;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) s += static_cast<char>(c);
    std::fclose(capture);
    return s;
}

TEST(ProgressMeter, AShorterLineBlanksTheLongerOneBeforeIt) {
    const std::string s = drawn_by([] {
        icvconv::progress_meter m(true, 0);
        m.update(123456789);  // "icvconv: 117.7 MiB  ..." and a rate
        m.finish(0);          // "icvconv: 0 B  0 B/s"
    });
    std::vector<std::string> pieces;
    for (size_t at = 0, next; at <= s.size(); at = next + 1) {
        next = s.find('\r', at);
        if (next == std::string::npos) next = s.size();
        pieces.push_back(s.substr(at, next - at));
    }
    ASSERT_EQ(pieces.size(), 4u) << s;
    EXPECT_EQ(pieces[0], "");
    EXPECT_EQ(pieces[1].rfind("icvconv: 117.7 MiB  ", 0), 0u) << pieces[1];
    EXPECT_EQ(pieces[2], std::string(pieces[1].size(), ' '));
    EXPECT_EQ(pieces[3], "icvconv: 0 B  0 B/s\n");
}

}  // namespace
