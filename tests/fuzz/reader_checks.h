// Checks over a record read by the request reader, shared by the body and
// query-string targets.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "daemon/requests/records.h"
#include "fuzz/fuzz_check.h"

namespace qm::fuzz {

// The records of `source` (any when none) ordered by name, so a corpus input
// picks the same record whatever order the records registered in.
inline std::vector<const daemon::Schema*> records_by_name(std::optional<daemon::Source> source = std::nullopt) {
  std::vector<const daemon::Schema*> out;
  for (const daemon::Schema* s : daemon::all_records()) {
    if (!source || s->source == *source) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  return out;
}

inline void check_refusal(const daemon::Refusal& r) {
  QM_FUZZ_CHECK(r.status == 400 || r.status == 413 || r.status == 415 || r.status == 422);
  QM_FUZZ_CHECK(!r.text.empty());
}

// The top-level text members of a read record (absent ones as none).
inline std::vector<std::optional<std::string>> texts_of(const daemon::Schema& schema, void* record) {
  std::vector<std::optional<std::string>> out;
  for (const daemon::Field& f : schema.fields) {
    if (f.kind != daemon::Kind::text) continue;
    void* at = f.at(record);
    if (f.optional) {
      out.push_back(*static_cast<std::optional<std::string>*>(at));
    } else {
      out.push_back(*static_cast<std::string*>(at));
    }
  }
  return out;
}

// Both readers promise valid UTF-8 in every text they hand over.
inline void check_texts(const daemon::Schema& schema, void* record) {
  for (const auto& t : texts_of(schema, record)) {
    if (t) QM_FUZZ_CHECK(text::is_valid_utf8(*t));
  }
}

}  // namespace qm::fuzz
