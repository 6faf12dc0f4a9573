#include "tools/contacts_tool.h"

#include <array>

#include "contacts/statements.h"
#include "contacts/validation.h"
#include "core/authority_grant.h"
#include "core/text.h"
#include "tools/action_table.h"
#include "tools/contacts_actions.h"
#include "scheduler/scheduling_store.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using contacts::Contact;
using contacts::ContactStore;
using contacts_actions::Call;
using contacts_actions::ok_with;
using nlohmann::json;

constexpr std::int64_t kDefaultListLimit = 50;

enum class Action {
  Create,
  Update,
  Get,
  List,
  Merge,
  LogTouchpoint,
  ListTimeline,
  LinkTodo,
  ListFollowupsDue,
  ScheduleFollowups,
  ContactSummary,
  FinancialSummary,
  Unknown
};

// Every word the tool reads, the canonical one first. The bulk words run
// nothing here: the agent's tool-call execution expands them into creates.
constexpr ActionTable<Action, 13> kContactsActions{
    {interfaces::ContentSource::Crm, "crm.update_contact"},
    {{
        {{"create", "create_contact"}, Effect::Guarded, Action::Create},
        {{"update", "update_contact"}, Effect::Guarded, Action::Update},
        {{"get", "get_contact"}, Effect::Read, Action::Get},
        {{"list", "list_contacts"}, Effect::Read, Action::List},
        {{"merge", "merge_contact"}, Effect::Guarded, Action::Merge},
        {{"log_touchpoint"}, Effect::Guarded, Action::LogTouchpoint},
        {{"list_timeline", "list_contact_timeline"}, Effect::Read, Action::ListTimeline},
        {{"link_todo_to_contact"}, Effect::Guarded, Action::LinkTodo},
        {{"list_followups_due"}, Effect::Read, Action::ListFollowupsDue},
        {{"schedule_followups"}, Effect::Guarded, Action::ScheduleFollowups},
        {{"get_contact_summary"}, Effect::Read, Action::ContactSummary},
        {{"get_contact_financial_summary"}, Effect::Read, Action::FinancialSummary},
        {{"create_many", "bulk_create"}, Effect::Guarded, Action::Unknown},
    }}};

using text::ascii_lower;

constexpr std::string_view kDecisionMakerWords[] = {"ceo",       "cfo",   "coo",       "cto",
                                                    "chief",     "founder", "owner",   "president",
                                                    "vp",        "vice president", "director", "head of"};

constexpr const char* kMissingFullName =
    "Missing required field 'full_name'. Example: "
    R"({"action":"create","user_id":"system","full_name":"Jane Doe","email":"jane@example.com",)"
    R"("company":"Acme Corp","job_title":"VP Engineering","is_decision_maker":true})";

