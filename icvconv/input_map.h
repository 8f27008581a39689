// An input file read through a mapping instead of read(2), which saves
// copying every byte out of the page cache.  A file that shrinks while it
// is mapped would end the process with SIGBUS; that is caught while the
// mapping is in use and reported as a read error (exit status 2).
#ifndef ICVHZ_ICVCONV_INPUT_MAP_H
#define ICVHZ_ICVCONV_INPUT_MAP_H

#include <cstddef>
#include <string>

namespace icvconv {

class input_map {
public:
    // Maps the regular file open on fd, of its size now; data() is null
    // when it cannot (empty, not regular, or mmap fails): read it instead.
    input_map(int fd, const std::string &name);
    ~input_map();
    input_map(const input_map &) = delete;
    input_map &operator=(const input_map &) = delete;

    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    // Nothing below offset is read again: its pages leave the process (a
    // mapped page counts as resident memory), 256 KiB or more at a time.
    void done_below(size_t offset);

private:
    const unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t dropped_ = 0;
};

}  // namespace icvconv

#endif
