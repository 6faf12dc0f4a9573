#include "inbox/assembly.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "core/json_int.h"
#include "inbox/inbox_state_store.h"
#include "inbox/step_deps.h"
#include "inbox/step_fields.h"
#include "inbox/transition.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::inbox {

using nlohmann::json;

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

InboxItemResponse todo_item(const todo::TodoItem& t) {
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
  const auto i = json_int64(*it);
  if (!i) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*i));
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
using StoredStatuses = std::unordered_map<std::string, std::string>;

// The stored status, unless the record's own state says otherwise: a done
// reminder, to-do or task stays done, and a stored "done" on one that was
// reopened since (the inbox completes these records when it stores "done")
// is void. A plan step or plan changes only through its stored status, so
// that one always wins.
void apply_stored_status(InboxItemResponse& item, const StoredStatuses& stored_statuses) {
  auto it = stored_statuses.find(item.origin_ref);
  if (it == stored_statuses.end()) return;
  const std::string& stored = it->second;
  if (item.source_type != "plan_step") {
    if (item.status == "done" && !finished(stored)) return;
    if (item.status != "done" && stored == "done") return;
  }
  item.status = stored;
}

// Without done items, a step or review item that is done by itself and not
// reopened is never built. One done only by its stored status is, so that
// it still shadows its to-do item; the final filter drops it.
bool left_out(const InboxItemResponse& item, const std::string& derived, bool include_done) {
  return !include_done && derived == "done" && finished(item.status);
}

// The plan's step items (or its review item) with their stored statuses; a
// titled step keeps the review item away even when it is left out.
void add_plan_items(const planning::PlanItem& plan, const DependencyMap& stored_deps,
                    const StoredStatuses& stored_statuses, bool include_done, std::vector<InboxItemResponse>& out) {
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
      auto item = base_item("plan_step", plan.id, planning::step_ref(plan.id, i));
      const std::string derived = parse_plan_status(string_value(step, "status"), plan_default);
      item.status = derived;
      apply_stored_status(item, stored_statuses);
      if (left_out(item, derived, include_done)) continue;

      std::string owner = planning::ascii_lower(string_value(step, "owner").value_or("human"));
      if (auto labelled = parse_plan_owner_from_text(*text)) owner = *labelled;
      item.title = *text;
      item.details = "Plan: " + plan.title;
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
  if (!any_titled) {
    auto item = base_item("plan_step", plan.id, plan_ref(plan.id));
    item.status = plan_default;
    apply_stored_status(item, stored_statuses);
    if (!left_out(item, plan_default, include_done)) {
      item.title = "Review plan: " + plan.title;
      item.details = plan.goal;
      item.created_at = plan.created_at;
      item.updated_at = plan.updated_at;
      out.push_back(std::move(item));
    }
  }
}

Result<DependencyMap> stored_dependencies(const planning::PlanStore& store, const std::vector<planning::PlanItem>& plans) {
  DependencyMap deps;
  if (plans.empty()) return deps;
  std::vector<std::int32_t> ids;
  for (const auto& p : plans) ids.push_back(p.id);
  for (auto& row : QM_TRY(store.list_step_dependencies_for_plans(ids))) {
    deps[row.step_ref].push_back(planning::ascii_lower(row.depends_on_ref));
  }
  for (auto& [ref, list] : deps) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return deps;
}

// How the inbox orders its items: priority, due time (none last), newer
// created first. Items that compare equal keep their building order.
bool comes_before(const InboxItemResponse& a, const InboxItemResponse& b) {
  const int pa = priority_rank(a.priority), pb = priority_rank(b.priority);
  if (pa != pb) return pa < pb;
  const auto da = a.due_at.value_or(std::numeric_limits<std::int64_t>::max());
  const auto db = b.due_at.value_or(std::numeric_limits<std::int64_t>::max());
  if (da != db) return da < db;
  return a.created_at > b.created_at;
}

// Keeps the first `want` items in the inbox's order.
void keep_first(std::vector<InboxItemResponse>& items, std::uint64_t want) {
  std::stable_sort(items.begin(), items.end(), comes_before);
  if (items.size() > want) items.resize(static_cast<std::size_t>(want));
}

