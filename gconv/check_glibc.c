/* Prints the version of the C library the build runs against. */
#include <gnu/libc-version.h>
#include <stdio.h>

int main(void) {
    fputs(gnu_get_libc_version(), stdout);
    return 0;
}