std::optional<bool> bool_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A text trimmed of white space when that leaves something.
std::optional<std::string> trimmed_text(const json& args, std::string_view key) {
  const auto v = string_arg(args, key);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Who files what the running call writes: the tool loop says whether the
// user's words wrote it.
contacts::AddressFiler filer() {
  return call_files_users_words() ? contacts::AddressFiler::User : contacts::AddressFiler::Model;
}

Result<json> create(const Call& call) {
  const auto full_name = string_arg(call.args, "full_name");
  if (!full_name) return invalid_args(kMissingFullName);
  const auto followup_due_at = QM_TRY_ARG(time_arg(call.args, "followup_due_at"));
  const std::string job_title = trimmed_text(call.args, "job_title").value_or("Stakeholder");
  const bool decision_maker =
      bool_arg(call.args, "is_decision_maker").value_or(contacts_tool::infer_decision_maker(job_title));
  contacts::NewContact row;
  row.email = string_arg(call.args, "email");
  row.phone = string_arg(call.args, "phone");
  row.user_id = call.user_id;
  row.full_name = *full_name;
  row.company = string_arg(call.args, "company");
  row.job_title = job_title;
  row.is_decision_maker = decision_maker;
  row.notes = string_arg(call.args, "notes");
  row.followup_due_at = followup_due_at;
  row.address_filed_by = filer();
  return ok_with("contact", QM_TRY(call.store.create_contact(std::move(row))));
}

Result<json> update(const Call& call) {
  const auto id = id_arg(call.args);
  if (!id) return invalid_args("Missing id");
  const auto followup_due_at = QM_TRY_ARG(time_arg(call.args, "followup_due_at"));
  contacts::sql::ContactChange change;
  change.full_name = trimmed_text(call.args, "full_name");
  change.company = trimmed_text(call.args, "company");
  change.job_title = trimmed_text(call.args, "job_title");
  change.notes = trimmed_text(call.args, "notes");
  change.is_decision_maker = bool_arg(call.args, "is_decision_maker");
  change.followup_due_at = followup_due_at;
  change.email = string_arg(call.args, "email");
  change.phone = string_arg(call.args, "phone");
  const Contact stored = QM_TRY(contacts_actions::owned_contact(call.store, *id, call.user_id));
  contacts::AddressFiler by = filer();
  // An address the user wrote, filed into a contact the words do not name,
  // would answer that contact's name as the user's.
  if (!call_names_record(stored.full_name)) by = contacts::AddressFiler::Model;
  // The user's words find a contact by its name: renamed in a call, the
  // address and number it keeps answer the new name as the user's only when
  // the call writes them from the user's words too (a turn asking for
  // one name cannot give another contact's address that name).
  const auto keeps = [](const std::optional<std::string>& given, const std::optional<std::string>& held) {
    return !given && held && !held->empty();
  };
  // A rename the words spell out ("rename Victor Hale to Dana Hale") keeps
  // the user's mark on what the record holds.
  if (change.full_name && *change.full_name != stored.full_name &&
      !call_spells_rename(stored.full_name, *change.full_name) &&
      (keeps(trimmed_text(call.args, "email"), stored.email) || keeps(trimmed_text(call.args, "phone"), stored.phone))) {
    by = contacts::AddressFiler::Model;
  }
  return ok_with("contact", QM_TRY(call.store.update_contact(*id, std::move(change), by)));
}

Result<json> get(const Call& call) {
  const auto id = id_arg(call.args);
  if (!id) return invalid_args("Missing id");
  return ok_with("contact", QM_TRY(contacts_actions::owned_contact(call.store, *id, call.user_id)));
}

Result<json> list(const Call& call) {
  json out = json::array();
  for (const auto& c : QM_TRY(call.store.list_contacts(call.user_id, call.limit))) out.push_back(c);
  return ok_with("contacts", std::move(out));
}

json type_schema(const char* type) { return {{"type", type}}; }

}  // namespace