std::int64_t as_sql_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// The statuses the user stored for these items, read by their references.
Result<StoredStatuses> stored_for(const InboxStateStore& states, const std::string& user_id,
                                  const std::vector<InboxItemResponse>& items) {
  std::vector<std::string> refs;
  refs.reserve(items.size());
  for (const auto& item : items) refs.push_back(item.origin_ref);
  return states.statuses_of(user_id, refs);
}

// The first `want` items of one source that stay in the inbox. The source is
// read in the inbox's own order, so its first `want` items are all any page
// up to `want` can show of it; rows that drop out (done, a stored
// "dismissed", a to-do behind its plan step) are made up for by reading on,
// each further read twice the size of the one before. `item_of` builds a
// row's item as its record gives it (none: the row gives no item); the
// statuses stored for a read's items are applied before they are judged.
template <class Row>
Result<std::vector<InboxItemResponse>> first_kept(
    std::uint64_t want, const std::function<Result<std::vector<Row>>(std::int64_t limit, std::int64_t offset)>& read,
    const std::function<std::optional<InboxItemResponse>(const Row&)>& item_of, const InboxStateStore& states,
    const std::string& user_id, bool include_done) {
  std::vector<InboxItemResponse> out;
  // A row can come twice when a write moves the rows between two reads.
  std::unordered_set<std::string> seen;
  std::int64_t offset = 0;
  std::int64_t ask = 0;
  while (out.size() < want) {
    ask = std::max(as_sql_count(want - out.size()), ask > std::numeric_limits<std::int64_t>::max() / 2
                                                        ? std::numeric_limits<std::int64_t>::max()
                                                        : 2 * ask);
    const auto rows = QM_TRY(read(ask, offset));
    std::vector<InboxItemResponse> built;
    for (const auto& row : rows) {
      if (auto item = item_of(row)) built.push_back(std::move(*item));
    }
    const StoredStatuses stored = QM_TRY(stored_for(states, user_id, built));
    for (auto& item : built) {
      if (out.size() == want) break;
      apply_stored_status(item, stored);
      if (!include_done && finished(item.status)) continue;
      if (seen.insert(item.origin_ref).second) out.push_back(std::move(item));
    }
    if (static_cast<std::int64_t>(rows.size()) < ask) break;
    offset = offset > std::numeric_limits<std::int64_t>::max() - ask ? std::numeric_limits<std::int64_t>::max()
                                                                       : offset + ask;
  }
  return out;
}

// The statuses stored for every item these plans can give: each plan's
// review item and each position of its steps.
Result<StoredStatuses> stored_for_plans(const InboxStateStore& states, const std::string& user_id,
                                        const std::vector<planning::PlanItem>& plans) {
  std::vector<std::string> refs;
  for (const auto& plan : plans) {
    refs.push_back(plan_ref(plan.id));
    if (!plan.steps || !plan.steps->is_array()) continue;
    for (std::size_t i = 0; i < plan.steps->size(); ++i) refs.push_back(planning::step_ref(plan.id, i));
  }
  return states.statuses_of(user_id, refs);
}

constexpr std::int64_t kPlansPerRead = 200;

// The user's plans a stored status reopened, sorted, each once.
Result<std::vector<std::int32_t>> reopened_plans(const InboxStateStore& states, const std::string& user_id) {
  std::vector<std::int32_t> reopened;
  for (const auto& ref : QM_TRY(states.open_plan_refs(user_id))) {
    if (auto id = plan_id_of_ref(ref)) reopened.push_back(*id);
  }
  std::sort(reopened.begin(), reopened.end());
  reopened.erase(std::unique(reopened.begin(), reopened.end()), reopened.end());
  return reopened;
}

