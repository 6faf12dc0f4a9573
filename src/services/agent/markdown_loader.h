// Loads the agent's markdown (context document, heartbeat) from its source:
// an https address (plain http only for a loopback host), fetched once with
// connect and total time limits and a 1 MiB cap, following redirects only to
// addresses of the same scheme that pass the same rules.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::services::agent {

struct MarkdownFetchLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
  std::size_t max_bytes = 1024 * 1024;
  int max_redirects = 10;
};

// None for an absent or blank source; the body text (possibly blank) of a
// fetched address; a Config error for a failed fetch or any other source.
Result<std::optional<std::string>> load_markdown_source(std::optional<std::string_view> source,
                                                        const MarkdownFetchLimits& limits = {});

// The address as logs and UI payloads show it: without user-info, query and
// fragment.
std::string url_for_display(std::string_view url);

}  // namespace qm::services::agent
