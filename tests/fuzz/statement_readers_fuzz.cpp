// The statement readers (CSV, OFX, CAMT) and the decimal amount reader. The
// first byte picks the reader (or the dispatch by a format name on the first
// line). A success holds at least one record and no optional text is blank.
#include "finance/statement_readers.h"
#include "fuzz/fuzz_check.h"

namespace {

void check_optional(const std::optional<std::string>& text) { QM_FUZZ_CHECK(!text || !text->empty()); }

void check(const qm::Result<std::vector<qm::finance::StatementLineImportRecord>>& read) {
  if (!read.ok()) return;
  QM_FUZZ_CHECK(!read->empty());
  for (const auto& r : *read) {
    check_optional(r.line_ref);
    check_optional(r.description);
    check_optional(r.tx_signature);
    check_optional(r.raw_payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const auto [selector, text] = qm::fuzz::split_selector(data, size);
  switch (selector % 4) {
    case 0: check(qm::finance::parse_csv_statement_import_records(text)); break;
    case 1: check(qm::finance::parse_ofx_statement_import_records(text)); break;
    case 2: check(qm::finance::parse_camt_statement_import_records(text)); break;
    default: {
      const auto eol = text.find('\n');
      const auto format = text.substr(0, eol);
      const std::string_view rest = eol == std::string_view::npos ? "" : text.substr(eol + 1);
      check(qm::finance::parse_statement_import_records(format, rest));
    }
  }
  (void)qm::finance::parse_decimal_to_minor(text.substr(0, 64));
  return 0;
}
