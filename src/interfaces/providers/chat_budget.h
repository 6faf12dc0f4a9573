// Metering around one chat request. The provider meters nothing itself: the
// agent service holds an optional hook, reserves before each model call and
// commits the answer's usage after it. Dropping a reservation without a
// commit records nothing and releases whatever it holds.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::interfaces::providers {

// What the estimate covers: the texts of the request about to be sent.
struct ChatBudgetRequest {
  std::string user_id;
  std::string request_kind;  // "tool_loop", "stream", "chat", "structured", "vision"
  std::string system_prompt;
  std::string user_prompt;
  std::vector<std::string> messages;
  std::uint32_t completion_allowance = 2048;
  std::optional<nlohmann::json> metadata;
};

// An opaque reservation owned by the caller between reserve and commit.
class ChatBudgetReservation {
 public:
  virtual ~ChatBudgetReservation() = default;
};

class ChatBudgetHook {
 public:
  virtual ~ChatBudgetHook() = default;
  // Null when the request goes unmetered; a refusal is the error.
  virtual Result<std::unique_ptr<ChatBudgetReservation>> reserve_chat_budget(ChatBudgetRequest request) const = 0;
  // A null reservation commits nothing and succeeds.
  virtual Result<void> commit_chat_budget(std::unique_ptr<ChatBudgetReservation> reservation,
                                          std::optional<LlmUsageMetadata> usage,
                                          std::optional<nlohmann::json> metadata) const = 0;
};

// reserve, call, commit with the usage `usage_of(answer)` reports. Without a
// hook the call runs unmetered; a failed call drops its reservation.
template <class Call, class UsageOf>
auto with_chat_budget(const ChatBudgetHook* hook, ChatBudgetRequest request, Call&& call, UsageOf&& usage_of)
    -> std::invoke_result_t<Call> {
  if (hook == nullptr) return call();
  auto reservation = QM_TRY(hook->reserve_chat_budget(std::move(request)));
  auto answer = call();
  if (!answer.ok()) return answer;
  std::optional<LlmUsageMetadata> usage = usage_of(answer.value());
  QM_TRY(hook->commit_chat_budget(std::move(reservation), std::move(usage), std::nullopt));
  return answer;
}

}  // namespace qm::interfaces::providers
