// The log target of the daemon's own messages.
#pragma once
#include <string_view>

namespace qm::daemon {

inline constexpr std::string_view kTarget = "quillmote_bot::daemon";

}  // namespace qm::daemon
