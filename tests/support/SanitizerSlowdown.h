// How much longer a test waits on real processes in a sanitizer build.
#pragma once

namespace TestSupport {

// A sanitized program starts, runs and ends several times slower (its relocations, shadow memory and
// the leak check at exit), so limits on what a started process does within a time grow by this factor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int sanitizerSlowdown = 4;
#else
constexpr int sanitizerSlowdown = 1;
#endif

} // namespace TestSupport
