// Readers of raw bank and payment-rail statements (CSV, OFX, CAMT) into
// import records. Pure functions of their input bytes: nothing is stored,
// logged or timed. The OFX and CAMT readers are tolerant scanners that look
// for element names, not document parsers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::finance {

// One statement line before it is stored. A reader never leaves an optional
// text empty: a blank value is absent.
struct StatementLineImportRecord {
  std::optional<std::string> line_ref;
  std::optional<std::int64_t> posted_at;
  std::int64_t amount_minor = 0;
  std::string currency;
  std::optional<std::string> description;
  std::optional<std::string> tx_signature;
  std::optional<std::string> raw_payload;
  bool operator==(const StatementLineImportRecord&) const = default;
};

// Picks the reader by `source_format` (csv, ofx or camt, trimmed, any case)
// and reads `raw_statement`. A leading byte-order mark is ignored. A success
// holds at least one record, in statement order; the first fault ends the
// read with a Runtime error.
Result<std::vector<StatementLineImportRecord>> parse_statement_import_records(std::string_view source_format,
                                                                              std::string_view raw_statement);

// CSV with a header row naming the columns (amount_minor and currency
// required); cells follow RFC 4180 quoting.
Result<std::vector<StatementLineImportRecord>> parse_csv_statement_import_records(std::string_view raw);
// OFX, SGML or XML form: one record per STMTTRN element.
Result<std::vector<StatementLineImportRecord>> parse_ofx_statement_import_records(std::string_view raw);
// ISO 20022 CAMT: one record per Ntry element; debits (CdtDbtInd DBIT) are negative.
Result<std::vector<StatementLineImportRecord>> parse_camt_statement_import_records(std::string_view raw);

// A decimal amount text ("1,234.56", "-12.50", "1e2") in hundredths, rounded
// half away from zero and saturated to 64 bits.
Result<std::int64_t> parse_decimal_to_minor(std::string_view text);

}  // namespace qm::finance
