// The agent's "todo" tool: one user's ordered to-do list, worked through the
// to-do store, which the tool opens on its first call and keeps.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/tool.h"
#include "todo/store.h"
#include "tools/lazy_store.h"

namespace qm::tools {

// The two fields of a deal the capacity action reads.
struct DealOwnerRecord {
  std::int32_t id = 0;
  std::optional<std::string> owner;
};
// Reads at most `limit` of a user's deals from the deal store at db_path (its own file).
using DealLister = std::function<Result<std::vector<DealOwnerRecord>>(const std::string& db_path,
                                                                      const std::string& user_id, std::int64_t limit)>;

class TodoTool final : public interfaces::Tool {
 public:
  // Without a deal lister, capacity scoped to one owner is refused. Stores
  // without a file of their own live in `daemon_db` (empty: the default database).
  explicit TodoTool(DealLister deals = {}, std::string daemon_db = {});

  std::string_view name() const override { return "todo"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Clearing a list is a bulk removal; deleting an item and creating many
  // change the list; every other call is unclassified.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped.
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // Takes tools.todo.sqlite_path; a store already open keeps its path.
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const qm::todo::TodoStore>> get_todo_store() const { return store_.get(); }

 private:
  Result<nlohmann::json> execution_capacity(const qm::todo::TodoStore& store, const nlohmann::json& args,
                                            const std::string& user_id) const;

  mutable ToolFiles files_;
  mutable LazyStore<qm::todo::TodoStore> store_{files_, db::Store::Todo};
  DealLister deals_;
};

namespace todo {

// Strings of a JSON array, trimmed, lower-cased, sorted and de-duplicated.
std::vector<std::string> parse_dependency_refs(const nlohmann::json* value);
// The notes followed by labelled sizing lines, joined by " | "; none when empty.
std::optional<std::string> notes_with_explicit_sizing(const std::optional<std::string>& notes,
                                                      const std::optional<std::string>& t_shirt_size,
                                                      std::optional<std::int32_t> story_points,
                                                      std::optional<std::int32_t> optimistic,
                                                      std::optional<std::int32_t> likely,
                                                      std::optional<std::int32_t> pessimistic);

}  // namespace todo
}  // namespace qm::tools