// The first `want` plan items in the inbox's order. Every plan of the user
// is read, a page at a time: a step's priority and due time come from its
// text, so no order of the rows cuts them correctly. The reference of every
// step listed goes into `step_refs`, which a to-do mirroring it gives way to.
Result<std::vector<InboxItemResponse>> first_plan_items(const planning::PlanStore& store,
                                                        const InboxStateStore& states, const std::string& user_id,
                                                        std::uint64_t want, bool include_done,
                                                        std::unordered_set<std::string>& step_refs) {
  // Without done items only plans that may still give an open item are read:
  // not done, a step with a status of its own, or one the user reopened.
  std::vector<std::int32_t> reopened;
  if (!include_done) reopened = QM_TRY(reopened_plans(states, user_id));

  std::vector<InboxItemResponse> kept;
  std::unordered_set<std::string> seen;
  // Sorted and cut once this many more than wanted are held.
  const std::uint64_t slack = std::max<std::uint64_t>(want, kPlansPerRead);
  for (std::int64_t offset = 0;;) {
    auto read = include_done ? store.list_plans(user_id, kPlansPerRead, offset)
                             : store.list_plans_maybe_open(user_id, reopened, kPlansPerRead, offset);
    const auto page = QM_TRY(std::move(read));
    const DependencyMap deps = QM_TRY(stored_dependencies(store, page));
    const StoredStatuses stored_statuses = QM_TRY(stored_for_plans(states, user_id, page));
    std::vector<InboxItemResponse> items;
    for (const auto& p : page) add_plan_items(p, deps, stored_statuses, include_done, items);
    for (auto& item : items) {
      step_refs.insert(planning::ascii_lower(item.origin_ref));
      if (!include_done && finished(item.status)) continue;
      if (seen.insert(item.origin_ref).second) kept.push_back(std::move(item));
    }
    if (kept.size() > want && kept.size() - want >= slack) keep_first(kept, want);
    if (static_cast<std::int64_t>(page.size()) < kPlansPerRead) break;
    offset += kPlansPerRead;
  }
  keep_first(kept, want);
  return kept;
}

// The items of the user's plan `plan_id` as the inbox with done items builds
// them; none when the user has no such plan.
Result<std::vector<InboxItemResponse>> plan_items_of(const planning::PlanStore& store, const std::string& user_id,
                                                     std::int32_t plan_id, const StoredStatuses& stored) {
  std::vector<InboxItemResponse> items;
  auto plan = QM_TRY(store.find_plan(plan_id));
  if (!plan || plan->user_id != user_id) return items;
  const std::vector<planning::PlanItem> plans{std::move(*plan)};
  add_plan_items(plans.front(), QM_TRY(stored_dependencies(store, plans)), stored, true, items);
  return items;
}

// The stores an inbox is read from, each in its own file.
struct InboxStores {
  reminders::ReminderStore reminders;
  todo::TodoStore todos;
  tasks::TaskStore tasks;
  planning::PlanStore plans;
  InboxStateStore states;
};
Result<InboxStores> open_inbox_stores(const std::string& db_path) {
  const db::StoreFiles files = config::stored_store_files(db_path);
  auto r = QM_TRY(reminders::ReminderStore::open(files.reminders));
  auto t = QM_TRY(todo::TodoStore::open(files.todo));
  auto k = QM_TRY(tasks::TaskStore::open(files.tasks));
  auto p = QM_TRY(planning::PlanStore::open(files.plans));
  auto st = QM_TRY(InboxStateStore::open(files.inbox_states));
  return InboxStores{std::move(r), std::move(t), std::move(k), std::move(p), std::move(st)};
}

// A to-do's item, none when it mirrors a listed plan step (the step stands for it).
std::optional<InboxItemResponse> todo_item_beside(const todo::TodoItem& t,
                                                  const std::unordered_set<std::string>& step_refs) {
  auto item = todo_item(t);
  if (auto ref = extract_plan_step_ref_from_details(item.details); ref && step_refs.count(*ref)) return std::nullopt;
  return item;
}

// Rows read at a time when counting.
constexpr std::int64_t kCountPage = 500;

// How many of one source's rows give an open item that waits on the user,
// read a page at a time and kept only while their page is judged.
template <class Row>
Result<std::uint64_t> count_actionable(
    const std::function<Result<std::vector<Row>>(std::int64_t limit, std::int64_t offset)>& read,
    const std::function<std::optional<InboxItemResponse>(const Row&)>& item_of, const InboxStateStore& states,
    const std::string& user_id) {
  std::uint64_t count = 0;
  std::unordered_set<std::string> seen;
  for (std::int64_t offset = 0;; offset += kCountPage) {
    const auto rows = QM_TRY(read(kCountPage, offset));
    std::vector<InboxItemResponse> built;
    for (const auto& row : rows) {
      if (auto item = item_of(row)) built.push_back(std::move(*item));
    }
    const StoredStatuses stored = QM_TRY(stored_for(states, user_id, built));
    for (auto& item : built) {
      apply_stored_status(item, stored);
      if (finished(item.status) || !inbox_item_actionable(item)) continue;
      if (seen.insert(item.origin_ref).second) ++count;
    }
    if (static_cast<std::int64_t>(rows.size()) < kCountPage) break;
  }
  return count;
}

}  // namespace