namespace contacts_tool {

bool infer_decision_maker(std::string_view job_title) {
  const std::string lowered = ascii_lower(job_title);
  for (std::string_view word : kDecisionMakerWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace contacts_tool

std::string_view ContactsTool::description() const {
  return "Manage CRM contacts, touchpoints, and todo links. Always provide `email` as user@example.com and `phone` "
         "in E.164 format with explicit country code (e.g. +15550102000). For contact creation, include `company`, "
         "`job_title`, and `is_decision_maker` whenever available; for sample data generation, include `job_title` "
         "and `is_decision_maker` for every contact.";
}

json ContactsTool::parameters() const {
  json properties = json::object();
  json words = json::array();
  for (const char* w : {"create", "update", "list", "get", "get_contact_summary", "get_contact_financial_summary",
                        "merge", "log_touchpoint", "list_timeline", "link_todo_to_contact", "list_followups_due",
                        "schedule_followups"}) {
    words.push_back(w);
  }
  properties["action"] = {{"type", "string"}, {"enum", words}};
  for (const char* key : {"user_id", "full_name", "email", "phone", "company", "job_title", "notes", "kind",
                          "summary", "details"}) {
    properties[key] = type_schema("string");
  }
  for (const char* key : {"id", "primary_contact_id", "duplicate_contact_id", "followup_due_at", "contact_id",
                          "deal_id", "todo_id", "occurred_at", "sla_hours", "limit"}) {
    properties[key] = type_schema("integer");
  }
  properties["is_decision_maker"] = type_schema("boolean");
  return {{"type", "object"}, {"properties", properties}, {"required", json::array({"action", "user_id", "full_name"})}};
}

namespace {

// The address and number an update writes over a contact's own, in whatever
// form the call gives them (a value that is no text is still a change).
void add_destinations(const json& args, std::vector<std::string>& out) {
  if (!args.is_object()) return;
  for (const char* key : {"email", "phone"}) {
    const json* v = arg(args, key);
    if (v == nullptr || v->is_null()) continue;
    out.push_back(v->is_string() ? v->get<std::string>()
                                 : v->dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// The name a create or an update gives a contact, in whatever form the call
// gives it: an address the user wrote, filed under a name the user's words
// do not hold, is not the user's contact.
void add_name(const json& args, std::vector<std::string>& out) {
  const json* v = args.is_object() ? arg(args, "full_name") : nullptr;
  if (v == nullptr || v->is_null()) return;
  out.push_back(v->is_string() ? v->get<std::string>() : v->dump(-1, ' ', false, json::error_handler_t::replace));
}

bool is_update(const json& args) {
  const auto* row = kContactsActions.row_of_call(args);
  return row && row->action == Action::Update;
}

// Whether the call files a contact's address and number: a create or an update.
bool files_destinations(const json& args) {
  const auto* row = kContactsActions.row_of_call(args);
  return row && (row->action == Action::Create || row->action == Action::Update);
}

}  // namespace

interfaces::ToolMetadata ContactsTool::metadata(const json& arguments) const {
  interfaces::ToolMetadata m = kContactsActions.metadata(arguments);
  const auto* row = kContactsActions.row_of_call(arguments);
  // A merge re-points every to-do of the duplicate, in the to-do store.
  if (row && row->action == Action::Merge) m.bulk_write = true;
  if (is_update(arguments)) add_destinations(arguments, m.destinations);
  if (files_destinations(arguments)) {
    add_destinations(arguments, m.filed_destinations);
    add_name(arguments, m.filed_names);
  }
  // A bulk item runs with its own action word, an update among them, and
  // creates without one.
  if (row && row->action == Action::Unknown && row->effect == Effect::Guarded) {
    if (const json* items = arg(arguments, "items"); items && items->is_array()) {
      for (const json& item : *items) {
        if (is_update(item)) add_destinations(item, m.destinations);
        add_destinations(item, m.filed_destinations);
        add_name(item, m.filed_names);
      }
    }
  }
  return m;
}

json ContactsTool::canonical_call(json arguments) const {
  return with_iso_times(kContactsActions.canonical_call(std::move(arguments)), {"followup_due_at", "occurred_at"});
}

Result<void> ContactsTool::configure(const json& document) const {
  return files_.configure(document, "Contacts tool lock busy");
}

Result<json> ContactsTool::execute(json args) const {
  const std::string word = string_arg(args, "action").value_or("");
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const auto store = QM_TRY(get_store());
  const Call call{args, *user, *store, limit_arg(args, "limit").value_or(kDefaultListLimit), *this};

  // Exact words: the agent's calls arrive in their canonical spelling.
  const auto* action = kContactsActions.find(word);
  if (!action) return invalid_args("Unsupported action");
  switch (action->action) {
    case Action::Create:
      return create(call);
    case Action::Update:
      return update(call);
    case Action::Get:
      return get(call);
    case Action::List:
      return list(call);
    case Action::Merge:
      return contacts_actions::merge(call);
    case Action::LogTouchpoint:
      return contacts_actions::log_touchpoint(call);
    case Action::ListTimeline:
      return contacts_actions::list_timeline(call);
    case Action::LinkTodo:
      return contacts_actions::link_todo_to_contact(call);
    case Action::ListFollowupsDue:
      return contacts_actions::list_followups_due(call);
    case Action::ScheduleFollowups:
      return contacts_actions::schedule_followups(call);
    case Action::ContactSummary:
      return contacts_actions::contact_summary(call);
    case Action::FinancialSummary:
      return contacts_actions::financial_summary(call);
    case Action::Unknown:
      break;
  }
  return invalid_args("Unsupported action");
}

}  // namespace qm::tools
