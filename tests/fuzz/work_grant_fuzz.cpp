// What work carries from its creating turn, read back from outside text: a
// stored grant (the first byte even), and the recipients a turn binds sends
// to from the user's words and a contacts read (odd). A stored grant reads
// as what writing it back gives, never carries recipients or a repetition
// beside no actions, and bound recipients are addresses the plain scan finds.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/json_text.h"
#include "fuzz/fuzz_check.h"
#include "guardrails/mail_reading.h"
#include "guardrails/turn_readings.h"

namespace {

void check_grant(std::string_view text) {
  const qm::AuthorityGrant grant = qm::grant_from_text(text);
  QM_FUZZ_CHECK(qm::grant_from_text(qm::grant_text(grant)) == grant);
  if (!grant.user_turn_domains) QM_FUZZ_CHECK(grant.recipients.empty() && !grant.repeats);
  if (grant.generation > 0) QM_FUZZ_CHECK(!qm::may_create_work(grant));
  const qm::AuthorityGrant later = qm::grant_for_later_runs(grant);
  QM_FUZZ_CHECK(later.generation == grant.generation && later.injection_codes == grant.injection_codes);
}

void check_bounds(std::string_view text) {
  qm::guardrails::TurnReadings readings;
  readings.bind_sends_to_user_words(text);
  const nlohmann::json value = qm::json_text::parse_or_discarded(text);
  if (!value.is_discarded()) readings.read_contacts(value);
  const auto scanned = qm::guardrails::scan_addresses(text);
  for (const std::string& address : readings.bound_recipients()) {
    QM_FUZZ_CHECK(address.find('@') != std::string::npos);
    QM_FUZZ_CHECK(readings.is_bound_recipient(address));
  }
  for (const std::string& address : scanned) QM_FUZZ_CHECK(readings.is_bound_recipient(address));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto [selector, text] = qm::fuzz::split_selector(data, size);
  if (selector % 2 == 0) {
    check_grant(text);
  } else {
    check_bounds(text);
  }
  return 0;
}
