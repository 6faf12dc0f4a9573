// The daemon token check that every protected handler runs first.
#pragma once
#include <optional>
#include <string_view>

#include "daemon/http/message.h"

namespace qm::daemon {

// nullopt when the `authorization: Bearer <token>` or the `x-api-key` field
// carries the expected token (both trimmed; compared in constant time);
// otherwise the 401 answer {"error":"Unauthorized"}. An expected token that is
// blank refuses everything.
std::optional<http::HttpResponse> authorize(const http::Headers& headers, std::string_view expected_token);

// Byte-for-byte equality whose running time depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm::daemon
