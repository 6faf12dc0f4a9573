// The log target of the agent service's messages.
#pragma once
#include <string_view>

namespace qm::services::agent {

inline constexpr std::string_view kLogTarget = "quillmote_bot::services::agent";

}  // namespace qm::services::agent
