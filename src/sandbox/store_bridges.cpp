/*
 * Lets capability requests reach the native tools' actions, driven by one table. Each row pairs a
 * capability with an action and the rules for its arguments. install_store_bridges registers one
 * handler per row; when called, the handler has build_action_input make the tool's input from the
 * request's args, then executes the tool it was handed. Only keys named in the row, plus user_id,
 * are taken from the request, so an argument missing from the table never reaches the tool. A
 * capability added here also needs a place in a tool's allowlist, built-in or configured, to be
 * allowed.
 */
#include "sandbox/store_bridges.h"

#include <limits>
#include <string>

namespace qm::sandbox {
namespace {

using nlohmann::json;
using R = ArgRule;

// Null covers both an absent key and args that are no object; a key holding JSON null gives a
// pointer to that null value.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A value of the wrong type gets this message too: "id": "7" is reported as missing id.
Error missing(std::string_view key) { return Error::runtime("capability args missing " + std::string(key)); }

// The unsigned case must come first, because nlohmann's is_number_integer is true for unsigned
// numbers as well. 9223372036854775807 passes and one more is refused, as it would turn negative
// when read as signed. Floats such as 7.0 are refused.
bool is_i64(const json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

// Unsigned values are accepted before the signed read, where one above the signed maximum would
// look negative.
bool is_u64(const json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// The value the rule puts under the key; an error only for a required rule.
Result<json> read_arg(const BridgeArg& arg, const json& args) {
  const json* v = member(args, arg.key);
  // Required rules fail on a bad value, while the others replace it with null or the default.
  // Either way, a successful read gives a value for the key.
  switch (arg.rule) {
    case R::RequiredText:
      if (v && v->is_string()) return *v;
      return missing(arg.key);
    case R::RequiredInteger:
      if (v && is_i64(*v)) return *v;
      return missing(arg.key);
    case R::RequiredList:
      if (v && v->is_array()) return *v;
      return missing(arg.key);
    // A wrong type counts as absent: "email": 5 becomes null and raises no error.
    case R::OptionalText:
      return v && v->is_string() ? *v : json(nullptr);
    case R::OptionalInteger:
      return v && is_i64(*v) ? *v : json(nullptr);
    // No type check here: whatever was sent goes on, and judging it is left to the tool.
    case R::OptionalValue:
      return v ? *v : json(nullptr);
    // A wrong type also takes the default, but an empty string is still text and is kept.
    case R::TextWithDefault:
      return v && v->is_string() ? *v : json(std::string(arg.default_text));
    case R::IntegerWithDefault:
      // A limit of -1, 2.5 or "10" falls back to the row's default, while 0 is kept. Signed and
      // unsigned input both leave as unsigned, so the tool sees one number type.
      if (v && is_u64(*v))
        return json(v->is_number_unsigned() ? v->get<std::uint64_t>()
                                            : static_cast<std::uint64_t>(v->get<std::int64_t>()));
      return json(arg.default_integer);
  }
  // Reached only by a rule value without a case above; it is refused like a missing argument.
  return missing(arg.key);
}

// The argument shapes several rows share; constants, since the table may be
// built during another unit's static start-up.
constexpr BridgeArg kIdArg{"id", R::RequiredInteger};
// The text should outlive the table, which is kept for the whole process; the rows pass string
// literals.
BridgeArg status_default(std::string_view text) { return {"status", R::TextWithDefault, text}; }
// The empty braces fill the default text's place, so that n lands in the default integer.
BridgeArg limit_default(std::uint64_t n) { return {"limit", R::IntegerWithDefault, {}, n}; }
// With ("open", 50), a request without either key sends status "open" and limit 50 to the tool.
std::vector<BridgeArg> list_with_status(std::string_view status, std::uint64_t limit) {
  return {status_default(status), limit_default(limit)};
}

// The time keys the reminders tool chooses from; all three always go.
constexpr BridgeArg kDueAt{"due_at", R::OptionalInteger};
constexpr BridgeArg kDelay{"delay_seconds", R::OptionalInteger};
constexpr BridgeArg kInSeconds{"in_seconds", R::OptionalInteger};

constexpr BridgeArg kContactId{"contact_id", R::RequiredInteger};
constexpr BridgeArg kDealId{"deal_id", R::RequiredInteger};
constexpr BridgeArg kTodoId{"todo_id", R::RequiredInteger};

// Create and update of a deal share every key after their leading ones.
std::vector<BridgeArg> deal_fields(std::initializer_list<BridgeArg> leading) {
  // The leading keys are read first, so a missing id or title is reported before the rest is
  // looked at. Create ends up with nine keys (title and the eight below), update with ten (id and
  // title before them).
  std::vector<BridgeArg> args(leading);
  for (const BridgeArg arg : {BridgeArg{"account_name", R::OptionalText}, BridgeArg{"stage", R::OptionalText},
                              BridgeArg{"owner", R::OptionalText}, BridgeArg{"value_cents", R::OptionalInteger},
                              BridgeArg{"confidence_bps", R::OptionalInteger},
                              BridgeArg{"expected_close_at", R::OptionalInteger},
                              BridgeArg{"risk_level", R::OptionalText}, BridgeArg{"notes", R::OptionalText}})
    args.push_back(arg);
  return args;
}

// Each row holds the capability, the tool's action and the argument rules. The action is not
// always the capability's last word: "kv.sqlite.contacts.link_todo" runs "link_todo_to_contact"
// and "kv.sqlite.dealflow.link_todo" runs "link_todo_to_deal", so it cannot be derived from the
// name.
std::vector<StoreBridgeRow> make_table() {
  return {
      // todo
      {"kv.sqlite.todo.create", "create", {{"title", R::RequiredText}, {"notes", R::OptionalText}}},
      {"kv.sqlite.todo.list", "list", list_with_status("open", 50)},
      {"kv.sqlite.todo.create_many", "create_many", {{"items", R::RequiredList}}},
      {"kv.sqlite.todo.complete", "complete", {kIdArg}},
      {"kv.sqlite.todo.reopen", "reopen", {kIdArg}},
      {"kv.sqlite.todo.delete", "delete", {kIdArg}},
      {"kv.sqlite.todo.clear", "clear", {status_default("open")}},
      {"kv.sqlite.todo.reorder", "reorder", {{"ordered_ids", R::RequiredList}}},
      // tasks: the native word for creating one is "schedule"
      {"kv.sqlite.tasks.schedule",
       "schedule",
       {{"name", R::RequiredText},
        {"prompt", R::RequiredText},
        {"run_at", R::RequiredInteger},
        // As given: the tool refuses what is no positive whole number of minutes.
        {"interval_minutes", R::OptionalValue}}},
      {"kv.sqlite.tasks.list", "list", list_with_status("all", 50)},
      {"kv.sqlite.tasks.enable", "enable", {kIdArg}},
      {"kv.sqlite.tasks.disable", "disable", {kIdArg}},
      {"kv.sqlite.tasks.delete", "delete", {kIdArg}},
      {"kv.sqlite.tasks.clear", "clear", {status_default("all")}},
      // agent_jobs: the bridge requires payload_text, which the tool would not
      {"kv.sqlite.agent_jobs.create",
       "create",
       {{"title", R::RequiredText},
        {"payload_text", R::RequiredText},
        {"priority", R::OptionalInteger},
        {"scheduled_at", R::OptionalInteger},
        {"idempotency_key", R::OptionalText}}},
      {"kv.sqlite.agent_jobs.list", "list", list_with_status("all", 20)},
      {"kv.sqlite.agent_jobs.cancel", "cancel", {{"job_id", R::RequiredInteger}}},
      // reminders
      {"kv.sqlite.reminders.create", "create", {{"title", R::RequiredText}, kDueAt, kDelay, kInSeconds}},
      {"kv.sqlite.reminders.list", "list", list_with_status("open", 20)},
      {"kv.sqlite.reminders.complete", "complete", {kIdArg}},
      {"kv.sqlite.reminders.delete", "delete", {kIdArg}},
      {"kv.sqlite.reminders.snooze", "snooze", {kIdArg, kDueAt, kDelay, kInSeconds}},
      {"kv.sqlite.reminders.clear", "clear", {status_default("open")}},
      // planning: a null field is one the update leaves as stored
      {"kv.sqlite.planning.create",
       "create",
       {{"title", R::RequiredText},
        {"goal", R::RequiredText},
        {"steps", R::OptionalValue},
        {"status", R::OptionalText}}},
      {"kv.sqlite.planning.list", "list", {limit_default(20)}},
      {"kv.sqlite.planning.get", "get", {kIdArg}},
      {"kv.sqlite.planning.update",
       "update",
       {kIdArg,
        {"title", R::OptionalText},
        {"goal", R::OptionalText},
        {"steps", R::OptionalValue},
        {"status", R::OptionalText}}},
      {"kv.sqlite.planning.delete", "delete", {kIdArg}},
      {"kv.sqlite.planning.clear", "clear", {}},
      // wakeup: no clear
      {"kv.sqlite.wakeup.create",
       "create",
       {{"name", R::RequiredText}, {"prompt", R::RequiredText}, {"interval_minutes", R::RequiredInteger}}},
      {"kv.sqlite.wakeup.list", "list", list_with_status("all", 20)},
      {"kv.sqlite.wakeup.enable", "enable", {kIdArg}},
      {"kv.sqlite.wakeup.disable", "disable", {kIdArg}},
      {"kv.sqlite.wakeup.delete", "delete", {kIdArg}},
      // contacts
      {"kv.sqlite.contacts.create",
       "create",
       {{"full_name", R::RequiredText},
        {"email", R::OptionalText},
        {"phone", R::OptionalText},
        {"company", R::OptionalText},
        {"notes", R::OptionalText},
        {"followup_due_at", R::OptionalInteger}}},
      {"kv.sqlite.contacts.update",
       "update",
       {kIdArg,
        {"full_name", R::OptionalText},
        {"email", R::OptionalText},
        {"phone", R::OptionalText},
        {"company", R::OptionalText},
        {"notes", R::OptionalText},
        {"followup_due_at", R::OptionalInteger}}},
      {"kv.sqlite.contacts.list", "list", {limit_default(50)}},
      {"kv.sqlite.contacts.get", "get", {kIdArg}},
      {"kv.sqlite.contacts.merge",
       "merge",
       {{"primary_contact_id", R::RequiredInteger}, {"duplicate_contact_id", R::RequiredInteger}}},
      {"kv.sqlite.contacts.log_touchpoint",
       "log_touchpoint",
       {kContactId,
        {"deal_id", R::OptionalInteger},
        {"todo_id", R::OptionalInteger},
        {"kind", R::OptionalText},
        {"summary", R::RequiredText},
        {"details", R::OptionalText},
        {"occurred_at", R::OptionalInteger}}},
      {"kv.sqlite.contacts.list_timeline", "list_timeline", {kContactId, limit_default(50)}},
      {"kv.sqlite.contacts.link_todo", "link_todo_to_contact", {kTodoId, kContactId, {"deal_id", R::OptionalInteger}}},
      {"kv.sqlite.contacts.list_followups_due", "list_followups_due", {limit_default(50)}},
      {"kv.sqlite.contacts.schedule_followups",
       "schedule_followups",
       {{"sla_hours", R::OptionalInteger}, limit_default(50)}},
      // dealflow: an update without owner keeps the stored one (the tool's rule)
      {"kv.sqlite.dealflow.create", "create", deal_fields({{"title", R::RequiredText}})},
      {"kv.sqlite.dealflow.update", "update", deal_fields({kIdArg, {"title", R::OptionalText}})},
      {"kv.sqlite.dealflow.list", "list", {{"stage", R::OptionalText}, limit_default(50)}},
      {"kv.sqlite.dealflow.get", "get", {kIdArg, limit_default(50)}},
      {"kv.sqlite.dealflow.move_stage", "move_stage", {kIdArg, {"stage", R::RequiredText}}},
      {"kv.sqlite.dealflow.attach_contact",
       "attach_contact",
       {kDealId, kContactId, {"role", R::TextWithDefault, "participant"}}},
      {"kv.sqlite.dealflow.link_todo", "link_todo_to_deal", {kTodoId, kDealId, {"contact_id", R::OptionalInteger}}},
      {"kv.sqlite.dealflow.get_health", "get_deal_health", {kIdArg}},
      {"kv.sqlite.dealflow.detect_stale", "detect_stale", {{"stale_after_days", R::OptionalInteger}, limit_default(50)}},
      {"kv.sqlite.dealflow.add_note", "add_note", {kDealId, {"body", R::RequiredText}, {"author", R::OptionalText}}},
      {"kv.sqlite.dealflow.list_notes", "list_notes", {kDealId, limit_default(50)}},
      // The module's clone request: the source deal, with the new title and
      // owner the tool takes when given.
      {"kv.sqlite.dealflow.clone", "clone", {kIdArg, {"title", R::OptionalText}, {"owner", R::OptionalText}}},
  };
}

}  // namespace

// Built on the first call and constant afterwards, so the addresses of its rows stay valid; the
// installed handlers depend on that.
const std::vector<StoreBridgeRow>& store_bridge_table() {
  static const std::vector<StoreBridgeRow> table = make_table();
  return table;
}

Result<json> build_action_input(const StoreBridgeRow& row, const json& args) {
  json input = json::object();
  // Taken from the row, never from args, so an "action" sent along with the request cannot turn an
  // allowed capability into another operation.
  input["action"] = row.action;
  // Needed by every row, so it is read here and not listed in the table; a request without it
  // fails before its other arguments are read.
  input["user_id"] = std::string(QM_TRY(require_str(args, "user_id")));
  // The first required argument that is absent or of the wrong type ends the build. Optional ones
  // always appear in the input, as null when not given, so the tool has to read null as "not set".
  for (const auto& arg : row.args) input[std::string(arg.key)] = QM_TRY(read_arg(arg, args));
  return input;
}

// Handlers are stored by capability name, so installing again replaces them with equal ones and
// adds no duplicates.
void install_store_bridges(HostServices& services) {
  for (const auto& row : store_bridge_table()) {
    // The handler outlives this loop, so it keeps a pointer to the row itself, not a reference to
    // the loop variable.
    const StoreBridgeRow* r = &row;  // the table lives for the whole process
    services.store_bridges[std::string(row.capability)] = [r](const interfaces::Tool& tool,
                                                              const json& args) -> Result<json> {
      // The input is built first, so a request with bad arguments never runs the tool. Which tool
      // belongs to the capability is the caller's choice; the handler does not check it.
      return tool.execute(QM_TRY(build_action_input(*r, args)));
    };
  }
}

}  // namespace qm::sandbox
