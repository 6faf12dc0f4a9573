/*
 * Judges a capacity evaluation in a fixed order: blocker codes first, then strain, then admission.
 * Blockers end the judgement with a blocked notice, strain ends it with a deferred one, and
 * otherwise the admission payload is set and no notice is added. Urgency suppresses deferrals but
 * does not lift a block. The function only builds payloads from its arguments and stores nothing.
 */
#include "capacity/intake.h"

#include <algorithm>
#include <cstdint>

#include "capacity/records.h"
#include "core/text.h"

namespace qm::capacity {

namespace {

// Basis points, so 90% utilization and 65% burnout risk. Reaching the mark is enough: 9000 counts
// as strain, 8999 does not.
constexpr std::int64_t kStrainUtilizationBps = 9000;
constexpr std::int64_t kStrainBurnoutBps = 6500;

// Only the first argument is trimmed and lowered; the second must already be in that form.
bool equals_ignoring_case(std::string_view a, std::string_view b) { return text::ascii_lower(text::trim(a)) == b; }

}  // namespace

// An owner made up of blanks counts as none, and the user id is then returned untrimmed.
std::string effective_owner(const dealflow::Deal& deal, const std::string& user_id) {
  const std::string_view owner = deal.owner ? text::trim(*deal.owner) : std::string_view();
  return owner.empty() ? user_id : std::string(owner);
}

IntakeVerdict judge_intake(const nlohmann::json& result, const std::optional<std::string>& blocker_codes,
                           const std::string& recommended_action, const std::string& owner,
                           const std::optional<std::string>& urgency) {
  const auto codes = parse_capacity_blocker_codes(blocker_codes);
  const bool urgent = urgency && equals_ignoring_case(*urgency, "urgent");
  // value() throws on anything but an object, hence the check; a missing snapshot becomes null.
  const nlohmann::json snapshot = result.is_object() ? result.value("snapshot", nlohmann::json()) : nlohmann::json();
  const auto snapshot_int = [&](const char* key) -> std::optional<std::int64_t> {
    if (!snapshot.is_object()) return std::nullopt;
    const auto it = snapshot.find(key);
    // A number stored as a float, such as 9000.0, is treated as absent.
    if (it == snapshot.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto utilization = snapshot_int("utilization_bps");
  const auto burnout = snapshot_int("burnout_risk_score_bps");
  // Null in the payload keeps an unknown score distinct from a score of 0.
  const nlohmann::json burnout_json = burnout ? nlohmann::json(*burnout) : nlohmann::json();
  const nlohmann::json common = {
      {"owner_id", owner}, {"recommended_action", recommended_action}, {"trigger", "deal_intake_requested"}};

  IntakeVerdict verdict;
  if (!codes.empty()) {
    const bool sustainability = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
      return text::ascii_lower(c) == "sustainability";
    });
    // A sustainability blocker adds a deferral ahead of the blocked notice. With the codes
    // "cash,sustainability" a normal request gets both notices, an urgent one only the second.
    if (!urgent && sustainability) {
      nlohmann::json extra = common;
      extra["blocker_codes"] = codes;
      extra["burnout_risk_score_bps"] = burnout_json;
      extra["mitigation_suggestions"] = {"defer intake 24h and re-check burnout signal",
                                         "reduce daily focus-cycle load and schedule recovery breaks",
                                         "split scope or delegate initial milestone before admission"};
      verdict.notices.push_back({"deal_intake_deferred", "deferred", std::move(extra)});
    }
    nlohmann::json extra = common;
    extra["blocker_codes"] = codes;
    verdict.notices.push_back({"deal_capacity_blocked", "blocked", std::move(extra)});
    return verdict;
  }

  // Any one sign suffices, and a missing figure counts as 0: utilization 8800 with burnout 6500 is
  // strained through burnout alone.
  const bool strained = equals_ignoring_case(recommended_action, "admit_with_conditions") ||
                        utilization.value_or(0) >= kStrainUtilizationBps || burnout.value_or(0) >= kStrainBurnoutBps;
  // An urgent request under strain skips this branch and is admitted below.
  if (!urgent && strained) {
    nlohmann::json extra = common;
    extra["burnout_risk_score_bps"] = burnout_json;
    extra["utilization_bps"] = utilization.value_or(0);
    extra["policy"] = "prefer_sustainable_schedule";
    extra["mitigation_suggestions"] = {"maintain buffer and defer acceptance until next capacity window",
                                       "reduce focus-cycle load before committing new work",
                                       "split initial scope and admit only first milestone"};
    verdict.notices.push_back({"deal_intake_deferred", "deferred", std::move(extra)});
    return verdict;
  }
  verdict.admission = common;
  return verdict;
}

}  // namespace qm::capacity
