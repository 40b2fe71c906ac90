// Included once by the main file of every program that runs Qt Quick. On an
// AddressSanitizer build, allocations record their stacks with the full
// unwinder: Debian's Qt libraries are built without frame pointers, and the
// leak suppressions for Qt's own leaks (cmake/lsan.supp) name frames that
// the fast unwinder does not reach. Programs without Qt keep the fast one.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
