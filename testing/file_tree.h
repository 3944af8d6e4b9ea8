// Everything below a directory, as one comparable value: for tests that must
// show that an operation changed exactly what it should and nothing else.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace tessary::testing {

// Relative path -> content for regular files, "<dir>" for directories,
// "<link to T>" for symbolic links (never followed), "<other>" for anything
// else (FIFOs, sockets: never opened).
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string& slot = out[e.path().lexically_relative(dir)];
    if (e.is_symlink()) {
      slot = "<link to " + fs::read_symlink(e.path()).string() + ">";
    } else if (e.is_directory()) {
      slot = "<dir>";
    } else if (e.is_regular_file()) {
      slot = read_file(e.path());
    } else {
      slot = "<other>";
    }
  }
  return out;
}

}  // namespace tessary::testing
