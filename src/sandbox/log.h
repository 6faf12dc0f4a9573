// The sandbox's log target, for this folder's sources only.
#pragma once
#include <spdlog/spdlog.h>

namespace qm::sandbox {

// The logger registered under the sandbox's module path, else the default one.
inline std::shared_ptr<spdlog::logger> sandbox_log() {
  auto logger = spdlog::get("quillmote_bot::sandbox");
  return logger ? logger : spdlog::default_logger();
}

}  // namespace qm::sandbox
