// Small text helpers shared by the updater's sources.
#pragma once

#include <string>
#include <string_view>

namespace tessary_desktop_lib::updater {

// `text` with every occurrence of `what` (not empty) replaced by `with`.
inline std::string replace_all(std::string_view text, std::string_view what,
                               std::string_view with) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = text.find(what, start)) != std::string_view::npos;
       start = pos + what.size()) {
    out.append(text.substr(start, pos - start));
    out.append(with);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace tessary_desktop_lib::updater
