#include "scheduler/scheduling_store.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "db/migrations.h"
#include "db/probe.h"

namespace qm::scheduler {

std::int64_t now_ts() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t next_interval_run(std::int64_t now, std::int64_t interval_minutes) {
  return saturating_add(now, saturating_mul(std::max<std::int64_t>(interval_minutes, 1), 60));
}

Result<void> ensure_table(db::Connection& conn, std::string_view probe_sql, std::string_view create_migration) {
  auto probe = conn.exec(probe_sql);
  if (probe) return {};
  if (probe.error().message().find("no such table") == std::string::npos) return std::move(probe).error();
  const auto script = db::migration_up_script(create_migration);
  if (!script) return Error::runtime("unknown migration " + std::string(create_migration));
  return conn.exec(*script);
}

Result<void> ensure_creator_column(db::Connection& conn, std::string_view table) {
  return db::add_column_if_missing(conn, table, "creator_json", "TEXT");
}

AuthorityGrant creator_of(const std::optional<std::string>& text) {
  return text ? grant_from_text(*text) : AuthorityGrant::autonomy();
}

}  // namespace qm::scheduler
