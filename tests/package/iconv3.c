/* Converts standard input to standard output through iconv(3), in small
 * pieces so that characters and shift sequences straddle the calls.
 *   iconv3 FROM TO     exit 0, 1 (conversion error, with errno's name), 2 (no such conversion)
 */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>

static int put(const char *p, size_t n) { return fwrite(p, 1, n, stdout) == n ? 0 : -1; }

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: iconv3 FROM TO\n");
        return 2;
    }
    iconv_t cd = iconv_open(argv[2], argv[1]);
    if (cd == (iconv_t)-1) {
        fprintf(stderr, "iconv3: iconv_open(%s, %s): %s\n", argv[2], argv[1], strerror(errno));
        return 2;
    }
    char in[64], out[16];  /* tiny on purpose */
    size_t have = 0, got;
    while ((got = fread(in + have, 1, 7, stdin)) > 0 || have > 0) {
        have += got;
        char *ip = in;
        size_t il = have;
        for (;;) {
            char *op = out;
            size_t ol = sizeof out;
            size_t r = iconv(cd, &ip, &il, &op, &ol);
            int e = errno;
            if (put(out, (size_t)(op - out)) != 0) return 1;
            if (r != (size_t)-1) break;
            if (e == E2BIG) continue;
            if (e == EINVAL && got > 0) break; /* the rest of the character comes next */
            fprintf(stderr, "iconv3: iconv: %s at input byte %zu of the piece\n",
                    e == EILSEQ ? "EILSEQ" : e == EINVAL ? "EINVAL" : strerror(e),
                    (size_t)(ip - in));
            return 1;
        }
        memmove(in, ip, il);
        have = il;
        if (got == 0) break;
    }
    for (;;) {
        char *op = out;
        size_t ol = sizeof out;
        size_t r = iconv(cd, NULL, NULL, &op, &ol);
        if (put(out, (size_t)(op - out)) != 0) return 1;
        if (r != (size_t)-1) break;
        if (errno != E2BIG) {
            perror("iconv3: flush");
            return 1;
        }
    }
    iconv_close(cd);
    return fflush(stdout) == 0 ? 0 : 1;
}
