#include "tools/connector_metadata.h"

#include <array>
#include <vector>
#include <string>
#include <string_view>
#include "core/text.h"

namespace qm::tools {
namespace {

using interfaces::AuthorityRequirement;
using interfaces::ContentSource;
using interfaces::EmailOperation;
using interfaces::SideEffect;
using interfaces::ToolMetadata;
using nlohmann::json;

using text::ascii_lower;

template <class Words>
bool has_any(const std::string& text, const Words& words) {
  for (const auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

struct EmailRow {
  std::vector<std::string_view> words;  // empty: the fallback row
  std::vector<std::string_view> classes;
  bool bulk;
  SideEffect side_effect;
  AuthorityRequirement authority;
  EmailOperation operation;
};

// First match wins.
const std::array<EmailRow, 6>& email_rows() {
  static const std::array<EmailRow, 6> rows{{
      {{"open_link", "follow_link", "click_link", "visit_url"}, {}, false, SideEffect::None,
       AuthorityRequirement::ExplicitUserTurn, EmailOperation::FollowLink},
      {{"attachment", "attachments"}, {"email.read_attachment"}, false, SideEffect::None,
       AuthorityRequirement::TrustedAuthority, EmailOperation::ReadAttachment},
      {{"send", "reply", "draft"}, {"email.reply", "email.send_followup", "email.send_summary"}, false,
       SideEffect::External, AuthorityRequirement::TrustedAuthority, EmailOperation::Send},
      {{"mailbox", "all messages", "all emails", "entire inbox", "list_threads"}, {"email.read_metadata"}, true,
       SideEffect::None, AuthorityRequirement::TrustedAuthority, EmailOperation::BulkRead},
      {{"body", "thread", "message_id"}, {"email.read_body"}, false, SideEffect::None,
       AuthorityRequirement::TrustedAuthority, EmailOperation::ReadBody},
      {{}, {"email.read_metadata"}, false, SideEffect::None, AuthorityRequirement::None,
       EmailOperation::ReadMetadata},
  }};
  return rows;
}

}  // namespace

ToolMetadata classify_external_connector_metadata(const json& arguments) {
  ToolMetadata m;
  m.content_source = ContentSource::Mcp;
  const json* action = arguments.is_object() && arguments.contains("action") ? &arguments["action"] : nullptr;
  if (action && action->is_string() && ascii_lower(action->get<std::string>()) == "list_tools") return m;

  std::string tool;
  if (arguments.is_object()) {
    const auto it = arguments.find("tool");
    if (it != arguments.end() && it->is_string()) tool = it->get<std::string>();
  }
  const json* data = &arguments;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("arguments"); it != arguments.end()) data = &*it;
  }
  const std::string text = ascii_lower(tool + " " + data->dump());

  static constexpr std::array<std::string_view, 6> kEmailWords = {"email", "gmail", "outlook", "mail", "message",
                                                                    "inbox"};
  if (!has_any(text, kEmailWords)) {
    m.opaque_effect = true;
    m.side_effect = SideEffect::External;
    m.required_authority = AuthorityRequirement::TrustedAuthority;
    return m;
  }
  for (const EmailRow& row : email_rows()) {
    if (!row.words.empty() && !has_any(text, row.words)) continue;
    m.content_source = ContentSource::Email;
    for (const auto c : row.classes) m.action_classes.emplace_back(c);
    m.bulk_operation = row.bulk;
    m.side_effect = row.side_effect;
    m.required_authority = row.authority;
    m.email_operation = row.operation;
    break;
  }
  return m;
}

}  // namespace qm::tools
