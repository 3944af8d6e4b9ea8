// The updater's HTTP client: one blocking GET over libcurl, its body kept in
// memory or handed on piece by piece as it arrives. TLS uses the system's certificate store; the environment's
// proxy variables apply as libcurl reads them. Callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  // The most bytes of body taken. A longer answer fails: at once when it
  // announces its length, else when the body passes the limit.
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

// Takes each piece of a body as it arrives; an error ends the transfer and
// becomes its result.
using BodySink = std::function<tessary::Status(std::string_view piece)>;

// As http_get, but the body goes to `sink` piece by piece (whatever the
// status) and only the status is returned, so that a body of any size costs
// no memory here.
tessary::Result<long> http_get_into(const std::string& url, const std::string& accept,
                                    const TransferLimits& limits, const BodySink& sink,
                                    const ChunkCallback& on_chunk = {});

}  // namespace tessary_desktop_lib::updater
