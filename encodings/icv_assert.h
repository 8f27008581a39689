// Invariant checks through the host's assertion routine.  They stay active in
// release builds: a broken invariant must stop the process rather than let a
// conversion write a wrong byte.
#ifndef ICVHZ_ICV_ASSERT_H
#define ICVHZ_ICV_ASSERT_H

extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

#define ICV_ASSERT_TEXT(cond, text) \
    ((cond) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))
#define ICV_ASSERT(cond) ICV_ASSERT_TEXT(cond, #cond)

#endif