Result<std::uint64_t> count_actionable_items(const std::string& db_path, const std::string& user_id,
                                             const DueClock& clock) {
  const std::int64_t now = clock.now();
  const auto s = QM_TRY(open_inbox_stores(db_path));

  // Plans first, as the inbox reads them: their steps decide which to-do items give way.
  std::uint64_t count = 0;
  std::unordered_set<std::string> step_refs;
  {
    const auto reopened = QM_TRY(reopened_plans(s.states, user_id));
    std::unordered_set<std::string> seen;
    for (std::int64_t offset = 0;; offset += kPlansPerRead) {
      const auto page = QM_TRY(s.plans.list_plans_maybe_open(user_id, reopened, kPlansPerRead, offset));
      const DependencyMap deps = QM_TRY(stored_dependencies(s.plans, page));
      const StoredStatuses stored = QM_TRY(stored_for_plans(s.states, user_id, page));
      std::vector<InboxItemResponse> items;
      for (const auto& p : page) add_plan_items(p, deps, stored, false, items);
      for (const auto& item : items) {
        step_refs.insert(planning::ascii_lower(item.origin_ref));
        if (finished(item.status) || !inbox_item_actionable(item)) continue;
        if (seen.insert(item.origin_ref).second) ++count;
      }
      if (static_cast<std::int64_t>(page.size()) < kPlansPerRead) break;
    }
  }

  using reminders::ReminderItem;
  count += QM_TRY(count_actionable<ReminderItem>(
      [&](std::int64_t n, std::int64_t from) {
        return s.reminders.list_reminders_by_urgency(user_id, reminders::ReminderStatus::Open, now, n, from);
      },
      [&](const ReminderItem& r) -> std::optional<InboxItemResponse> { return reminder_item(r, now); }, s.states,
      user_id));
  count += QM_TRY(count_actionable<todo::TodoItem>(
      [&](std::int64_t n, std::int64_t from) {
        return s.todos.list_items_by_due(user_id, todo::TodoStatus::Open, n, from);
      },
      [&](const todo::TodoItem& t) { return todo_item_beside(t, step_refs); }, s.states, user_id));
  using tasks::ScheduledTask;
  count += QM_TRY(count_actionable<ScheduledTask>(
      [&](std::int64_t n, std::int64_t from) {
        return s.tasks.list_tasks_by_urgency(user_id, tasks::TaskStatus::Enabled, now, n, from);
      },
      [&](const ScheduledTask& t) -> std::optional<InboxItemResponse> { return task_item(t, now); }, s.states,
      user_id));
  return count;
}

