#include "inbox/assembly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "inbox/inbox_state_store.h"
#include "inbox/step_deps.h"
#include "inbox/step_fields.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::inbox {

using nlohmann::json;

namespace {

}  // namespace

namespace {

bool finished(const std::string& status) { return status == "done" || status == "dismissed"; }

int priority_rank(const std::string& p) {
  if (p == "urgent") return 0;
  if (p == "high") return 1;
  if (p == "normal") return 2;
  return 3;
}

InboxItemResponse base_item(std::string source_type, std::int32_t source_id, std::string ref) {
  InboxItemResponse item;
  item.source_type = std::move(source_type);
  item.source_id = source_id;
  item.id = ref;
  item.origin_ref = std::move(ref);
  return item;
}

InboxItemResponse reminder_item(const reminders::ReminderItem& r, std::int64_t now) {
  auto item = base_item("reminder", r.id, reminder_ref(r.id));
  const bool done = r.completed_at.has_value();
  item.title = r.title;
  item.details = "Reminder";
  item.status = done ? "done" : "new";
  item.priority = !done && r.due_at <= now ? "high" : "normal";
  item.due_at = r.due_at;
  item.created_at = r.created_at;
  item.updated_at = r.completed_at.value_or(r.created_at);
  item.requires_human_action = !done;
  return item;
}

InboxItemResponse todo_item(const todo::TodoItem& t, const todo::ResultSummary* results) {
  auto item = base_item("todo", t.id, todo_ref(t.id));
  const bool done = t.completed_at.has_value();
  item.title = t.title;
  item.details = t.notes;
  item.status = done ? "done" : "new";
  item.due_at = t.due_at;
  item.created_at = t.created_at;
  item.updated_at = t.updated_at;
  item.requires_human_action = !done;
  item.contact_id = t.contact_id;
  item.deal_id = t.deal_id;
  item.dependency_refs = t.dependency_refs;
  item.t_shirt_size = t.t_shirt_size;
  item.story_points = t.story_points;
  item.estimate_optimistic_minutes = t.estimate_optimistic_minutes;
  item.estimate_likely_minutes = t.estimate_likely_minutes;
  item.estimate_pessimistic_minutes = t.estimate_pessimistic_minutes;
  item.dod = t.dod;
  item.requires_result = t.requires_result;
  if (results) {
    item.has_result = results->has_result;
    item.last_result_modality = results->last_modality;
  }
  return item;
}

InboxItemResponse task_item(const tasks::ScheduledTask& t, std::int64_t now) {
  auto item = base_item("task", t.id, task_ref(t.id));
  item.title = t.name;
  item.details = t.prompt;
  item.status = t.enabled ? "new" : "done";
  item.priority = t.enabled && t.next_run_at <= now ? "high" : "normal";
  item.due_at = t.next_run_at;
  item.created_at = t.created_at;
  item.updated_at = t.updated_at;
  item.requires_human_action = t.enabled;
  return item;
}

// A JSON integer field as 32 bits (its low 32 bits); fractions and huge
// unsigned values count as no field.
std::optional<std::int32_t> estimate_field(const json& step, std::string_view key) {
  if (!step.is_object()) return std::nullopt;
  auto it = step.find(key);
  if (it == step.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (it->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  return std::nullopt;
}

std::int32_t scaled_estimate(std::int32_t likely, float factor) {
  const float v = std::round(static_cast<float>(likely) * factor);
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::optional<std::string> string_value(const json& step, std::string_view key) {
  if (const json* v = string_field(step, key)) return v->get<std::string>();
  return std::nullopt;
}

using DependencyMap = std::unordered_map<std::string, std::vector<std::string>>;

void add_plan_items(const planning::PlanItem& plan, const DependencyMap& stored_deps, bool include_done,
                    std::vector<InboxItemResponse>& out) {
  const std::string plan_default = plan.status == "done" ? "done" : "new";
  bool any_titled = false;
  if (plan.steps && plan.steps->is_array()) {
    const json& steps = *plan.steps;
    const StepAliasMap aliases = build_plan_step_alias_map(plan.id, steps);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const json& step = steps[i];
      auto text = parse_plan_step_title(step);
      if (!text) continue;
      any_titled = true;
      std::string owner = planning::ascii_lower(string_value(step, "owner").value_or("human"));
      if (auto labelled = parse_plan_owner_from_text(*text)) owner = *labelled;
      std::string status = parse_plan_status(string_value(step, "status"), plan_default);
      if (!include_done && status == "done") continue;

      auto item = base_item("plan_step", plan.id, planning::step_ref(plan.id, i));
      item.title = *text;
      item.details = "Plan: " + plan.title;
      item.status = std::move(status);
      item.due_at = parse_plan_step_due_at(step, *text, plan.created_at);
      item.priority = parse_plan_priority_from_text(*text).value_or(parse_plan_priority(string_value(step, "priority")));
      if (auto it = stored_deps.find(item.origin_ref); it != stored_deps.end()) {
        item.dependency_refs = it->second;
      } else {
        item.dependency_refs = parse_plan_step_dependency_refs(plan.id, step, aliases);
      }
      item.t_shirt_size = parse_plan_step_t_shirt_size(step, *text);
      item.story_points = parse_plan_step_story_points(step, *text);
      auto likely = estimate_field(step, "estimate_likely_minutes");
      if (!likely) likely = parse_time_estimate_minutes_from_text(*text);
      item.estimate_likely_minutes = likely;
      item.estimate_optimistic_minutes = estimate_field(step, "estimate_optimistic_minutes");
      if (!item.estimate_optimistic_minutes && likely) item.estimate_optimistic_minutes = scaled_estimate(*likely, 0.7f);
      item.estimate_pessimistic_minutes = estimate_field(step, "estimate_pessimistic_minutes");
      if (!item.estimate_pessimistic_minutes && likely) item.estimate_pessimistic_minutes = scaled_estimate(*likely, 1.45f);
      item.created_at = plan.created_at;
      item.updated_at = plan.updated_at;
      item.requires_human_action = owner != "agent";
      item.owner = std::move(owner);
      out.push_back(std::move(item));
    }
  }
  if (any_titled) return;
  if (!include_done && plan_default == "done") return;
  auto item = base_item("plan_step", plan.id, plan_ref(plan.id));
  item.title = "Review plan: " + plan.title;
  item.details = plan.goal;
  item.status = plan_default;
  item.created_at = plan.created_at;
  item.updated_at = plan.updated_at;
  out.push_back(std::move(item));
}

// The stored status, unless the source's own state says otherwise: a done
// source stays done, and a stored "done" on a record that was reopened since
// (the inbox completes these records when it stores "done") is void.
void apply_stored_status(InboxItemResponse& item, const std::string& stored) {
  const bool record_backed = item.source_type == "todo" || item.source_type == "reminder" || item.source_type == "task";
  if (item.status == "done" && !finished(stored)) return;
  if (record_backed && item.status != "done" && stored == "done") return;
  item.status = stored;
}

}  // namespace

Result<std::vector<InboxItemResponse>> build_inbox_items(const std::string& db_path, const std::string& user_id,
                                                         std::uint64_t limit, std::uint64_t offset, bool include_done,
                                                         const DueClock& clock) {
  const std::int64_t now = clock.now();
  const db::StoreFiles files = config::stored_store_files(db_path);
  auto reminder_store = QM_TRY(reminders::ReminderStore::open(files.reminders));
  auto todo_store = QM_TRY(todo::TodoStore::open(files.todo));
  auto task_store = QM_TRY(tasks::TaskStore::open(files.tasks));
  auto plan_store = QM_TRY(planning::PlanStore::open(files.plans));

  const std::uint64_t sum = limit > std::numeric_limits<std::uint64_t>::max() - offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : limit + offset;
  const auto fetch = static_cast<std::int64_t>(std::clamp<std::uint64_t>(sum, 1, kMaxFetch));

  const auto reminder_rows = QM_TRY(reminder_store.list_reminders(
      user_id, include_done ? reminders::ReminderStatus::All : reminders::ReminderStatus::Open, fetch));
  const auto todo_rows =
      QM_TRY(todo_store.list_items(user_id, include_done ? todo::TodoStatus::All : todo::TodoStatus::Open, fetch));
  const auto task_rows =
      QM_TRY(task_store.list_tasks(user_id, include_done ? tasks::TaskStatus::All : tasks::TaskStatus::Enabled, fetch));
  const auto plans = QM_TRY(include_done ? plan_store.list_plans(user_id, fetch)
                                         : plan_store.list_unfinished_plans(user_id, fetch));

  DependencyMap stored_deps;
  if (!plans.empty()) {
    std::vector<std::int32_t> ids;
    for (const auto& p : plans) ids.push_back(p.id);
    for (auto& row : QM_TRY(plan_store.list_step_dependencies_for_plans(ids))) {
      stored_deps[row.step_ref].push_back(planning::ascii_lower(row.depends_on_ref));
    }
    for (auto& [ref, deps] : stored_deps) {
      std::sort(deps.begin(), deps.end());
      deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    }
  }

  auto state_store = QM_TRY(InboxStateStore::open(files.inbox_states));
  std::unordered_map<std::string, std::string> stored_statuses;
  for (auto& [ref, status] : QM_TRY(state_store.list_statuses(user_id, kMaxStoredStatuses))) {
    stored_statuses.try_emplace(std::move(ref), std::move(status));
  }

  std::vector<std::int32_t> todo_ids;
  for (const auto& t : todo_rows) todo_ids.push_back(t.id);
  // Enrichment is best effort: without it the items show no results.
  auto summaries = todo_store.result_summaries(todo_ids, user_id);
  static const std::unordered_map<std::int32_t, todo::ResultSummary> kNoSummaries;
  const auto& results = summaries.ok() ? *summaries : kNoSummaries;

  std::vector<InboxItemResponse> items;
  for (const auto& r : reminder_rows) items.push_back(reminder_item(r, now));
  for (const auto& t : todo_rows) {
    auto it = results.find(t.id);
    items.push_back(todo_item(t, it == results.end() ? nullptr : &it->second));
  }
  for (const auto& t : task_rows) items.push_back(task_item(t, now));
  for (const auto& p : plans) add_plan_items(p, stored_deps, include_done, items);

  for (auto& item : items) {
    if (auto it = stored_statuses.find(item.origin_ref); it != stored_statuses.end()) apply_stored_status(item, it->second);
  }

  // A to-do item that mirrors a listed plan step gives way to the step.
  std::unordered_set<std::string> step_refs;
  for (const auto& item : items) {
    if (item.source_type == "plan_step") step_refs.insert(planning::ascii_lower(item.origin_ref));
  }
  std::unordered_set<std::string> seen;
  std::erase_if(items, [&](const InboxItemResponse& item) {
    if (item.source_type == "todo") {
      if (auto ref = extract_plan_step_ref_from_details(item.details); ref && step_refs.count(*ref)) return true;
    }
    if (!seen.insert(item.origin_ref).second) return true;
    return !include_done && finished(item.status);
  });

  std::stable_sort(items.begin(), items.end(), [](const InboxItemResponse& a, const InboxItemResponse& b) {
    const int pa = priority_rank(a.priority), pb = priority_rank(b.priority);
    if (pa != pb) return pa < pb;
    const auto da = a.due_at.value_or(std::numeric_limits<std::int64_t>::max());
    const auto db = b.due_at.value_or(std::numeric_limits<std::int64_t>::max());
    if (da != db) return da < db;
    return a.created_at > b.created_at;
  });

  if (offset >= items.size()) return std::vector<InboxItemResponse>{};
  const auto first = items.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto count = std::min<std::uint64_t>(limit, items.size() - offset);
  return std::vector<InboxItemResponse>(std::make_move_iterator(first),
                                        std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
}

}  // namespace qm::inbox
