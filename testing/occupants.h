// What a user, a sync tool or a crash may leave at a name that a program
// means to use for a file of its own: for tests that show such a thing is
// kept as it is and never stops the program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testing/socket_file.h"
#include "testing/temp_dir.h"

namespace tessary::testing {

struct Occupant {
  const char* name;
  // Puts the thing at `at`; `elsewhere` is an existing regular file outside
  // that links may lead to.
  void (*put)(const std::filesystem::path& at, const std::filesystem::path& elsewhere);
};

inline std::vector<Occupant> occupants() {
  return {
      {"a directory with a file in it", [](const auto& at, const auto&) { write_file(at / "kept", "kept"); }},
      {"a symbolic link to a file elsewhere",
       [](const auto& at, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere, at); }},
      {"a dangling symbolic link",
       [](const auto& at, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere.native() + ".none", at); }},
      {"a hard link to a file elsewhere",
       [](const auto& at, const auto& elsewhere) { std::filesystem::create_hard_link(elsewhere, at); }},
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a socket", [](const auto& at, const auto&) { make_socket_file(at); }},
      // Root may open any file: for root it is another user's.
      {"a file this user may not open",
       [](const auto& at, const auto&) {
         write_file(at, "not ours");
         ASSERT_EQ(::chmod(at.c_str(), 0), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }
       }},
  };
}

}  // namespace tessary::testing
