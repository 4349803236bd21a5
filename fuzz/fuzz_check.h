// FUZZ_CHECK: an invariant of a fuzz target. A violated one prints where and
// aborts, which libFuzzer records as a crash with the input that caused it.
// assert() would do the same but vanishes under NDEBUG, which the release-like
// fuzz build may set.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: invariant violated: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
