// Asks a running daemon to apply the stored configuration: POST
// /reload_config with the daemon token, found as the daemon finds it.
#pragma once
#include <cstdint>
#include <string>

#include "core/error.h"

namespace qm::config_tool {

struct DaemonAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7878;
};

// The daemon's message on success; otherwise why the reload did not happen.
// The token is sent, never shown. A refusal (Error::refusal) is the daemon's
// answer that it could not apply the document it read: it goes on with the
// one it ran before.
Result<std::string> request_reload(const DaemonAddress& address);

}  // namespace qm::config_tool
