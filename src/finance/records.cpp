#include "finance/records.h"
#include "finance/store_rows.h"

namespace qm::finance::rows {
namespace {
std::optional<std::int32_t> opt_id(const db::Statement& st, int col) {
  const auto v = st.column_optional_int64(col);
  return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
}
std::int32_t id(const db::Statement& st, int col) { return static_cast<std::int32_t>(st.column_int64(col)); }
}  // namespace

PaymentIntent intent(const db::Statement& st) {
  return {id(st, 0),
          st.column_text(1),
          id(st, 2),
          id(st, 3),
          id(st, 4),
          st.column_text(5),
          st.column_int64(6),
          st.column_text(7),
          st.column_optional_int64(8),
          st.column_text(9),
          st.column_optional_text(10),
          opt_id(st, 11),
          st.column_optional_text(12),
          st.column_int64(13),
          st.column_int64(14)};
}

SettlementEvent settlement(const db::Statement& st) {
  return {id(st, 0),
          st.column_text(1),
          id(st, 2),
          id(st, 3),
          id(st, 4),
          id(st, 5),
          st.column_optional_text(6),
          st.column_optional_int64(7),
          st.column_optional_int64(8),
          st.column_int64(9),
          st.column_optional_int64(10),
          st.column_text(11),
          st.column_optional_text(12),
          opt_id(st, 13),
          st.column_optional_text(14),
          st.column_int64(15)};
}

EvidenceRecord evidence(const db::Statement& st) {
  return {id(st, 0),
          st.column_text(1),
          st.column_text(2),
          id(st, 3),
          st.column_optional_text(4),
          st.column_optional_text(5),
          st.column_optional_text(6),
          st.column_int64(7),
          st.column_int64(8)};
}

AuditEvent audit(const db::Statement& st) {
  return {id(st, 0),
          st.column_text(1),
          st.column_text(2),
          st.column_text(3),
          id(st, 4),
          st.column_text(5),
          st.column_optional_text(6),
          st.column_optional_text(7),
          st.column_optional_text(8),
          st.column_optional_text(9),
          st.column_int64(10)};
}

ExternalSettlementException exception(const db::Statement& st) {
  return {id(st, 0),
          st.column_text(1),
          st.column_optional_text(2),
          st.column_optional_text(3),
          st.column_optional_int64(4),
          st.column_text(5),
          st.column_optional_text(6),
          st.column_text(7),
          opt_id(st, 8),
          st.column_int64(9),
          st.column_int64(10)};
}

StatementLine statement_line(const db::Statement& st) {
  return {id(st, 0),
          st.column_text(1),
          st.column_text(2),
          st.column_optional_text(3),
          st.column_optional_text(4),
          st.column_optional_int64(5),
          st.column_optional_text(6),
          st.column_int64(7),
          st.column_text(8),
          st.column_optional_text(9),
          st.column_text(10),
          opt_id(st, 11),
          opt_id(st, 12),
          st.column_optional_text(13),
          st.column_text(14),
          st.column_int64(15),
          st.column_int64(16)};
}

}  // namespace qm::finance::rows
