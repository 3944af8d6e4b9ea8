// A process short of file descriptors: the soft limit on open descriptors
// lowered to a few more than are open now, as under a small `ulimit -n`.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <utility>

namespace tessary::testing {

// Runs `fn` with room for only `spare` more open descriptors, then restores
// the limit; returns what `fn` returns.
template <class Fn>
auto with_spare_descriptors(rlim_t spare, Fn&& fn) {
  const auto open_now = static_cast<rlim_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
  rlimit old_limit{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = open_now + spare;
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  auto result = std::forward<Fn>(fn)();
  setrlimit(RLIMIT_NOFILE, &old_limit);
  return result;
}

}  // namespace tessary::testing
