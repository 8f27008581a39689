// Where icvconv writes.  A named regular file (or one that does not exist
// yet) is written under a temporary name beside it and renamed over it only
// when the run completes, as an editor saves: a run that fails, or is killed,
// leaves what was there and never half a file.
#ifndef ICVHZ_ICVCONV_OUTPUT_H
#define ICVHZ_ICVCONV_OUTPUT_H

#include <string>

namespace icvconv {

class output_file {
public:
    output_file() = default;
    ~output_file() { discard(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // An empty name is standard output.  false with errno set on failure.
    bool open(const std::string &name);
    int fd() const { return fd_; }
    // Written under another name until commit.
    bool replaces_at_end() const { return !temp_.empty(); }

    // Closes the output and puts a temporary file in place.  false with
    // errno set on failure, the temporary file then removed.
    bool commit();
    // Closes the output; a temporary file is removed and the named file
    // stays as it was.
    void discard();

private:
    int fd_ = 1;
    bool own_fd_ = false;
    std::string target_;  // what the temporary file is renamed to
    std::string temp_;
};

// For a handler of a fatal signal: removes the temporary file of a named
// output, if there is one, and says the output was not written
// (async-signal-safe).
void remove_temp_file_for_signal();

}  // namespace icvconv

#endif
