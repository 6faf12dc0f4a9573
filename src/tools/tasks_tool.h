// The agent tool "tasks": schedule a prompt once or every N minutes, list,
// enable, disable (cancel), delete and clear one user's scheduled tasks.
#pragma once
#include "interfaces/tool.h"
#include "tasks/task_store.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class TasksTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit TasksTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "tasks"; }
  std::string_view description() const override {
    return "Schedule one-off or recurring tasks at specific times; cancelable.";
  }
  nlohmann::json parameters() const override;
  // Classified by the action word as the tool reads it (exactly): scheduling
  // needs trusted authority, clearing is a bulk removal, the other changes
  // are changes.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped ("cancel" disables, "WIPE" clears).
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // tools.tasks.sqlite_path; none means the default database.
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const tasks::TaskStore>> get_store() const { return store_.get(); }

 private:
  mutable ToolFiles files_;
  mutable LazyStore<tasks::TaskStore> store_{files_, db::Store::Tasks};
};

// {"status":"ok", key: value}, the scheduling tools' success reply.
nlohmann::json scheduling_ok(const char* key, nlohmann::json value);

}  // namespace qm::tools
