// The command channel's argument reader: reads one member of a call's
// argument object and words the rejection when it is missing or mistyped.
// Plain C++: built and tested without a display.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace webview {

class Args {
 public:
  // `args_json` is the call's argument object as JSON text; `bytes_payload`
  // is true when the page sent raw bytes instead.
  Args(std::string command, std::string_view args_json, bool bytes_payload);
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // "invalid args `<key>` for command `<cmd>`: " followed by
  //   "command <cmd> missing required key <key>",
  //   "invalid type: <what was given>, expected a string" (or "a boolean"), or
  //   "command <cmd> expected a value for key <key> but the IPC call used a bytes payload".
  tessary::Result<std::string> string(std::string_view key) const;
  tessary::Result<bool> boolean(std::string_view key) const;

 private:
  struct Impl;
  std::string command_;
  bool bytes_payload_;
  Impl* impl_;
};

}  // namespace webview
