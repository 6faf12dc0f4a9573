// Requests answered without the model: listing or clearing the user's
// scheduled tasks, reminders, to-do items and plans through their tools, and
// news-like questions through the internet search tool. Recognition is pure
// (plain phrase tests on the lower-cased text); the answers run the tools by
// name and turn every reply into a text.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "plugins/tool_registry.h"

namespace qm::services::query {

// Where a turn's text comes from. Bulk clears run only for a person's own
// chat text, never for agent jobs, scheduled tasks or wake-ups.
enum class TurnOrigin { Chat, Background };

enum class StoreKind { Tasks, Reminders, Todos, Plans };

struct StoreRequest {
  enum class Kind {
    None,     // not this store's request: the next answer is asked
    List,
    Clear,    // scope says which items
    ToModel,  // mentions clearing this store but is no whole clear request: the model answers
  };
  Kind kind = Kind::None;
  std::string scope;

  bool operator==(const StoreRequest&) const = default;
};

// A clear runs only when the whole text asks for it ("clear my todos",
// "delete all reminders"); a sentence that merely holds a clear word and
// the store's word, or any clear from a background origin, goes to the model.
// A text the user's message before it handed over ("translate the next
// message") is a text to work on: it asks for no store's answer.
StoreRequest classify_store_request(StoreKind store, std::string_view text, TurnOrigin origin,
                                    std::string_view previous_user_message = {});
// A text that asks nothing but to look up the news. One that also asks for an
// action ("send a summary email to ... of today's meeting", "remind me to
// read the latest report") is the model's: its words and addresses go to no
// search provider.
bool is_news_like(std::string_view text);
// The query sent for a news-like text.
std::string search_query_for(std::string_view text);

// The part of a tool reply holding the tool's own answer: its
// capability_result.result when there is one, else the reply itself.
const nlohmann::json& tool_payload(const nlohmann::json& reply);

// Runs one tool by name for a user (blocking).
using ToolRun =
    std::function<Result<nlohmann::json>(const std::string& name, nlohmann::json arguments, std::string_view user)>;
// A secret's stored value, none when it is not stored.
using SecretLookup = std::function<Result<std::optional<std::string>>(std::string_view name)>;

// The tools a direct answer reaches: the agent's registry for the lookup,
// the runner for the execution, and the secrets a tool needs (empty: the vault).
struct ToolAccess {
  std::shared_ptr<const plugins::ToolRegistry> registry;
  ToolRun run;
  SecretLookup secrets;

  bool has(std::string_view name) const { return registry && registry->get_tool(name) != nullptr; }
  // Registered, and none of the secrets it declares is missing or blank. A
  // secret that cannot be read counts as there: running the tool reports why.
  bool usable(std::string_view name) const;
  Result<nlohmann::json> execute(const std::string& name, nlohmann::json arguments, std::string_view user) const;
};

// What one direct-answer step gives the pipeline.
struct DirectAnswer {
  enum class Kind { Pass, Answered, ToModel };
  Kind kind = Kind::Pass;
  std::string text;

  static DirectAnswer pass() { return {}; }
  static DirectAnswer answered(std::string t) { return {Kind::Answered, std::move(t)}; }
  static DirectAnswer to_model() { return {Kind::ToModel, {}}; }
};

// Never an error: every failure becomes the answer text.
DirectAnswer answer_store_request(const ToolAccess& tools, StoreKind store, const StoreRequest& request,
                                  const std::string& user_id);
// Pass without a news word or without a usable search tool (one without its
// key counts as missing, so the model answers); an error only when the
// tool's run itself fails.
Result<DirectAnswer> answer_search(const ToolAccess& tools, const std::string& user_id, std::string_view text);

}  // namespace qm::services::query
