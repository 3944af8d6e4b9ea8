// The updater's HTTP client: one blocking GET over libcurl, the whole body
// kept in memory. TLS uses the system's certificate store; the environment's
// proxy variables apply as libcurl reads them. Callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace tessary_desktop_lib::updater {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Called for every piece received: its length and the total length when the
// answer announced one.
using ChunkCallback = std::function<void(size_t chunk, std::optional<uint64_t> total)>;

// GET `url` with the one header "Accept: <accept>". Any status is an answer;
// a failed connection or transfer is an error with libcurl's own text.
// Redirects are followed, over http and https only.
tessary::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                                     const ChunkCallback& on_chunk = {});

}  // namespace tessary_desktop_lib::updater
