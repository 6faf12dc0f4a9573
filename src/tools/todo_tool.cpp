/*
 * Runs one to-do action per call for one user. A single table maps action words, aliases included,
 * to an enum and an effect, so classification, the normal form of a call and dispatch all read the
 * same rows. execute checks user_id, gets the store, then switches on the enum; complete, reopen
 * and delete first compare the item's owner, because the store calls behind them are given only an
 * id. The capacity action reads open items, and deals when an owner is named, and sums them
 * without writing.
 */
#include "tools/todo_tool.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/text.h"
#include "todo/sizing.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using qm::todo::TodoItem;
using qm::todo::TodoStatus;
using qm::todo::TodoStore;

constexpr std::int64_t kDefaultListLimit = 50;
// Applied to the items and, separately, to the deals of a capacity call, so its totals cover at
// most this many open items.
constexpr std::int64_t kCapacityReadLimit = 5000;
constexpr std::int64_t kDefaultWindowSeconds = 1209600;  // 14 days

// Unknown has no row in the table below; it stands for a word that matches none.
enum class Action { Create, CreateMany, Clear, List, Complete, Reopen, Delete, Reorder, ExecutionCapacity, Unknown };

// Words in their normal form, the canonical one first. Every word that changes or removes
// an existing item, and creating many at once, is a change of the user's
// list; creating one item and the reads are not.
constexpr ActionTable<Action, 9> kTodoActions{
    {interfaces::ContentSource::General, {}},
    {{
        {{"create", "add", "new"}, Effect::Read, Action::Create},
        {{"create_many", "add_many", "create_list", "bulk_create", "create_items"}, Effect::Change, Action::CreateMany},
        {{"clear", "clean", "wipe", "clear_all", "delete_all", "remove_all"}, Effect::Erase, Action::Clear},
        {{"list"}, Effect::Read, Action::List},
        {{"complete"}, Effect::Change, Action::Complete},
        {{"reopen"}, Effect::Change, Action::Reopen},
        {{"delete"}, Effect::Change, Action::Delete},
        {{"reorder"}, Effect::Change, Action::Reorder},
        {{"get_execution_capacity"}, Effect::Read, Action::ExecutionCapacity},
    }}};

Action action_of(std::string_view word) {
  const auto* row = kTodoActions.find(word);
  return row ? row->action : Action::Unknown;
}

