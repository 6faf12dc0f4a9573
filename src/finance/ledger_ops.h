// Finance ledger operations that only the finance routes use, on top of the
// finance store's connections: the statement import (one transaction per
// request), the statement and exception listings, manual reconciliation of a
// statement line, and the reads the routes make themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "finance/records.h"
#include "finance/statement_readers.h"
#include "finance/store.h"

namespace qm::finance {

// Stores each record once (its content hash makes a repeat return the stored
// line) with the match status found for it, in record order. All or nothing:
// a refused record rolls the whole import back, its error naming the line's
// 1-based number.
Result<std::vector<finance::StatementLine>> import_statement_lines(
    const finance::FinanceStore& store, std::string_view user_id, std::string_view source_format,
    const std::optional<std::string>& source_ref, const std::vector<finance::StatementLineImportRecord>& records);

// Newest first; `status`, when not blank, must equal a line's status exactly.
Result<std::vector<finance::StatementLine>> list_statement_lines(const finance::FinanceStore& store,
                                                                 std::string_view user_id,
                                                                 const std::optional<std::string>& status,
                                                                 std::int64_t limit);

// Sets a line's status and links (absent links clear), audited as
// "statement_line_reconciled" on the chain "statement_line:<id>".
Result<finance::StatementLine> reconcile_statement_line(const finance::FinanceStore& store, std::string_view user_id,
                                                        std::int32_t line_id, std::string_view status,
                                                        std::optional<std::int32_t> matched_intent_id,
                                                        std::optional<std::int32_t> matched_settlement_id,
                                                        const std::optional<std::string>& actor,
                                                        const std::optional<std::string>& reason);

// Newest first; `status`, when not blank, must equal an exception's status exactly.
Result<std::vector<finance::ExternalSettlementException>> list_external_settlement_exceptions(
    const finance::FinanceStore& store, std::string_view user_id, const std::optional<std::string>& status,
    std::int64_t limit);

// The intent's payment-intent audit events in the order they happened.
Result<std::vector<finance::AuditEvent>> intent_approval_steps(const finance::FinanceStore& store,
                                                               std::string_view user_id,
                                                               std::string_view audit_chain_id, std::int64_t limit);

// A settlement event by id alone ("Record not found" when none).
Result<finance::SettlementEvent> get_settlement_event(const finance::FinanceStore& store, std::int32_t id);

}  // namespace qm::finance
