// For tests: a minisign key pair made by the real `minisign` tool, and
// signatures made with it, as the Base64 texts the updater receives.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tessary_desktop_lib::updater::testing {

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs `minisign` with `args`, its input from /dev/null; true on status 0.
inline bool run_minisign(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = "minisign";
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SigningKey {
 public:
  SigningKey() {
    ok_ = run_minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                        (dir_ / "key.sec").string()});
    public_key_ = base64(tessary::testing::read_file(dir_ / "key.pub"));
  }

  // False when minisign could not make the key.
  bool ok() const { return ok_; }
  // Base64 text of the public-key file.
  const std::string& public_key() const { return public_key_; }

  // The signature file's text (not yet Base64), prehashed unless `legacy`;
  // empty when minisign failed.
  std::string sign_file(const std::string& data, const std::string& trusted_comment,
                        bool legacy = false) const {
    const auto data_path = dir_ / "package";
    tessary::testing::write_file(data_path, data);
    return sign_path(data_path, trusted_comment, legacy);
  }

  // The same for data that is already in a file (too large to hold).
  std::string sign_path(const std::filesystem::path& data_path, const std::string& trusted_comment,
                        bool legacy = false) const {
    const auto sig_path = dir_ / "package.minisig";
    std::vector<std::string> args{"-S", "-s", (dir_ / "key.sec").string(), "-m",
                                  data_path.string(), "-x", sig_path.string(),
                                  "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (!run_minisign(args)) return {};
    return tessary::testing::read_file(sig_path);
  }

  // Base64 text of the signature file, as a release carries it.
  std::string sign(const std::string& data, const std::string& trusted_comment,
                   bool legacy = false) const {
    return base64(sign_file(data, trusted_comment, legacy));
  }

 private:
  tessary::testing::TempDir dir_;
  bool ok_ = false;
  std::string public_key_;
};

}  // namespace tessary_desktop_lib::updater::testing
