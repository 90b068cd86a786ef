// Which sanitizer instruments this build. GCC says so by a macro, clang by a feature test; code
// that must step aside for a sanitizer (its allocator's counts, its leak check, a process that
// runs out of descriptors) asks here rather than either way.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VQ_THREAD_SANITIZER 1
#endif
#endif