// Starting from an explicit array makes an empty list come out as [] and not as null, which a
// default-constructed json would be.
json items_json(const std::vector<TodoItem>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

json ok_with(const char* key, json value) {
  json out = {{"status", "ok"}};
  out[key] = std::move(value);
  return out;
}

// Sizing numbers beyond the stored 32-bit range are dropped, not wrapped.
std::optional<std::int32_t> int32_arg(const json& args, std::string_view key) {
  // Read at 64 bits so the range test sees the full number: 2147483648 gives nullopt here, where a
  // direct cast would turn it into -2147483648.
  const auto v = int64_arg(args, key);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

// Both list and clear use this, and an absent status leaves the choice to from_option, so changing
// that default also changes which items clear removes.
TodoStatus status_arg(const json& args) {
  const auto word = string_arg(args, "status");
  return TodoStatus::from_option(word ? std::optional<std::string_view>(*word) : std::nullopt);
}

// One item from create's fields, read from the call or from an element of create_many.
Result<TodoItem> create_from(const TodoStore& store, const std::string& user_id, const std::string& title,
                             const json& fields) {
  // Sizing is folded into the notes text, since create_item is given no sizing arguments of its
  // own.
  const auto notes = todo::notes_with_explicit_sizing(
      string_arg(fields, "notes"), string_arg(fields, "t_shirt_size"), int32_arg(fields, "story_points"),
      int32_arg(fields, "estimate_optimistic_minutes"), int32_arg(fields, "estimate_likely_minutes"),
      int32_arg(fields, "estimate_pessimistic_minutes"));
  std::vector<std::string> refs = todo::parse_dependency_refs(arg(fields, "dependency_refs"));
  // An empty array, or one holding only blanks, is passed on as nullopt, the same as a call
  // without the field.
  std::optional<std::vector<std::string>> given_refs;
  if (!refs.empty()) given_refs = std::move(refs);
  return store.create_item(user_id, title, notes, given_refs);
}

// Another user's item is refused; an absent one is left to the store's own answer.
Result<void> check_owner(const TodoStore& store, std::int32_t id, const std::string& user_id) {
  auto found = store.get_item(id);
  if (found) {
    if (found->user_id != user_id) return Error::refusal("Todo does not belong to user");
    return {};
  }
  // Only not-found counts as passing, because the store call that follows meets the same missing
  // id. After any other error the owner is unknown, so the call stops before it writes.
  if (qm::todo::is_record_not_found(found.error())) return {};
  return std::move(found).error();
}

// The double braces make a list holding one pair, which the json library reads as an object;
// single braces would give a two-element array.
json string_schema() { return {{"type", "string"}}; }
json integer_schema() { return {{"type", "integer"}}; }
json enum_schema(std::initializer_list<const char*> words) {
  json e = json::array();
  for (const char* w : words) e.push_back(w);
  return {{"type", "string"}, {"enum", e}};
}

// The properties an item carries, shared by the call and by create_many's objects.
json item_properties() {
  return {
      {"title", string_schema()},
      {"notes", string_schema()},
      {"t_shirt_size", enum_schema({"XS", "S", "M", "L", "XL", "XXL"})},
      {"story_points", integer_schema()},
      {"estimate_optimistic_minutes", integer_schema()},
      {"estimate_likely_minutes", integer_schema()},
      {"estimate_pessimistic_minutes", integer_schema()},
      {"dependency_refs", {{"type", "array"}, {"items", string_schema()}}},
  };
}

}  // namespace

namespace todo {

// A missing field or a non-array gives an empty list, not an error, and elements that are not
// strings or are blank are skipped. For example [" B ", "a", 7, "b"] becomes ["a", "b"].
std::vector<std::string> parse_dependency_refs(const json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& e : *value) {
    if (!e.is_string()) continue;
    std::string_view t = text::trim(e.get_ref<const std::string&>());
    if (t.empty()) continue;
    out.push_back(qm::todo::ascii_lower(t));
  }
  // std::unique removes only adjacent equals, so the sort must come first; the caller's order is
  // not kept.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Notes " call back ", size "m", 3 points and a likely time of 90 give "call back | T-Shirt Size:
// M | Story Points: 3 | Time Estimate: 90 minutes".
std::optional<std::string> notes_with_explicit_sizing(const std::optional<std::string>& notes,
                                                      const std::optional<std::string>& t_shirt_size,
                                                      std::optional<std::int32_t> story_points,
                                                      std::optional<std::int32_t> optimistic,
                                                      std::optional<std::int32_t> likely,
                                                      std::optional<std::int32_t> pessimistic) {
  std::vector<std::string> parts;
  if (notes) {
    std::string_view t = text::trim(*notes);
    if (!t.empty()) parts.emplace_back(t);
  }
  if (t_shirt_size) {
    // Trimmed before the emptiness test, so a blank size does not leave a label with nothing after
    // it.
    std::string size = qm::todo::ascii_upper(text::trim(*t_shirt_size));
    if (!size.empty()) parts.push_back("T-Shirt Size: " + size);
  }
  // Zero and negative numbers count as not given and add no part.
  auto number_line = [&](const char* label, std::optional<std::int32_t> v, const char* unit) {
    if (v && *v > 0) parts.push_back(label + std::to_string(*v) + unit);
  };
  number_line("Story Points: ", story_points, "");
  number_line("Time Estimate: ", likely, " minutes");
  number_line("Estimate Optimistic Minutes: ", optimistic, "");
  number_line("Estimate Pessimistic Minutes: ", pessimistic, "");
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += " | " + parts[i];
  return out;
}

}  // namespace todo

// store_ is initialised in the class from files_, so files_ must stay declared before it.
TodoTool::TodoTool(DealLister deals, std::string daemon_db) : files_(std::move(daemon_db)), deals_(std::move(deals)) {}

std::string_view TodoTool::description() const {
  return "Manage an ordered todo list (create, list, reorder, complete, delete, clear).";
}

// Starting from the item properties lets create take at the top level the same fields that
// create_many takes in each object. The enum offers only the canonical words; the table's aliases
// are accepted without being listed.
json TodoTool::parameters() const {
  json properties = item_properties();
  properties["action"] = enum_schema(
      {"create", "list", "complete", "reopen", "delete", "clear", "reorder", "create_many", "get_execution_capacity"});
  properties["user_id"] = string_schema();
  properties["owner_scope"] = string_schema();
  properties["window_start"] = integer_schema();
  properties["window_end"] = integer_schema();
  properties["items"] = {
      {"type", "array"},
      {"items", {{"oneOf", json::array({string_schema(), {{"type", "object"}, {"properties", item_properties()}}})}}}};
  properties["status"] = enum_schema({"open", "completed", "all"});
  properties["limit"] = integer_schema();
  properties["id"] = integer_schema();
  properties["ordered_ids"] = {{"type", "array"}, {"items", integer_schema()}};
  return {{"type", "object"}, {"properties", properties}, {"required", json::array({"action", "user_id"})}};
}

interfaces::ToolMetadata TodoTool::metadata(const json& arguments) const { return kTodoActions.metadata(arguments); }

json TodoTool::canonical_call(json arguments) const { return kTodoActions.canonical_call(std::move(arguments)); }

Result<void> TodoTool::configure(const json& document) const {
  return files_.configure(document, "Todo tool lock busy");
}

// user_id is checked before the store is opened, so a call without it never touches the database.
// The action word is judged only afterwards, in the switch.
Result<json> TodoTool::execute(json args) const {
  const std::string word = string_arg(args, "action").value_or("");
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const std::string& user_id = *user;
  // This handle must live as long as the reference below, which borrows the store from it.
  const auto store_handle = QM_TRY(get_todo_store());
  const TodoStore& store = *store_handle;
  const std::int64_t limit = limit_arg(args, "limit").value_or(kDefaultListLimit);

  switch (action_of(word)) {
    case Action::List:
      return ok_with("items", items_json(QM_TRY(store.list_items(user_id, status_arg(args), limit))));

    case Action::Create: {
      const auto title = string_arg(args, "title");
      if (!title) return invalid_args("Missing title");
      return ok_with("item", QM_TRY(create_from(store, user_id, *title, args)));
    }

    case Action::CreateMany: {
      const json* items = arg(args, "items");
      if (!items || !items->is_array()) return invalid_args("Missing items");
      if (items->empty()) return invalid_args("items empty");
      // Every element is looked at before the first is stored, so a refused
      // list writes nothing.
      for (const json& element : *items) {
        if (element.is_object() && !string_arg(element, "title")) return invalid_args("Missing item title");
        if (!element.is_string() && !element.is_object()) return invalid_args("Invalid item format");
      }
      std::vector<TodoItem> created;
      for (const json& element : *items) {
        if (element.is_string()) {
          created.push_back(QM_TRY(store.create_item(user_id, element.get<std::string>(), std::nullopt, std::nullopt)));
        } else {
          // The dereference relies on the loop above, which has already refused any object without
          // a title.
          created.push_back(QM_TRY(create_from(store, user_id, *string_arg(element, "title"), element)));
        }
      }
      return ok_with("items", items_json(created));
    }

    case Action::Complete:
    case Action::Reopen: {
      const auto id = id_arg(args);
      if (!id) return invalid_args("Missing id");
      QM_TRY(check_owner(store, *id, user_id));
      // The two labels share one body, so the word is looked up again: complete passes true,
      // reopen false.
      const bool done = action_of(word) == Action::Complete;
      return ok_with("item", QM_TRY(store.set_completed(*id, done)));
    }

    case Action::Delete: {
      const auto id = id_arg(args);
      if (!id) return invalid_args("Missing id");
      // Must come before the delete, which is given no user id to compare.
      QM_TRY(check_owner(store, *id, user_id));
      return changed_one("deleted", QM_TRY(store.delete_item(*id)), qm::todo::kRecordNotFound);
    }

    // No owner check is needed here: the call names no item, and user_id itself goes to the store.
    case Action::Clear:
      return ok_with("deleted", QM_TRY(store.clear_items(user_id, status_arg(args))));

    case Action::Reorder: {
      const json* ordered = arg(args, "ordered_ids");
      if (!ordered || !ordered->is_array()) return invalid_args("Missing ordered_ids");
      std::vector<std::int32_t> ids;
      // Wrapping each element as {"id": e} lets id_arg read it by the same rules as the id of
      // complete or delete. The ids that remain keep the order given.
      for (const json& e : *ordered) {
        // Ids beyond the stored range are skipped, never narrowed onto another item.
        if (auto id = id_arg(json{{"id", e}})) ids.push_back(*id);
      }
      // Tested after the filter, so a list with elements but no usable id is refused just as []
      // is.
      if (ids.empty()) return invalid_args("ordered_ids empty");
      QM_TRY(store.reorder(user_id, ids));
      return json{{"status", "ok"}};
    }

    case Action::ExecutionCapacity:
      return execution_capacity(store, args, user_id);

    case Action::Unknown:
      break;
  }
  return invalid_args("Unsupported action");
}

Result<json> TodoTool::execution_capacity(const TodoStore& store, const json& args, const std::string& user_id) const {
  // Taken once, so the default window and the overdue test use the same instant.
  const std::int64_t now = qm::todo::now_ts();
  const std::int64_t window_start = int64_arg(args, "window_start").value_or(now);
  // The default end is 14 days after now, even when the call gives its own window_start.
  const std::int64_t window_end = int64_arg(args, "window_end").value_or(now + kDefaultWindowSeconds);
  std::string scope;
  if (auto s = string_arg(args, "owner_scope")) scope = std::string(text::trim(*s));
  // A missing or blank scope means everything. The reply echoes the scope in the caller's letter
  // case, while the comparisons use a lower-cased copy.
  if (scope.empty()) scope = "all";

  std::vector<TodoItem> items = QM_TRY(store.list_items(user_id, TodoStatus::Open, kCapacityReadLimit));
  if (qm::todo::ascii_lower(scope) != "all") {
    // Calling an empty std::function would throw, so a tool built without a lister refuses a
    // scoped call here.
    if (!deals_) return Error::runtime("Deal store unavailable");
    const auto deals = QM_TRY(deals_(files_.file(db::Store::Deals), user_id, kCapacityReadLimit));
    const std::string wanted = qm::todo::ascii_lower(scope);
    std::vector<std::int32_t> deal_ids;
    for (const auto& d : deals) {
      if (d.owner && qm::todo::ascii_lower(*d.owner) == wanted) deal_ids.push_back(d.id);
    }
    // Items without a deal are dropped as well. When no deal matches the owner, deal_ids is empty,
    // all items go and the totals are zero.
    std::erase_if(items, [&](const TodoItem& t) {
      return !t.deal_id || std::find(deal_ids.begin(), deal_ids.end(), *t.deal_id) == deal_ids.end();
    });
  }

  std::uint64_t open_count = 0, due_in_window = 0, overdue = 0;
  std::int64_t story_points = 0, likely_minutes = 0;
  for (const auto& t : items) {
    // Undated items always count as open work; dated ones count only inside the window, both ends
    // included.
    if (t.due_at && (*t.due_at < window_start || *t.due_at > window_end)) continue;
    ++open_count;
    if (t.due_at) {
      ++due_in_window;
      // Items before window_start were skipped above, so past-due ones are seen only when the call
      // sets a start earlier than now.
      if (*t.due_at < now) ++overdue;
    }
    // An item without points counts as 1 point. Its minutes are the likely estimate, else 75 per
    // point, else 75. Three items with 3 points, with nothing, and with 5 points and a likely 40
    // give 9 points and 225 + 75 + 40 = 340 minutes.
    const std::int64_t points = t.story_points.value_or(1);
    story_points += points;
    likely_minutes += t.estimate_likely_minutes ? *t.estimate_likely_minutes
                      : t.story_points          ? std::int64_t{75} * *t.story_points
                                                : 75;
  }
  return json{{"status", "ok"},
              {"owner_scope", scope},
              {"window_start", window_start},
              {"window_end", window_end},
              {"open_count", open_count},
              {"due_in_window_count", due_in_window},
              {"overdue_count", overdue},
              {"total_story_points", story_points},
              {"total_likely_minutes", likely_minutes}};
}

}  // namespace qm::tools
