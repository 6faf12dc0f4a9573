/*
 * Carries out one planning call against the plan store and mirrors the plan's steps as to-do
 * items. execute resolves the action word through the table, insists on a user and runs the
 * matching branch. Create and update save the plan first, because step references are built from
 * its id, and then make to-dos for the steps of the plan the store returned. metadata foretells
 * that effect without writing: it shares steps_without_todos with the real run, so a change to
 * that test moves the classification too.
 */
#include "tools/planning_tool.h"

#include <array>
#include <unordered_set>

#include "core/text.h"
#include "planning/step_refs.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using planning::PlanItem;
using planning::PlanStore;
using qm::todo::TodoStore;

constexpr std::int64_t kDefaultListLimit = 20;
constexpr std::string_view kStepRefLabel = "PlanStepRef:";

constexpr const char* kCreateExample =
    "Example: "
    "{\"action\":\"create\",\"user_id\":\"system\",\"title\":\"Weekly Review\",\"goal\":\"Close 3 deals by Q1 "
    "end\",\"steps\":[\"Audit todos\",\"Review deals\"]}";

// Five aliases mean "clear", in any spelling of the words. Changing, removing and clearing
// plans are changes; a create is one unless its steps make many to-dos
// (`metadata`); the rest is unclassified.
constexpr ActionTable<NoAction, 6> kPlanningActions{
    {interfaces::ContentSource::General, {}},
    {{
        {{"create"}, Effect::Read},
        {{"list"}, Effect::Read},
        {{"get"}, Effect::Read},
        {{"update"}, Effect::Change},
        {{"delete"}, Effect::Change},
        {{"clear", "wipe", "clean", "clear_all", "delete_all", "remove_all"}, Effect::Erase},
    }}};

json ok_with(const char* key, json value) {
  json out = {{"status", "ok"}};
  out[key] = std::move(value);
  return out;
}

// The count covers this call alone, so a plan whose steps all had their to-dos already is answered
// with 0.
json plan_answer(const PlanItem& plan, std::uint64_t todos) {
  return {{"status", "ok"}, {"plan", plan}, {"todo_items_created", todos}};
}

// The pointer reaches into the plan, so the plan must outlive its use; null means the plan has no
// steps.
const json* plan_steps(const PlanItem& plan) { return plan.steps ? &*plan.steps : nullptr; }

// Three outcomes: an error for steps that are refused, an empty optional when none were given, and
// the normalised array. Callers must test for the error before they look at the optional.
Result<std::optional<json>> normalized_steps(const json& args) {
  return PlanningTool::normalize_steps_input(arg(args, "steps"));
}

// The step reference an item's notes carry: the first " | " segment that
// starts with the label, the rest of it trimmed.
std::optional<std::string> materialized_ref(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::string_view rest = *notes;
  while (true) {
    // Cuts at a bare bar and trims the piece, so spacing around the bar does not matter. Notes of
    // "x | PlanStepRef: r" give "x" first, which lacks the label, then "PlanStepRef: r", which
    // yields "r". Without a further bar the piece is the whole remainder.
    const std::size_t bar = rest.find('|');
    std::string_view segment = text::trim(rest.substr(0, bar));
    if (segment.substr(0, kStepRefLabel.size()) == kStepRefLabel) {
      return std::string(text::trim(segment.substr(kStepRefLabel.size())));
    }
    if (bar == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(bar + 1);
  }
}

json string_schema() { return {{"type", "string"}}; }
json integer_schema() { return {{"type", "integer"}}; }
json enum_schema(std::initializer_list<const char*> words) {
  json e = json::array();
  for (const char* w : words) e.push_back(w);
  return {{"type", "string"}, {"enum", e}};
}

json step_properties() {
  // A reference field takes a list or one string; the items rule applies to the list form alone.
  const json refs = {{"type", json::array({"array", "string"})}, {"items", string_schema()}};
  return {
      {"title", string_schema()},
      {"description", string_schema()},
      {"owner", enum_schema({"human", "agent"})},
      {"priority", enum_schema({"low", "normal", "high", "urgent"})},
      {"due_date", string_schema()},
      {"due_at", {{"type", json::array({"integer", "string"})}}},
      {"t_shirt_size", enum_schema({"XS", "S", "M", "L", "XL", "XXL"})},
      {"story_points", integer_schema()},
      {"estimate_optimistic_minutes", integer_schema()},
      {"estimate_likely_minutes", integer_schema()},
      {"estimate_pessimistic_minutes", integer_schema()},
      {"time_estimate", string_schema()},
      {"dependency_refs", refs},
      {"depends_on", refs},
      {"dependencies", refs},
      {"blocked_by", refs},
      {"requires", refs},
  };
}

}  // namespace

