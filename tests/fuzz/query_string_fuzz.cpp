// The query-string decoder over every query record. Besides reading cleanly,
// "+" and "%20" are the same space: the query with every "+" written as "%20"
// reads to the same texts, or is refused with the same status.
#include <string>

#include "fuzz/reader_checks.h"

namespace {

std::string plus_as_percent(std::string_view q) {
  std::string out;
  for (char c : q) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::daemon;
  static const auto queries = qm::fuzz::records_by_name(Source::query);
  QM_FUZZ_CHECK(queries.size() > 20);  // every record is linked in
  const auto [selector, query] = qm::fuzz::split_selector(data, size);
  const Schema& schema = *queries[selector % queries.size()];

  auto first = schema.make();
  const auto refused = read_query_string(schema, query, first.get());
  auto second = schema.make();
  const std::string spelled = plus_as_percent(query);
  const auto refused_again = read_query_string(schema, spelled, second.get());

  QM_FUZZ_CHECK(refused.has_value() == refused_again.has_value());
  if (refused) {
    qm::fuzz::check_refusal(*refused);
    QM_FUZZ_CHECK(refused->status == refused_again->status);
    return 0;
  }
  qm::fuzz::check_texts(schema, first.get());
  QM_FUZZ_CHECK(qm::fuzz::texts_of(schema, first.get()) == qm::fuzz::texts_of(schema, second.get()));
  return 0;
}
