// The agent's "planning" tool: structured plans (title, goal, steps, status)
// kept in the plan store, with loosely written steps normalised and every
// step turned into a linked to-do item. Both stores open on the first call
// that needs them, each on its own file, and are then kept.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/tool.h"
#include "planning/plan_store.h"
#include "todo/store.h"
#include "tools/lazy_store.h"

namespace qm::tools {

class PlanningTool final : public interfaces::Tool {
 public:
  // Stores without a file of their own live in `daemon_db` (empty: the default database).
  explicit PlanningTool(std::string daemon_db = {}) : files_(std::move(daemon_db)) {}

  std::string_view name() const override { return "planning"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  // Updating, deleting and clearing plans change them; a create or update
  // that makes more than one to-do (the stored plan's steps included, read
  // for the call's user) is a bulk write; nothing else is classified.
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  // The action word in its normal form with its alias mapped ("Clear-All" clears).
  nlohmann::json canonical_call(nlohmann::json arguments) const override;
  // Takes tools.planning.sqlite_path; stores already open keep their path.
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  Result<std::shared_ptr<const planning::PlanStore>> get_store() const { return plans_.get(); }
  Result<std::shared_ptr<const qm::todo::TodoStore>> get_todo_store() const { return todos_.get(); }

  // The number of to-do items made (or found open under the same title) for
  // steps whose reference no existing item's notes carry yet.
  Result<std::uint64_t> materialize_steps_as_todos(const std::string& user_id, std::int32_t plan_id,
                                                   const nlohmann::json* steps) const;

  // The positions of the steps that have a title and no to-do made from
  // them yet (by the step reference in an item's notes).
  Result<std::vector<std::size_t>> steps_without_todos(const std::string& user_id, std::int32_t plan_id,
                                                       const nlohmann::json* steps) const;
  // How many to-dos the create (or update) would make when run now.
  Result<std::uint64_t> todos_the_call_makes(const nlohmann::json& arguments, bool update) const;

  // The step normaliser: nothing for absent or null input, else an array of
  // normalised step objects; "steps must be an array" or
  // "each step must include title/description/name/text" otherwise.
  static Result<std::optional<nlohmann::json>> normalize_steps_input(const nlohmann::json* raw);
  static std::optional<std::string> parse_step_title(const nlohmann::json& step);
  // The step's references with bare numbers made step references of the plan.
  static std::vector<std::string> parse_step_dependency_refs(const nlohmann::json& step, std::int32_t plan_id);
  // The labelled " | "-joined notes of the to-do item made from a step.
  static std::string step_notes(const nlohmann::json& step, std::int32_t plan_id, std::uint64_t step_position);

 private:
  mutable ToolFiles files_;
  mutable LazyStore<planning::PlanStore> plans_{files_, db::Store::Plans};
  mutable LazyStore<qm::todo::TodoStore> todos_{files_, db::Store::Todo};
};

}  // namespace qm::tools