std::string_view PlanningTool::description() const {
  return "Create and manage structured plans with goals and steps.";
}

json PlanningTool::parameters() const {
  const json step_item = {
      {"oneOf", json::array({string_schema(), {{"type", "object"}, {"properties", step_properties()}}})}};
  const json properties = {
      {"action", enum_schema({"create", "list", "get", "update", "delete", "clear"})},
      {"user_id", string_schema()},
      {"id", integer_schema()},
      {"title", string_schema()},
      {"goal", string_schema()},
      {"steps", {{"type", "array"}, {"items", step_item}}},
      {"status", string_schema()},
      {"limit", integer_schema()},
  };
  return {{"type", "object"},
          {"properties", properties},
          {"required", json::array({"action", "user_id", "title", "goal"})}};
}

Result<void> PlanningTool::configure(const json& document) const {
  return files_.configure(document, "Planning tool lock busy");
}

// A step is identified by plan id and position, not by its title: if positions 0 and 1 have to-dos
// and a step is inserted in front, position 2 is the one reported. Results are indexes into the
// given array in ascending order, with gaps where steps are skipped.
Result<std::vector<std::size_t>> PlanningTool::steps_without_todos(const std::string& user_id, std::int32_t plan_id,
                                                                   const json* steps) const {
  std::vector<std::size_t> pending;
  // Returns before the to-do store is asked for, so a plan without steps does not open it.
  if (!steps || !steps->is_array() || steps->empty()) return pending;
  const auto store = QM_TRY(get_todo_store());
  // The plan's own to-dos, found by the step references their notes carry,
  // however many other to-dos the user has.
  const auto existing = QM_TRY(store->list_noting(user_id, planning::step_ref_prefix(plan_id)));
  std::unordered_set<std::string> materialized;
  for (const auto& item : existing) {
    if (auto ref = materialized_ref(item.notes)) materialized.insert(std::move(*ref));
  }
  for (std::size_t i = 0; i < steps->size(); ++i) {
    // Untitled steps are left out because no to-do can be made from them;
    // materialize_steps_as_todos relies on this when it dereferences the title.
    if (parse_step_title((*steps)[i]) && !materialized.count(planning::step_ref(plan_id, i))) pending.push_back(i);
  }
  return pending;
}

// Running it again is harmless for steps whose reference is already in some item's notes. Nothing
// here undoes items made before a create_item that fails; a later run skips those that carry their
// reference and goes on with the others.
Result<std::uint64_t> PlanningTool::materialize_steps_as_todos(const std::string& user_id, std::int32_t plan_id,
                                                               const json* steps) const {
  const auto pending = QM_TRY(steps_without_todos(user_id, plan_id, steps));
  if (pending.empty()) return std::uint64_t{0};
  const auto store = QM_TRY(get_todo_store());
  for (const std::size_t i : pending) {
    const json& step = (*steps)[i];
    std::vector<std::string> refs = parse_step_dependency_refs(step, plan_id);
    std::optional<std::vector<std::string>> given_refs;
    // A step without references passes no list at all rather than an empty one.
    if (!refs.empty()) given_refs = std::move(refs);
    // The index is the step's position in the full array, not its place in the pending list, since
    // later lookups compare references built from that position.
    QM_TRY(store->create_item(user_id, *parse_step_title(step), step_notes(step, plan_id, i), given_refs));
  }
  return std::uint64_t{pending.size()};
}

Result<std::uint64_t> PlanningTool::todos_the_call_makes(const json& arguments, bool update) const {
  // Steps the run refuses make no to-do at all.
  const auto given = normalized_steps(arguments);
  if (!given.ok()) return std::uint64_t{0};
  const std::optional<json>& steps = *given;
  // Without a user no store is read: the call's own steps.
  const auto user = string_arg(arguments, "user_id");
  // Counts the given steps as they stand, with no check for existing to-dos.
  if (!user) return std::uint64_t{steps ? steps->size() : 0};
  const auto plans = QM_TRY(get_store());
  // The plan whose steps the call's run makes into to-dos: a create of a
  // stored title hands back that plan, an update keeps its stored steps
  // unless it replaces them.
  std::optional<PlanItem> stored;
  if (update) {
    const auto id = id_arg(arguments);
    if (!id) return std::uint64_t{0};
    // find_plan is not given the user, so ownership is compared here; another user's plan is
    // treated like a missing one.
    if (auto found = QM_TRY(plans->find_plan(*id)); found && found->user_id == *user) stored = std::move(*found);
    // Given steps are counted instead of the stored ones. With three steps, of which position 0
    // already has its to-do, the answer is 2.
    if (steps) {
      return std::uint64_t{QM_TRY(steps_without_todos(*user, *id, &*steps)).size()};
    }
  } else if (const auto title = string_arg(arguments, "title")) {
    stored = QM_TRY(plans->find_titled_plan(*user, *title));
    // No plan has this title yet, so there can be no to-dos for it and the full number of steps
    // counts.
    if (!stored) return std::uint64_t{steps ? steps->size() : 0};
  }
  // Reached by a create without a title, or by an update without steps whose plan is missing or
  // belongs to someone else.
  if (!stored) return std::uint64_t{0};
  return std::uint64_t{QM_TRY(steps_without_todos(*user, stored->id, plan_steps(*stored))).size()};
}

