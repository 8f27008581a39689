/* Loads a module from the directory find_package(icvhz) names and converts
 * "A", U+4E2D, "B" from UCS-4BE; prints the directory and the HZ bytes. */
#include <dlfcn.h>
#include <stdio.h>
#include <icvhz/iconv_module.h>

int main(void) {
    /* RTLD_NOW resolves the module's undefined functions at load time, so a missing dependency is
       reported here and not in the middle of a conversion. */
    void *lib = dlopen(MODULE_DIR "/UCS-4BE%HZ-GB2312.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "consumer: %s\n", dlerror());
        return 1;
    }
    generic_iconv_state *(*open)(void) = (generic_iconv_state * (*)(void)) dlsym(lib, "_icv_open");
    size_t (*conv)(generic_iconv_state *, char **, size_t *, char **, size_t *) =
        (size_t(*)(generic_iconv_state *, char **, size_t *, char **, size_t *))dlsym(lib, "_icv_iconv");
    void (*close)(generic_iconv_state *) = (void (*)(generic_iconv_state *))dlsym(lib, "_icv_close");
    if (!open || !conv || !close) {
        fprintf(stderr, "consumer: missing entry point\n");
        return 1;
    }
    generic_iconv_state *cd = open();
    if (cd == ICV_INVALID_HANDLE) {
        perror("consumer: _icv_open");
        return 1;
    }
    char in[] = {0, 0, 0, 0x41, 0, 0, 0x4E, 0x2D, 0, 0, 0, 0x42};
    char out[32];
    char *ip = in, *op = out;
    size_t il = sizeof in, ol = sizeof out;
    /* The second call has no input and flushes the shift state. It takes op and ol as the first
       call left them, so its bytes would follow the converted ones; here the B has already closed
       the run. */
    if (conv(cd, &ip, &il, &op, &ol) == (size_t)-1 || conv(cd, NULL, NULL, &op, &ol) == (size_t)-1) {
        perror("consumer: _icv_iconv");
        return 1;
    }
    close(cd);
    /* The output has no terminating NUL, so the precision limits the print to the bytes written: 8
       for "A~{VP~}B". */
    printf("%s\n%.*s\n", MODULE_DIR, (int)(op - out), out);
    return 0;
}
