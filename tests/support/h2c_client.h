// Streams of one cleartext HTTP/2 connection (prior knowledge) through the
// test client (support/h2_client.h). libcurl here cannot put a second stream
// on such a connection (it fails the reuse as a framing error), so bursts of
// h2c streams go through this instead.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace qm::test {

// `count` requests without a body opened on one connection at once (those
// past the daemon's stream limit go out as earlier ones end). A stream that
// is reset or not answered within `limit` keeps status 0.
std::vector<Reply> h2c_requests(int port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, std::size_t count,
                                std::chrono::milliseconds limit);

}  // namespace qm::test
