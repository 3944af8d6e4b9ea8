// A file that no memory can hold, taking no room on disk: a sparse file of a
// size above the machine's memory and swap, for tests of readers that size
// their buffer from the file.
#pragma once

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace tessary::testing {

// 1 TiB, or twice memory and swap where that is more.
inline uint64_t larger_than_memory() {
  struct sysinfo info {};
  uint64_t memory = 0;
  if (::sysinfo(&info) == 0) memory = (uint64_t{info.totalram} + info.totalswap) * info.mem_unit;
  return std::max<uint64_t>(uint64_t{1} << 40, 2 * memory);
}

inline void make_sparse_file(const std::filesystem::path& path, uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "the file system takes no file this large";
  ::close(fd);
}

}  // namespace tessary::testing
