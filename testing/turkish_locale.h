// The Turkish locale in force for the life of the object, for tests of text
// handling that must not depend on the user's language ("i" upper-cases to
// "İ" there). Where the system has no such locale, it is made with
// `localedef` (from the "locales" package's sources) into a temporary
// directory that LOCPATH names. The old locale and LOCPATH come back after.
#pragma once

#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tessary::testing {

class TurkishLocale {
 public:
  static constexpr const char* kName = "tr_TR.UTF-8";

  TurkishLocale() : old_(setlocale(LC_ALL, nullptr)) {
    if (setlocale(LC_ALL, kName) != nullptr) {
      ok_ = true;
      return;
    }
    if (!make_locale()) return;
    locpath_.emplace("LOCPATH", dir_.path().string());
    ok_ = setlocale(LC_ALL, kName) != nullptr;
  }
  ~TurkishLocale() { setlocale(LC_ALL, old_.c_str()); }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  // False when the locale could be neither found nor made.
  bool ok() const { return ok_; }

 private:
  bool make_locale() {
    std::string out = (dir_ / kName).string();
    const char* argv[] = {"localedef", "-i", "tr_TR", "-f", "UTF-8", out.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string old_;
  TempDir dir_;
  std::optional<ScopedEnv> locpath_;
  bool ok_ = false;
};

}  // namespace tessary::testing
