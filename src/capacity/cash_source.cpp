/*
 * Holds one process-wide cash source behind a mutex and answers a cash figure from the caller,
 * else from that source, else as 0.
 */
#include "capacity/cash_source.h"

#include <mutex>

namespace qm::capacity {

namespace {

std::mutex& source_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const CashSource>& source_slot() {
  static std::shared_ptr<const CashSource> slot;
  return slot;
}

}  // namespace

void install_cash_source(std::shared_ptr<const CashSource> source) {
  std::lock_guard lock(source_mu());
  source_slot() = std::move(source);
}

std::shared_ptr<const CashSource> installed_cash_source() {
  std::lock_guard lock(source_mu());
  return source_slot();
}

Result<std::int64_t> current_cash_minor(std::optional<std::int64_t> given, const std::string& db_path,
                                        const std::string& user_id) {
  if (given) return *given;
  // A counted copy, so the lookup runs without the lock and the source survives being replaced
  // meanwhile.
  const auto source = installed_cash_source();
  if (!source) return std::int64_t{0};
  const auto figure = QM_TRY(source->current_cash_minor(db_path, user_id));
  return figure.value_or(0);
}

}  // namespace qm::capacity
