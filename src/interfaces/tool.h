// The interface every tool the agent can call implements, and the two values it
// returns: the classification of one call (`ToolMetadata`) and a declared
// secret (`ToolSecret`). Tools are shared between tasks, so every operation is
// const; a tool whose `configure` changes its state guards it with its own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::interfaces {

enum class SideEffect : std::uint8_t { None = 0, Local = 1, External = 2 };

enum class AuthorityRequirement : std::uint8_t { None = 0, TrustedAuthority = 1, ExplicitUserTurn = 2 };

enum class ContentSource : std::uint8_t { General = 0, Automation = 1, Crm = 2, Email = 3, Web = 4, Mcp = 5 };

enum class EmailOperation : std::uint8_t {
  ReadMetadata = 0,
  ReadBody = 1,
  ReadAttachment = 2,
  Send = 3,
  BulkRead = 4,
  FollowLink = 5,
};

// One call, classified before it runs; the agent's authority rules read it.
// Default-constructed it is the empty metadata.
struct ToolMetadata {
  std::vector<std::string> action_classes;
  bool bulk_operation = false;
  // The call erases many records at once (a wipe, a clear_all): only the
  // user's own words in the turn ask for that.
  bool erases_in_bulk = false;
  // The store such a call erases, by its tool's name: the user's words
  // name the stores they ask to erase.
  std::string erased_store;
  // The call deletes one of the user's records: several of one store in a
  // turn are an erase in bulk made one by one.
  bool deletes_record = false;
  // The call writes many records at once, in its own store or through
  // another (a plan's steps made to-dos, a merge's re-pointed to-dos, a
  // cloned deal's contact links): judged as the bulk create it makes.
  bool bulk_write = false;
  bool opaque_effect = false;
  SideEffect side_effect = SideEffect::None;
  AuthorityRequirement required_authority = AuthorityRequirement::None;
  ContentSource content_source = ContentSource::General;
  std::optional<EmailOperation> email_operation;
  // The e-mail addresses and phone numbers the call writes into records that
  // later sends go to (a contact's): only the user's own words change where
  // mail goes. Values as the call gives them.
  std::vector<std::string> destinations;
  // Every address and number the call files into such records, on a new
  // record or a changed one: the user's only when the user's own words
  // wrote each one (core/authority_grant.h, FilingScope), else the model's.
  std::vector<std::string> filed_destinations;
  // The new names a call gives such records: the user's words find a
  // record by its name, so one they did not write files it as the model's.
  std::vector<std::string> filed_names;

  bool operator==(const ToolMetadata&) const = default;
};

struct ToolSecret {
  std::string secret_name;    // the name the secret vault stores it under
  std::string display_label;  // a short label for a person

  ToolSecret(std::string name, std::string label)
      : secret_name(std::move(name)), display_label(std::move(label)) {}
  bool operator==(const ToolSecret&) const = default;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The fixed name the registry holds the tool under and the model calls.
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // JSON schema of the call's arguments.
  virtual nlohmann::json parameters() const = 0;
  virtual ToolMetadata metadata(const nlohmann::json& /*arguments*/) const { return {}; }
  // The call as this tool reads it: its action word in the one spelling the
  // tool's dispatch runs (letter case and aliases resolved). The gate judges
  // exactly this call and exactly this call runs. Unchanged by default.
  virtual nlohmann::json canonical_call(nlohmann::json arguments) const { return arguments; }
  virtual std::vector<ToolSecret> required_secrets() const { return {}; }
  virtual std::vector<ToolSecret> required_secrets_for_config(const nlohmann::json& /*document*/) const {
    return {};
  }
  // Reads the tool's own entries from the whole configuration document.
  virtual Result<void> configure(const nlohmann::json& document) const = 0;
  // The tool's native action. Blocking: async callers run it on the blocking pool.
  virtual Result<nlohmann::json> execute(nlohmann::json arguments) const = 0;
};

using ToolHandle = std::shared_ptr<const Tool>;

}  // namespace qm::interfaces
