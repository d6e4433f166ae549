// A brief run of a benchmark program: with DAROVIDIZ_BENCH_BRIEF set in its environment (the test
// command runs every benchmark program so, once, to catch one that hangs or fails), each
// benchmark's least running time is a hundredth of a second whatever it asks for, and the
// programs that load a server with a fixed crowd of clients, or read a store or a stream of a
// fixed large size, use a small one.
#pragma once

#include <cstdlib>

namespace darovidiz::bench {

inline bool Brief() {
  static const bool brief = std::getenv("DAROVIDIZ_BENCH_BRIEF") != nullptr;
  return brief;
}

// The least running time of a benchmark: seconds, or a hundredth of a second in a brief run.
inline double MinTimeOr(double seconds) { return Brief() ? 0.01 : seconds; }

// A count of clients or rounds: full, or brief in a brief run.
template <class T>
inline T Sized(T full, T brief) {
  return Brief() ? brief : full;
}

}  // namespace darovidiz::bench
