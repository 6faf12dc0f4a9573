// What the scheduling stores (reminders, tasks, wake-ups, inbox states) share:
// the clock and the table bootstrap that db::open_store_pool runs for them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "db/pool.h"

namespace qm::scheduler {

// Whole Unix seconds; 0 when the clock reads before 1970.
std::int64_t now_ts();

// a + b, held at the ends of the signed 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

// When an interval task or wake-up picked up (or created) at `now` is due
// next: now + max(interval, 1) minutes. Missed periods are not caught up.
std::int64_t next_interval_run(std::int64_t now, std::int64_t interval_minutes);

// A store's table bootstrap: when `probe_sql` fails with "no such table",
// runs the statements of the table's create migration; a table that exists
// is left as it is.
Result<void> ensure_table(db::Connection& conn, std::string_view probe_sql, std::string_view create_migration);

// The tasks' and wake-ups' record of their creator (`creator_json`), added to
// a table made before it existed.
Result<void> ensure_creator_column(db::Connection& conn, std::string_view table);
// A stored creator; a row without one grants autonomy only.
AuthorityGrant creator_of(const std::optional<std::string>& text);

// The tasks' and wake-ups' record of their last run (`last_run_status`,
// `last_run_reason`), added to a table made before it existed.
Result<void> ensure_run_outcome_columns(db::Connection& conn, std::string_view table);

// A due task or wake-up of `table` picked up: when it ran, when it is due
// next and, when given, the grant its later runs act with.
Result<void> mark_picked_run(db::Pool& pool, std::string_view table, std::int32_t id, std::int64_t last_run_at,
                             std::int64_t next_run_at, const std::optional<AuthorityGrant>& later_runs);

// How a run ended, where the user sees the task: "ok", "refused" (the gate
// refused a call of the run) or "error", with the reason of the latter two.
struct RunOutcome {
  std::string status;
  std::optional<std::string> reason;
};
Result<void> record_run_outcome(db::Pool& pool, std::string_view table, std::int32_t id, const RunOutcome& outcome);

}  // namespace qm::scheduler
