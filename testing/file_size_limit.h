// A write that fails midway without a full disk: the process's file-size
// limit stops a write past it with EFBIG (SIGXFSZ ignored meanwhile).
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <utility>

namespace tessary::testing {

// Runs `fn` with the file-size limit at `bytes`, then restores the limit and
// the signal's handler; returns what `fn` returns.
template <class Fn>
auto with_file_size_limit(rlim_t bytes, Fn&& fn) {
  rlimit old_limit{};
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = bytes;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = std::forward<Fn>(fn)();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  return result;
}

}  // namespace tessary::testing
