// The inbox status a user gave each item (table `inbox_item_states`), one row
// per user and item reference ("todo:12", "reminder:3", ...). The inbox asks
// inbox_fsm::transition before it stores a change.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/pool.h"

namespace qm::inbox {

Result<void> ensure_inbox_states_table(db::Connection& conn);

class InboxStateStore {
 public:
  static Result<InboxStateStore> open(const std::string& db_path);

  // Insert or update on (user, reference); created_at stays on update. The
  // text is stored as given.
  Result<void> set_status(const std::string& user_id, const std::string& origin_ref, const std::string& status) const;
  // The statuses stored for these references (exact texts), however long ago
  // each was set; a reference without one has no entry.
  Result<std::unordered_map<std::string, std::string>> statuses_of(const std::string& user_id,
                                                                   const std::vector<std::string>& origin_refs) const;
  // The plan and plan-step references whose stored status is neither "done"
  // nor "dismissed": the plans a user reopened something of.
  Result<std::vector<std::string>> open_plan_refs(const std::string& user_id) const;
  // The status stored for one reference, none when there is none.
  Result<std::optional<std::string>> get_status(const std::string& user_id, const std::string& origin_ref) const;
  Result<std::uint64_t> clear_statuses(const std::string& user_id) const;

  Result<db::PooledConnection> conn() const;

 private:
  explicit InboxStateStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::inbox
