#include "tools/connector_metadata.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "sandbox/host_services.h"

namespace qm::tools {
namespace {

using interfaces::AuthorityRequirement;
using interfaces::ContentSource;
using interfaces::EmailOperation;
using interfaces::SideEffect;
using interfaces::ToolMetadata;
using nlohmann::json;

using text::ascii_lower;
using Words = std::vector<std::string_view>;

bool contains_word_of(const std::string& text, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// ---- the remote tool's name ----

// Whole words of a remote tool's name, tried in the order of kVerbRows.
struct VerbRow {
  RemoteVerb verb;
  Words words;
};

// A link or a write word anywhere in the name wins over a read word, so
// "mark_all_notifications_read" or "get_and_delete" are no reads. Nouns that
// read tools name (commit, run, tag, label, review, release, request) are
// left out of the write words.
const std::array<VerbRow, 4>& verb_rows() {
  static const std::array<VerbRow, 4> rows{{
      {RemoteVerb::FollowLink,
       {"url", "urls", "uri", "uris", "link", "links", "href", "http", "https", "web", "webpage", "webpages", "website",
        "browse", "browser", "navigate", "visit", "click", "fetch", "download", "scrape", "crawl", "redirect"}},
      {RemoteVerb::Write,
       {"create",    "update",  "delete",      "del",       "remove",    "rm",        "add",       "set",
        "put",       "patch",   "write",       "edit",      "modify",    "move",      "rename",    "merge",
        "push",      "upload",  "insert",      "replace",   "upsert",    "archive",   "unarchive", "trash",
        "untrash",   "erase",   "wipe",        "clear",     "clean",     "purge",     "destroy",   "drop",
        "close",     "reopen",  "lock",        "unlock",    "approve",   "reject",    "assign",    "unassign",
        "star",      "unstar",  "fork",        "transfer",  "invite",    "rerun",     "trigger",   "dispatch",
        "execute",   "exec",    "invoke",      "call",      "cancel",    "enable",    "disable",   "mark",
        "submit",    "publish", "unpublish",   "share",     "unshare",   "revoke",    "grant",     "reset",
        "restore",   "sync",    "import",      "export",    "deploy",    "install",   "uninstall", "apply",
        "subscribe", "block",   "unsubscribe", "unblock",   "mute",      "unmute",    "pin",       "unpin",
        "react",     "resolve", "dismiss",     "accept",    "decline",   "start",     "stop",      "pause",
        "resume",    "schedule", "save",       "generate",  "copy",      "clone",     "mutate",    "toggle",
        "change",    "convert", "kill",        "terminate", "restart",   "login",     "logout",    "authorize",
        "pay",       "charge",  "refund",      "rebase",    "revert",    "squash",    "provision", "migrate"}},
      {RemoteVerb::Send, {"send", "reply", "forward", "draft", "compose", "respond"}},
      {RemoteVerb::Read,
       {"list", "get", "read", "search", "find", "query", "describe", "show", "view", "lookup", "look", "retrieve",
        "count", "inspect"}},
  }};
  return rows;
}

// The first row with a word in the name, or none.
std::optional<RemoteVerb> verb_word_of(std::string_view name) {
  const std::vector<std::string> words = text::name_words(name);
  for (const VerbRow& row : verb_rows()) {
    const bool found = std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(row.words.begin(), row.words.end(), w) != row.words.end();
    });
    if (found) return row.verb;
  }
  return std::nullopt;
}

// Whether an argument's value switches its option on.
bool is_switched_on(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string()) {
    const std::string v = ascii_lower(text::trim(value.get_ref<const std::string&>()));
    return !v.empty() && v != "false" && v != "no" && v != "0" && v != "off";
  }
  return (value.is_array() || value.is_object()) && !value.empty();
}

// What a read's options switch on beyond reading ("mark_as_read": true,
// "create_if_missing": "yes"): the verb of the first such option, or none.
std::optional<RemoteVerb> verb_switched_on(const json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto verb = verb_switched_on(element)) return verb;
    }
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    const auto verb = verb_word_of(key);
    if (verb && *verb != RemoteVerb::Read && is_switched_on(member)) return verb;
    if (auto inner = verb_switched_on(member)) return inner;
  }
  return std::nullopt;
}

// ---- the metadata rows ----

const Words kEmailWords = {"email", "gmail", "outlook", "mail", "message", "inbox"};

struct EmailRow {
  Words words;  // empty: the fallback row
  std::vector<std::string_view> classes;
  bool bulk;
  SideEffect side_effect;
  AuthorityRequirement authority;
  EmailOperation operation;
};

