// What a fuzz target checks beyond "does not crash": a failed check aborts, which both libFuzzer and
// the corpus replay report as a failure of the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORVANE_FUZZ_CHECK(condition)                                                                    \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            std::abort();                                                                               \
        }                                                                                               \
    } while (false)
