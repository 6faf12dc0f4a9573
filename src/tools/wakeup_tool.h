// The agent tool "wakeup": create, list, enable, disable and delete one user's
// interval wake-ups (prompts the agent runs on its own every N minutes).
#pragma once
#include "interfaces/tool.h"
#include "tools/lazy_store.h"
#include "wakeup/wakeup_store.h"

namespace qm::tools {

class WakeupTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit WakeupTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "wakeup"; }
  std::string_view description() const override {
    return "Schedule background wakeups that run the agent with a task prompt at an interval.";
  }
  nlohmann::json parameters() const override;
  // create and enable set a prompt running on its own, classified like the
  // tasks tool's schedule; disable and delete are changes.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // tools.wakeup.sqlite_path; none means the default database.
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const wakeup::WakeupStore>> get_store() const { return store_.get(); }

 private:
  mutable ToolFiles files_;
  mutable LazyStore<wakeup::WakeupStore> store_{files_, db::Store::Wakeup};
};

}  // namespace qm::tools
