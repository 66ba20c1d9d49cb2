// Whether this test program was built with a sanitizer, for the few tests whose timing or
// memory figures mean something else there. Constants only; no state.
#pragma once

namespace tavo::test {

// True when this build (and so the binary under test) carries AddressSanitizer or
// ThreadSanitizer: their allocators hold freed memory back on purpose, so resident memory says
// nothing about leaks there (LeakSanitizer does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace tavo::test
