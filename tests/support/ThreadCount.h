// The number of threads of this test process.
#pragma once

#include <cstddef>

namespace TestSupport {

// A sanitizer runtime starts a helper thread of its own with the process's first further thread; that
// happens before the first count, so that the difference of two counts is the program's threads alone.
std::size_t processThreadCount();

} // namespace TestSupport
