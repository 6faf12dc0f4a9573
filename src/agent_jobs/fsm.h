// Status words of agent jobs and their runs: lenient words map onto the
// canonical ones, and the two state machines say which moves are allowed.
// Pure functions; every status that is stored or compared passes through here.
#pragma once
#include <optional>
#include <string_view>

namespace qm::agent_jobs::fsm {

// "queued", "running", "passed", "failed" or "cancelled"; none for any other
// word. The word is trimmed and lower-cased (ASCII only) first.
std::optional<std::string_view> normalize_job_status(std::string_view word);
// The same over run statuses, which have no "queued".
std::optional<std::string_view> normalize_run_status(std::string_view word);

// queued -> running | cancelled; running -> passed | failed | cancelled;
// failed -> queued; any status to itself. A word without a canonical form
// is never allowed.
bool can_transition_job_status(std::string_view from, std::string_view to);
// Only a running run moves (to passed, failed or cancelled); any status to itself.
bool can_transition_run_status(std::string_view from, std::string_view to);

// Which jobs a listing returns.
enum class AgentJobStatusFilter { Queued, Running, Passed, Failed, Cancelled, All };

// None, or a word without a canonical job status, gives All.
AgentJobStatusFilter status_filter_from_option(std::optional<std::string_view> text);
// The canonical word a filter selects; none for All.
std::optional<std::string_view> status_filter_word(AgentJobStatusFilter filter);

}  // namespace qm::agent_jobs::fsm
