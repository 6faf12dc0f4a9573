// Where the admission check's cash on hand comes from when a caller gives
// none: the payment ledger, once one is installed. Without one no figure is
// known and the check counts 0.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace qm::capacity {

class CashSource {
 public:
  virtual ~CashSource() = default;
  // The user's cash on hand in minor units, from the database at `db_path`; nullopt: no figure.
  virtual Result<std::optional<std::int64_t>> current_cash_minor(const std::string& db_path,
                                                                 const std::string& user_id) const = 0;
};

// Process-wide; null removes it.
void install_cash_source(std::shared_ptr<const CashSource> source);
std::shared_ptr<const CashSource> installed_cash_source();

// The caller's figure when given, else the installed source's, else 0.
Result<std::int64_t> current_cash_minor(std::optional<std::int64_t> given, const std::string& db_path,
                                        const std::string& user_id);

}  // namespace qm::capacity
