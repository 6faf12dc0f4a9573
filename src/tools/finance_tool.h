// The agent's "finance" tool: one user's payment intents, settlement events,
// evidence and finance audit log, read and annotated through the finance
// store, which opens on the first call and is then kept. A native tool: no
// WebAssembly module of its own. Approving and submitting an intent stay
// with the user's approval routes; the agent cannot move its own proposals.
#pragma once
#include <memory>
#include <string>

#include "finance/store.h"
#include "interfaces/tool.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class FinanceTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit FinanceTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "finance"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Attaching evidence and moving an intent change the ledger; reads are unclassified.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // tools.finance.sqlite_path; a store already open keeps its path.
  Result<void> configure(const nlohmann::json& document) const override;
  // A call refused for its arguments, its action word or the tool's own rule
  // is answered invalid_args (tools/refusal.h), as a module answers it.
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const finance::FinanceStore>> get_store() const { return store_.get(); }

 private:
  mutable ToolFiles files_;
  mutable LazyStore<finance::FinanceStore> store_{files_, db::Store::Finance};
};

}  // namespace qm::tools