interfaces::ToolMetadata PlanningTool::metadata(const json& arguments) const {
  interfaces::ToolMetadata m = kPlanningActions.metadata(arguments);
  // A create or update writes each step still without its to-do as a to-do
  // of its own, the stored plan's steps included: more than one is the bulk
  // create it makes. A count the stores cannot tell is taken as many.
  const auto* row = kPlanningActions.row_of_call(arguments);
  if (row && (row->canonical() == "create" || row->canonical() == "update")) {
    const auto todos = todos_the_call_makes(arguments, row->canonical() == "update");
    // The error test must come first, because a failed result has no count to read. A count of 0
    // or 1 leaves the table's classification as it is; 2 is the smallest that becomes a bulk
    // write.
    if (!todos.ok() || *todos > 1) {
      m.side_effect = interfaces::SideEffect::Local;
      m.bulk_write = true;
    }
  }
  return m;
}

json PlanningTool::canonical_call(json arguments) const { return kPlanningActions.canonical_call(std::move(arguments)); }

Result<json> PlanningTool::execute(json args) const {
  const auto* row = kPlanningActions.row_of_call(args);
  // An unknown word leaves the action empty, which matches no branch and falls through to the last
  // answer. The user is checked before that, so a call lacking both is told about the user.
  const std::string_view action = row ? row->canonical() : std::string_view();
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const std::string& user_id = *user;
  // The handle shares ownership of the store and keeps the reference below valid for the whole
  // call.
  const auto store_handle = QM_TRY(get_store());
  const PlanStore& store = *store_handle;
  const std::int64_t limit = limit_arg(args, "limit").value_or(kDefaultListLimit);

  if (action == "create") {
    const auto title = string_arg(args, "title");
    if (!title) return invalid_args(std::string("Missing required field 'title'. ") + kCreateExample);
    const auto goal = string_arg(args, "goal");
    if (!goal) return invalid_args(std::string("Missing required field 'goal'. ") + kCreateExample);
    // Unusable steps become an invalid_args answer before anything is stored, whereas a store
    // failure leaves through QM_TRY as an error.
    const auto steps = QM_TRY_ARG(normalized_steps(args));
    const std::string status = string_arg(args, "status").value_or("draft");
    const PlanItem plan = QM_TRY(store.create_plan(user_id, *title, *goal, steps, status));
    // Uses the steps of the returned plan, not those of the call, because a create may hand back a
    // plan that was stored earlier. The plan is already saved if making the to-dos fails.
    return plan_answer(plan, QM_TRY(materialize_steps_as_todos(user_id, plan.id, plan_steps(plan))));
  }
  if (action == "update") {
    const auto id = id_arg(args);
    if (!id) return invalid_args("Missing id");
    planning::PlanChange change;
    change.title = string_arg(args, "title");
    change.goal = string_arg(args, "goal");
    // Absent steps leave this field empty. The to-dos are then still completed from the steps of
    // the plan that update_plan returns.
    change.steps = QM_TRY_ARG(normalized_steps(args));
    change.status = string_arg(args, "status");
    const PlanItem plan = QM_TRY(store.update_plan(user_id, *id, change));
    return plan_answer(plan, QM_TRY(materialize_steps_as_todos(user_id, plan.id, plan_steps(plan))));
  }
  if (action == "delete") {
    const auto id = id_arg(args);
    if (!id) return invalid_args("Missing id");
    // A delete that matched nothing is refused as not found, unlike clear, whose result is passed
    // on as ok whatever it is.
    return changed_one("deleted", QM_TRY(store.delete_plan(user_id, *id)), planning::kRecordNotFound);
  }
  if (action == "get") {
    const auto id = id_arg(args);
    if (!id) return invalid_args("Missing id");
    return ok_with("plan", QM_TRY(store.get_plan(user_id, *id)));
  }
  if (action == "list") {
    json plans = json::array();
    for (const auto& plan : QM_TRY(store.list_plans(user_id, limit))) plans.push_back(plan);
    return ok_with("plans", std::move(plans));
  }
  if (action == "clear") return ok_with("deleted", QM_TRY(store.clear_plans(user_id)));
  return invalid_args("Unsupported action");
}

}  // namespace qm::tools
