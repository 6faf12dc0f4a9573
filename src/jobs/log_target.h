// The log target of the jobs' messages: they log as the daemon that runs them.
#pragma once
#include <string_view>

namespace qm::jobs {

inline constexpr std::string_view kTarget = "quillmote_bot::daemon";

}  // namespace qm::jobs
