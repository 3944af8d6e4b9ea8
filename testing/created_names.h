// The names that come into being in some directories while a function runs,
// even those removed again before it returns: for tests that show an
// operation made nothing at all (a file made and removed leaves no trace in
// a file-tree snapshot).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::testing {

template <typename F>
std::vector<std::string> created_names(const std::vector<std::filesystem::path>& dirs, F&& run) {
  std::vector<std::string> names;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (const auto& dir : dirs) EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0) << dir;
  run();
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      names.emplace_back(event->len > 0 ? event->name : "");
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

}  // namespace tessary::testing
