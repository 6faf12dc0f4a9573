// The `agent_jobs` tool: the model queues deferred work as a background job,
// lists a user's jobs and cancels one that has not finished. It opens its own
// job store on its first call and keeps it.
#pragma once
#include <memory>

#include "agent_jobs/store.h"
#include "interfaces/tool.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class AgentJobsTool : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit AgentJobsTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "agent_jobs"; }
  std::string_view description() const override {
    return "Create, list, and cancel background agent jobs for deferred work.";
  }
  nlohmann::json parameters() const override;
  // Creating a job needs trusted authority; cancelling one changes the queue.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped
  // ("enqueue" creates, "stop" cancels); a scheduled_at written as an ISO
  // 8601 time with its offset as its Unix seconds.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // tools.agent_jobs.sqlite_path; never waits ("Agent jobs tool lock busy").
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  // The store of the first call, else one opened now on the configured path
  // or the default database.
  Result<std::shared_ptr<const agent_jobs::AgentJobStore>> get_store() const;

 private:
  mutable ToolFiles files_;
  mutable LazyStore<agent_jobs::AgentJobStore> store_{files_, db::Store::AgentJobs};
};

}  // namespace qm::tools
