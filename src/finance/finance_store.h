// The payment ledger's settlement events (table settlement_events, made by
// the shared migrations), as the CRM views read them. Read-only here.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/pool.h"

namespace qm::finance {

struct SettlementEvent {
  std::int32_t id = 0;
  std::int32_t intent_id = 0;
  std::int32_t contact_id = 0;
  std::optional<std::int32_t> deal_id;
  std::optional<std::int32_t> todo_id;
  std::string status;
  std::int64_t amount_minor = 0;
  std::optional<std::string> tx_signature;
  std::optional<std::int64_t> confirmed_at;
  std::int64_t created_at = 0;
  std::optional<std::int32_t> evidence_id;
};

// The settlement filters; an absent one matches every row.
struct SettlementOrigin {
  std::optional<std::int32_t> intent_id;
  std::optional<std::int32_t> deal_id;
  std::optional<std::int32_t> todo_id;
};

// tools.finance.sqlite_path, trimmed, when it is a non-blank text.
std::optional<std::string> resolve_finance_db_path(const nlohmann::json& document);

class FinanceStore {
 public:
  // Creates the parent directory and runs the shared migrations.
  static Result<FinanceStore> open(const std::string& db_path);

  // The user's events matching every filter given, newest created_at first.
  Result<std::vector<SettlementEvent>> list_settlements_by_origin(std::string_view user_id,
                                                                 const SettlementOrigin& origin,
                                                                 std::int64_t limit) const;

 private:
  explicit FinanceStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::finance
