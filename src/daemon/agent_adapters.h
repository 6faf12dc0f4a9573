// The daemon's agent handle seen through the narrow interfaces of the
// scheduled jobs and the agent-job workers. Each use copies the current
// facade out, so a reload affects the next use, never one under way.
#pragma once
#include <memory>

#include "client/quillmote_bot.h"
#include "jobs/agent_facade.h"
#include "agent_jobs/job_runtime.h"

namespace qm::daemon {

// Null while the facade holds no query service.
jobs::AgentSource job_agent_source(std::shared_ptr<client::AgentHandle> handle);
agent_jobs::AgentHandle worker_agent_source(std::shared_ptr<client::AgentHandle> handle);

}  // namespace qm::daemon