Result<std::vector<InboxItemResponse>> build_inbox_items(const std::string& db_path, const std::string& user_id,
                                                         std::uint64_t limit, std::uint64_t offset, bool include_done,
                                                         const DueClock& clock) {
  const std::int64_t now = clock.now();
  auto stores = QM_TRY(open_inbox_stores(db_path));
  const auto& reminder_store = stores.reminders;
  const auto& todo_store = stores.todos;
  const auto& task_store = stores.tasks;
  const auto& plan_store = stores.plans;
  const auto& state_store = stores.states;
  if (limit == 0) return std::vector<InboxItemResponse>{};

  // The page is the merged list's items from `offset` on; of each source
  // only its first `want` kept items can be among them.
  const std::uint64_t want =
      limit > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max() : limit + offset;

  // Plans first: their steps decide which to-do items give way.
  std::unordered_set<std::string> step_refs;
  auto plan_items = QM_TRY(first_plan_items(plan_store, state_store, user_id, want, include_done, step_refs));

  using reminders::ReminderItem;
  const auto reminder_status = include_done ? reminders::ReminderStatus::All : reminders::ReminderStatus::Open;
  auto items = QM_TRY(first_kept<ReminderItem>(
      want,
      [&](std::int64_t n, std::int64_t from) {
        return reminder_store.list_reminders_by_urgency(user_id, reminder_status, now, n, from);
      },
      [&](const ReminderItem& r) -> std::optional<InboxItemResponse> { return reminder_item(r, now); }, state_store,
      user_id, include_done));

  const auto todo_status = include_done ? todo::TodoStatus::All : todo::TodoStatus::Open;
  auto todo_items = QM_TRY(first_kept<todo::TodoItem>(
      want, [&](std::int64_t n, std::int64_t from) { return todo_store.list_items_by_due(user_id, todo_status, n, from); },
      [&](const todo::TodoItem& t) { return todo_item_beside(t, step_refs); }, state_store, user_id, include_done));

  using tasks::ScheduledTask;
  const auto task_status = include_done ? tasks::TaskStatus::All : tasks::TaskStatus::Enabled;
  auto task_items = QM_TRY(first_kept<ScheduledTask>(
      want,
      [&](std::int64_t n, std::int64_t from) {
        return task_store.list_tasks_by_urgency(user_id, task_status, now, n, from);
      },
      [&](const ScheduledTask& t) -> std::optional<InboxItemResponse> { return task_item(t, now); }, state_store,
      user_id, include_done));

  // Building order: reminders, to-do items, tasks, plans.
  for (auto* part : {&todo_items, &task_items, &plan_items}) {
    std::move(part->begin(), part->end(), std::back_inserter(items));
  }
  std::stable_sort(items.begin(), items.end(), comes_before);
  if (offset >= items.size()) return std::vector<InboxItemResponse>{};
  const auto first = items.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto count = std::min<std::uint64_t>(limit, items.size() - offset);
  std::vector<InboxItemResponse> page(std::make_move_iterator(first),
                                      std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));

  // Results are looked up for the page's to-do items only. Best effort:
  // without them the items show no results.
  std::vector<std::int32_t> todo_ids;
  for (const auto& item : page)
    if (item.source_type == "todo") todo_ids.push_back(item.source_id);
  if (todo_ids.empty()) return page;
  auto summaries = todo_store.result_summaries(todo_ids, user_id);
  if (!summaries.ok()) return page;
  for (auto& item : page) {
    if (item.source_type != "todo") continue;
    if (auto it = summaries->find(item.source_id); it != summaries->end()) {
      item.has_result = it->second.has_result;
      item.last_result_modality = it->second.last_modality;
    }
  }
  return page;
}

}  // namespace qm::inbox

namespace qm::inbox {

Result<std::optional<InboxItemResponse>> find_inbox_item(const std::string& db_path, const std::string& user_id,
                                                         const std::string& origin_ref, const DueClock& clock) {
  using Found = std::optional<InboxItemResponse>;
  const auto target = parse_origin_ref(origin_ref);
  if (!target) return Found();
  const std::int64_t now = clock.now();
  const db::StoreFiles files = config::stored_store_files(db_path);
  auto state_store = QM_TRY(InboxStateStore::open(files.inbox_states));
  StoredStatuses stored;
  if (auto status = QM_TRY(state_store.get_status(user_id, origin_ref))) stored.emplace(origin_ref, std::move(*status));
  auto plan_store = QM_TRY(planning::PlanStore::open(files.plans));

  Found item;
  if (target->source == "reminder") {
    auto store = QM_TRY(reminders::ReminderStore::open(files.reminders));
    auto row = QM_TRY(store.find_reminder_row(target->id));
    if (row && row->user_id == user_id) item = reminder_item(reminders::map_row(std::move(*row)), now);
  } else if (target->source == "todo") {
    auto store = QM_TRY(todo::TodoStore::open(files.todo));
    auto found = store.get_item(target->id);
    if (!found.ok() && !todo::is_record_not_found(found.error())) return std::move(found).error();
    if (found.ok() && found->user_id == user_id) {
      item = todo_item(*found);
      // A to-do that mirrors a step of one of the user's plans gives way to the step.
      if (auto ref = extract_plan_step_ref_from_details(item->details)) {
        if (const auto plan = plan_id_of_ref(*ref)) {
          for (const auto& step : QM_TRY(plan_items_of(plan_store, user_id, *plan, {}))) {
            if (planning::ascii_lower(step.origin_ref) == *ref) return Found();
          }
        }
      }
    }
  } else if (target->source == "task") {
    auto store = QM_TRY(tasks::TaskStore::open(files.tasks));
    auto task = QM_TRY(store.get_task(target->id));
    if (task && task->user_id == user_id) item = task_item(*task, now);
  } else {
    for (auto& step : QM_TRY(plan_items_of(plan_store, user_id, target->id, stored))) {
      if (step.origin_ref == origin_ref) return Found(std::move(step));
    }
    return Found();
  }
  if (!item || item->origin_ref != origin_ref) return Found();
  apply_stored_status(*item, stored);
  return item;
}

}  // namespace qm::inbox
