// Records of the chat, memory, clearing, boot-preload, autonomy, stream,
// reminder-delivery, audit and model-budget routes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/requests/reading.h"
#include "llm_budgeting/summary_windows.h"

namespace qm::daemon {

// POST /process_text, POST /process_text_stream
struct ProcessTextRequest {
  std::string user_id;
  std::string text;
  std::optional<std::string> prompt;
};

// POST /memory_search
struct MemorySearchRequest {
  std::string user_id;
  std::string query;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 8;
};

// POST /clear_user_history
struct ClearHistoryRequest {
  std::string user_id;
};

// POST /clear_user_data
struct ClearUserDataRequest {
  std::string user_id;
};

// POST /preload_boot
struct PreloadBootRequest {
  std::string user_id;
};

// POST /autonomy/tick
struct AutonomyTickRequest {
  std::optional<std::string> user_id;
  std::optional<bool> force;
  // What the route uses for an absent field.
  static constexpr std::string_view default_user_id = "system";
  static constexpr bool default_force = false;
};

// GET /chat_history
struct ChatHistoryQuery {
  std::string user_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 40;
};

// GET /autonomy/status
struct AutonomyStatusQuery {
  std::optional<std::string> user_id;
  // What the route uses for an absent field.
  static constexpr std::string_view default_user_id = "system";
};

// GET /autonomy/history
struct AutonomyHistoryQuery {
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::string_view default_user_id = "system";
  static constexpr std::uint64_t default_limit = 20;
};

// GET /ui_events
struct UiEventStreamQuery {
  std::optional<std::string> user_id;
};

// GET /reminder_stream
struct ReminderStreamQuery {
  std::string user_id;
};

// GET /reminders/delivery_events
struct ReminderDeliveryEventsQuery {
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 50;
};

// GET /audit/events
struct AuditEventsQuery {
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 200;
};

// GET /llm/budget/summary; the user filter is `user`, not `user_id`.
struct LlmBudgetSummaryQuery {
  std::optional<std::string> window;
  std::optional<std::string> user;
  std::optional<std::string> model;
  std::optional<std::string> job;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::string_view default_window = llm_budgeting::kSummaryWindows.front();
  static constexpr std::uint64_t default_limit = 12;
};

const Schema& schema_for(const ProcessTextRequest*);
const Schema& schema_for(const MemorySearchRequest*);
const Schema& schema_for(const ClearHistoryRequest*);
const Schema& schema_for(const ClearUserDataRequest*);
const Schema& schema_for(const PreloadBootRequest*);
const Schema& schema_for(const AutonomyTickRequest*);
const Schema& schema_for(const ChatHistoryQuery*);
const Schema& schema_for(const AutonomyStatusQuery*);
const Schema& schema_for(const AutonomyHistoryQuery*);
const Schema& schema_for(const UiEventStreamQuery*);
const Schema& schema_for(const ReminderStreamQuery*);
const Schema& schema_for(const ReminderDeliveryEventsQuery*);
const Schema& schema_for(const AuditEventsQuery*);
const Schema& schema_for(const LlmBudgetSummaryQuery*);

}  // namespace qm::daemon
