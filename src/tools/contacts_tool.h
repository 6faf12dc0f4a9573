// The agent's "contacts" tool: each user's CRM contacts, their touchpoints,
// follow-ups, to-do links and summaries. The contacts and to-do stores are
// opened on the first call that needs them, on one path: the configured one,
// else the daemon's default database.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "contacts/store.h"
#include "interfaces/tool.h"
#include "todo/store.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class ContactsTool final : public interfaces::Tool {
 public:
  std::string_view name() const override { return "contacts"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Writing actions, bulk creation included, need trusted authority; every
  // call is in the CRM area.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word with its ASCII capitals folded and its alias mapped.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // tools.contacts.sqlite_path, else tools.todo.sqlite_path, else
  // tools.finance.sqlite_path; stores already open keep their path.
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const contacts::ContactStore>> get_store() const { return store_.get(); }
  Result<std::shared_ptr<const qm::todo::TodoStore>> get_todo_store() const { return todo_store_.get(); }

 private:
  mutable LazyStore<contacts::ContactStore> store_;
  mutable LazyStore<qm::todo::TodoStore> todo_store_;
};

namespace contacts_tool {

// Whether the job title names a decision maker: a lower-cased substring test
// against the chief, founder, owner, president, VP, director and head-of words.
bool infer_decision_maker(std::string_view job_title);

}  // namespace contacts_tool
}  // namespace qm::tools
