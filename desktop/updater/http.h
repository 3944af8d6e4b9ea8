// The updater's HTTP client: one blocking GET over libcurl, the whole body
// kept in memory. TLS uses the system's certificate store; the environment's
// proxy variables apply as libcurl reads them. Callable from any thread.
#pragma once

#include <chrono>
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

// What one transfer may cost: a server decides how much it sends and how
// slowly, so both are bounded.
struct TransferLimits {
  // The most bytes of body kept in memory. A longer answer fails: at once when
  // it announces its length, else when the body passes the limit.
  uint64_t max_body = 0;
  // A transfer that has not connected, or has moved fewer than one byte a
  // second on average, for this long fails.
  std::chrono::seconds stall{60};
};

// GET `url` with the one header "Accept: <accept>". Any status is an answer;
// a failed connection or transfer is an error with libcurl's own text, and a
// body above the limit an error that says so. Redirects are followed, over
// http and https only.
tessary::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                                     const TransferLimits& limits, const ChunkCallback& on_chunk = {});

}  // namespace tessary_desktop_lib::updater
