// The agent's "contacts" tool: each user's CRM contacts, their touchpoints,
// follow-ups, to-do links and summaries. The contacts and to-do stores are
// opened on the first call that needs them, each on its own file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "contacts/store.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "interfaces/tool.h"
#include "todo/store.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class ContactsTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit ContactsTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "contacts"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Writing actions, bulk creation included, need trusted authority; every
  // call is in the CRM area.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped; a
  // followup_due_at or occurred_at written as an ISO 8601 time with its
  // offset as its Unix seconds.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // The contact store's file: tools.contacts.sqlite_path, else
  // tools.todo.sqlite_path, else tools.finance.sqlite_path; the to-do store
  // at its own. Both files change together or not at all; stores already
  // open keep their file.
  Result<void> configure(const nlohmann::json& document) const override;
  // A call refused for its arguments, its action word or the tool's own rule
  // is answered invalid_args (tools/refusal.h), as a module answers it;
  // another user's record and store failures are errors.
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const contacts::ContactStore>> get_store() const { return store_.get(); }
  Result<std::shared_ptr<const qm::todo::TodoStore>> get_todo_store() const { return todo_store_.get(); }
  // Linked deals and a contact's payments are read in their own stores' files.
  Result<std::shared_ptr<const qm::dealflow::DealflowStore>> get_deal_store() const { return deal_store_.get(); }
  Result<std::shared_ptr<const finance::FinanceStore>> get_finance_store() const { return finance_store_.get(); }

 private:
  mutable ToolFiles files_;
  mutable LazyStore<contacts::ContactStore> store_{files_, db::Store::Contacts};
  mutable LazyStore<qm::todo::TodoStore> todo_store_{files_, db::Store::Todo};
  mutable LazyStore<qm::dealflow::DealflowStore> deal_store_{files_, db::Store::Deals};
  mutable LazyStore<finance::FinanceStore> finance_store_{files_, db::Store::Finance};
};

namespace contacts_tool {

// Whether the job title names a decision maker: a lower-cased substring test
// against the chief, founder, owner, president, VP, director and head-of words.
bool infer_decision_maker(std::string_view job_title);

}  // namespace contacts_tool
}  // namespace qm::tools
