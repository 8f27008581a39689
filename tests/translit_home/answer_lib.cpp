// A transliteration library that answers every character with its own word
// (ANSWER) and leaves a marker file when it is mapped, so a test can tell
// which of several was loaded, and whether one was loaded at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

__attribute__((constructor)) static void leave_marker() {
    const int fd = open(MARKER, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, size_t *out_len,
                                                                    const uint32_t *, size_t) {
    static const char word[] = ANSWER;
    size_t n = 0;
    for (; word[n] != '\0'; ++n) out[n] = static_cast<unsigned char>(word[n]);
    *out_len = n * sizeof(uint32_t);
    return 1;
}
