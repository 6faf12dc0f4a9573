// The request reader over every record: the first byte picks the record, the
// rest is its JSON body or query string. Any input gives either a record whose
// texts are valid UTF-8 or a refusal with one of the reader's statuses.
#include "fuzz/reader_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::daemon;
  static const auto records = qm::fuzz::records_by_name();
  QM_FUZZ_CHECK(records.size() > 50);  // every record is linked in
  const auto [selector, rest] = qm::fuzz::split_selector(data, size);
  const Schema& schema = *records[selector % records.size()];
  auto record = schema.make();
  const auto refusal = schema.source == Source::query ? read_query_string(schema, rest, record.get())
                                                      : read_json_body(schema, rest, record.get());
  if (refusal) {
    qm::fuzz::check_refusal(*refusal);
  } else {
    qm::fuzz::check_texts(schema, record.get());
  }
  return 0;
}
