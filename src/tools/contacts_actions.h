// The contacts tool's actions beyond create, update, get and list: each takes
// one call's context and returns the result object or the call's failure.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "contacts/store.h"
#include "core/error.h"

namespace qm::tools {
class ContactsTool;
}

namespace qm::tools::contacts_actions {

struct Call {
  const nlohmann::json& args;
  const std::string& user_id;
  const contacts::ContactStore& store;
  std::int64_t limit;
  const ContactsTool& tool;
};

// The contact, when it belongs to the user; "Contact not found for user" otherwise.
Result<contacts::Contact> owned_contact(const contacts::ContactStore& store, std::int32_t id,
                                        const std::string& user_id);
nlohmann::json ok_with(const char* key, nlohmann::json value);

Result<nlohmann::json> merge(const Call& call);
Result<nlohmann::json> log_touchpoint(const Call& call);
Result<nlohmann::json> list_timeline(const Call& call);
Result<nlohmann::json> link_todo_to_contact(const Call& call);
Result<nlohmann::json> list_followups_due(const Call& call);
Result<nlohmann::json> schedule_followups(const Call& call);
Result<nlohmann::json> contact_summary(const Call& call);
Result<nlohmann::json> financial_summary(const Call& call);

}  // namespace qm::tools::contacts_actions