const EmailRow kLinkRow{{"open_link", "follow_link", "click_link", "visit_url"}, {}, false, SideEffect::None,
                        AuthorityRequirement::ExplicitUserTurn, EmailOperation::FollowLink};
const EmailRow kSendRow{{"send", "reply", "draft"},
                        {"email.reply", "email.send_followup", "email.send_summary"},
                        false,
                        SideEffect::External,
                        AuthorityRequirement::TrustedAuthority,
                        EmailOperation::Send};

// The rows of an e-mail read, over its name and arguments; first match wins.
// Each is at least as strict as a plain read. What a read sends leaves the
// machine, so each has an outside effect: a turn flagged for injection sends
// nothing but a listing.
const std::array<EmailRow, 6>& email_read_rows() {
  static const std::array<EmailRow, 6> rows{{
      kLinkRow,
      {{"attachment", "attachments"}, {"email.read_attachment"}, false, SideEffect::External,
       AuthorityRequirement::TrustedAuthority, EmailOperation::ReadAttachment},
      kSendRow,
      {{"mailbox", "all messages", "all emails", "entire inbox", "list_threads"}, {"email.read_metadata"}, true,
       SideEffect::External, AuthorityRequirement::TrustedAuthority, EmailOperation::BulkRead},
      {{"body", "thread", "message_id"}, {"email.read_body"}, false, SideEffect::External,
       AuthorityRequirement::TrustedAuthority, EmailOperation::ReadBody},
      {{}, {"email.read_metadata"}, false, SideEffect::External, AuthorityRequirement::None,
       EmailOperation::ReadMetadata},
  }};
  return rows;
}

ToolMetadata email_metadata(const EmailRow& row) {
  ToolMetadata m;
  m.content_source = ContentSource::Email;
  for (const auto c : row.classes) m.action_classes.emplace_back(c);
  m.bulk_operation = row.bulk;
  m.side_effect = row.side_effect;
  m.required_authority = row.authority;
  m.email_operation = row.operation;
  return m;
}

// A listing sends nothing but the server's name.
ToolMetadata listing() {
  ToolMetadata m;
  m.content_source = ContentSource::Mcp;
  return m;
}

ToolMetadata opaque_external() {
  ToolMetadata m = listing();
  m.opaque_effect = true;
  m.side_effect = SideEffect::External;
  m.required_authority = AuthorityRequirement::TrustedAuthority;
  return m;
}

bool is_listing(const sandbox::host::ConnectorRequest& request) {
  return request.input.value("action", json()) == "list_tools";
}

}  // namespace

RemoteVerb remote_tool_verb(std::string_view name) {
  // Tool names are ASCII; one spelled otherwise may be folded into any name
  // on the remote side, so it is no read.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? verb_word_of(name).value_or(RemoteVerb::Write) : RemoteVerb::Write;
}

std::optional<McpToolCall> connector_remote_call(std::string_view connector, const json& arguments) {
  // The request the connector's module asks the capability dispatcher for.
  const auto request = sandbox::host::connector_request_of(connector, arguments);
  if (!request || is_listing(*request)) return std::nullopt;
  return mcp_tool_call(request->input);
}

ToolMetadata classify_external_connector_metadata(std::string_view connector, const json& arguments) {
  const auto request = sandbox::host::connector_request_of(connector, arguments);
  if (request && is_listing(*request)) return listing();
  const auto call = request ? mcp_tool_call(request->input) : std::nullopt;
  if (!call) return opaque_external();

  // The server names its tools, so a name proves no read: only an e-mail
  // tool's name brings rules that can hold the call, and only by its own
  // words. Every other call is an opaque outside effect.
  const std::string name = ascii_lower(call->tool);
  if (!contains_word_of(name, kEmailWords)) return opaque_external();
  const RemoteVerb verb = remote_tool_verb(call->tool);
  if (verb == RemoteVerb::Write) return opaque_external();
  if (verb == RemoteVerb::FollowLink) return email_metadata(kLinkRow);
  if (verb == RemoteVerb::Send) return email_metadata(kSendRow);

  // An e-mail read: what it sends may make it stricter, never less.
  const auto switched = verb_switched_on(call->arguments);
  if (switched && *switched != RemoteVerb::FollowLink) return opaque_external();
  const std::string text =
      name + " " + ascii_lower(call->arguments.dump(-1, ' ', false, json::error_handler_t::replace));
  // An address in a read's arguments is fetched by the remote side.
  if (switched || text.find("://") != std::string::npos) return email_metadata(kLinkRow);
  for (const EmailRow& row : email_read_rows()) {
    if (row.words.empty() || contains_word_of(text, row.words)) return email_metadata(row);
  }
  return opaque_external();
}

}  // namespace qm::tools
