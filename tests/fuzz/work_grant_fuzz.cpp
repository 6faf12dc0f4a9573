// What work carries from its creating turn, read back from outside text: a
// stored grant (the first byte even), and the recipients a turn binds sends
// to from the user's own plain words and a contacts read (odd). A stored grant reads
// as what writing it back gives, never carries recipients or a repetition
// beside no actions, never acts twice within its period, and bound recipients
// are addresses the plain scan finds; every address the user's plain words
// write binds but one they warn of.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/json_text.h"
#include "fuzz/fuzz_check.h"
#include "guardrails/mail_reading.h"
#include "guardrails/turn_readings.h"
#include "guardrails/user_words.h"

namespace {

void check_grant(std::string_view text) {
  const qm::AuthorityGrant grant = qm::grant_from_text(text);
  QM_FUZZ_CHECK(qm::grant_from_text(qm::grant_text(grant)) == grant);
  if (!grant.user_turn_domains) QM_FUZZ_CHECK(grant.recipients.empty() && grant.repeat_minutes == 0);
  if (grant.repeat_minutes == 0) QM_FUZZ_CHECK(!grant.granted_at);
  if (grant.generation > 0) QM_FUZZ_CHECK(!qm::may_create_work(grant));
  // A run acts with the stored grant or less, never sooner than its period.
  const std::int64_t at = grant.granted_at.value_or(0);
  const std::int64_t now = at > INT64_MAX - 30 ? at : at + 30;
  const qm::RunGrant run = qm::grant_for_run(grant, now);
  QM_FUZZ_CHECK(run.run.generation == grant.generation && run.run.injection_codes == grant.injection_codes);
  QM_FUZZ_CHECK(run.run == grant || run.run.basis == qm::GrantBasis::Autonomy);
  if (grant.granted_at && grant.repeat_minutes > 0) QM_FUZZ_CHECK(run.run.basis == qm::GrantBasis::Autonomy);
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
  // Every address the user's own plain words write binds, but one they warn
  // of ("not x@…"); what the text quotes or pastes binds nothing.
  const std::string plain = qm::guardrails::read_user_words(text).plain;
  const std::set<std::string> warned = qm::guardrails::warned_of_addresses(plain);
  for (const std::string& address : qm::guardrails::scan_addresses(plain)) {
    if (std::find(scanned.begin(), scanned.end(), address) != scanned.end() && !warned.contains(address)) {
      QM_FUZZ_CHECK(readings.is_bound_recipient(address));
    }
  }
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
