#include "core/authority_grant.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace qm {
namespace {

thread_local const AuthorityGrant* t_turn_grant = nullptr;
thread_local WorkAllowance* t_allowance = nullptr;
thread_local bool t_call_by_user = true;
thread_local bool t_files_users_words = false;
thread_local const std::function<bool(std::string_view)>* t_names_record = nullptr;
thread_local const FilingScope::Renames* t_spells_rename = nullptr;

constexpr std::string_view kUserTurn = "user_turn";
constexpr std::string_view kAutonomy = "autonomy";

// Every element a string, else nothing.
std::optional<std::vector<std::string>> strings(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

AuthorityGrant with_generation(AuthorityGrant grant, std::uint32_t generation) {
  grant.generation = generation;
  return grant;
}

// One piece of work more on the turn's grant: false once it covers no more.
bool draw_from_allowance() {
  if (t_allowance == nullptr) return true;
  if (t_allowance->left == 0) return false;
  --t_allowance->left;
  return true;
}

}  // namespace

std::string grant_text(const AuthorityGrant& grant) {
  nlohmann::json j = nlohmann::json::object();
  j["authority"] = grant.basis == GrantBasis::UserTurn ? kUserTurn : kAutonomy;
  if (grant.basis == GrantBasis::UserTurn && grant.user_turn_domains) {
    j["domains"] = *grant.user_turn_domains;
    if (!grant.recipients.empty()) j["recipients"] = grant.recipients;
    if (!grant.user_words.empty()) j["words"] = grant.user_words;
    if (grant.repeat_minutes > 0) {
      j["repeat_minutes"] = grant.repeat_minutes;
      if (grant.granted_at) j["granted_at"] = *grant.granted_at;
    }
  }
  if (grant.generation > 0) j["generation"] = grant.generation;
  j["injection"] = grant.injection_codes;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AuthorityGrant grant_from_text(std::string_view text) {
  const auto doc = json_text::parse_or_discarded(text);
  if (!doc.is_object()) return AuthorityGrant::autonomy();
  const auto basis = doc.find("authority");
  const auto codes = strings(doc.value("injection", nlohmann::json::array()));
  if (basis == doc.end() || !basis->is_string() || !codes) return AuthorityGrant::autonomy();
  // A generation that does not read is work the model created: it creates no more.
  std::uint32_t generation = 0;
  if (const auto g = doc.find("generation"); g != doc.end()) {
    generation = g->is_number_unsigned() && g->get<std::uint64_t>() <= UINT32_MAX ? g->get<std::uint32_t>() : 1;
  }
  if (*basis != kUserTurn) return with_generation(AuthorityGrant::autonomy(*codes), generation);
  AuthorityGrant grant{GrantBasis::UserTurn, std::nullopt, *codes};
  grant.generation = generation;
  if (const auto domains = doc.find("domains"); domains != doc.end()) {
    grant.user_turn_domains = strings(*domains);
    // Carried actions that do not read are none at all, not the text's;
    // so are recipients: a send then goes nowhere on the user's word.
    if (!grant.user_turn_domains) grant.user_turn_domains.emplace();
    grant.recipients = strings(doc.value("recipients", nlohmann::json::array())).value_or(std::vector<std::string>{});
    // Words that do not read name nothing: the run's text is all shown.
    if (const auto words = doc.find("words"); words != doc.end() && words->is_string()) {
      grant.user_words = words->get<std::string>();
    }
    // A schedule that does not read holds for one run; a time of the last
    // run that does not read is a run just now.
    if (const auto every = doc.find("repeat_minutes"); every != doc.end() && every->is_number_unsigned() &&
                                                       every->get<std::uint64_t>() <= UINT32_MAX) {
      grant.repeat_minutes = every->get<std::uint32_t>();
    }
    if (const auto at = doc.find("granted_at"); grant.repeat_minutes > 0 && at != doc.end()) {
      const bool reads = at->is_number_integer() && (!at->is_number_unsigned() || at->get<std::uint64_t>() <= INT64_MAX);
      grant.granted_at = reads ? at->get<std::int64_t>() : INT64_MAX;
    }
  }
  return grant;
}

TurnGrantScope::TurnGrantScope(AuthorityGrant grant, WorkAllowance* allowance)
    : grant_(std::move(grant)), previous_(t_turn_grant), previous_allowance_(t_allowance) {
  t_turn_grant = &grant_;
  t_allowance = allowance;
}

TurnGrantScope::~TurnGrantScope() {
  t_turn_grant = previous_;
  t_allowance = previous_allowance_;
}

const AuthorityGrant* current_turn_grant() { return t_turn_grant; }

CallGrantScope::CallGrantScope(bool allowed_by_user_turn) : previous_(t_call_by_user) {
  t_call_by_user = allowed_by_user_turn;
}

CallGrantScope::~CallGrantScope() { t_call_by_user = previous_; }

FilingScope::FilingScope(bool by_users_words, std::function<bool(std::string_view)> names, Renames renames)
    : previous_(t_files_users_words),
      names_(std::move(names)),
      previous_names_(t_names_record),
      renames_(std::move(renames)),
      previous_renames_(t_spells_rename) {
  t_files_users_words = by_users_words;
  t_names_record = names_ ? &names_ : nullptr;
  t_spells_rename = renames_ ? &renames_ : nullptr;
}

FilingScope::~FilingScope() {
  t_files_users_words = previous_;
  t_names_record = previous_names_;
  t_spells_rename = previous_renames_;
}

bool call_files_users_words() { return t_files_users_words; }

bool call_names_record(std::string_view name) { return t_names_record != nullptr && (*t_names_record)(name); }

bool call_spells_rename(std::string_view from, std::string_view to) {
  return t_spells_rename != nullptr && (*t_spells_rename)(from, to);
}

bool turn_may_send_for_user(const std::set<std::string>& recipients) {
  if (t_allowance == nullptr) return true;
  for (const std::string& r : recipients) {
    if (t_allowance->sent_to.contains(r)) return false;
  }
  return t_allowance->taken_by_turn || t_allowance->left > 0;
}

void turn_sends_for_user(const std::set<std::string>& recipients) {
  if (t_allowance == nullptr) return;
  t_allowance->taken_by_turn = true;
  t_allowance->left = 0;
  t_allowance->sent_to.insert(recipients.begin(), recipients.end());
}

AuthorityGrant grant_for_created_work(CreatedWork kind) {
  const AuthorityGrant* turn = current_turn_grant();
  if (turn == nullptr) return AuthorityGrant::autonomy();
  const std::uint32_t generation = turn->generation + 1;
  // The model writes the work's text: what it may do is what the user asked
  // for in the creating turn, never what the text says, whatever basis
  // allowed the call that creates it.
  std::vector<std::string> domains = turn->user_turn_domains.value_or(std::vector<std::string>{});
  if (kind == CreatedWork::AgentJob || turn->basis == GrantBasis::Autonomy || domains.empty() ||
      !draw_from_allowance()) {
    return with_generation(AuthorityGrant::autonomy(turn->injection_codes), generation);
  }
  std::sort(domains.begin(), domains.end());
  AuthorityGrant out{GrantBasis::UserTurn, std::move(domains), turn->injection_codes, turn->recipients,
                     turn->repeat_minutes, std::nullopt, generation, turn->user_words};
  std::sort(out.recipients.begin(), out.recipients.end());
  out.recipients.erase(std::unique(out.recipients.begin(), out.recipients.end()), out.recipients.end());
  return out;
}

RunGrant grant_for_run(const AuthorityGrant& grant, std::int64_t now) {
  if (grant.basis != GrantBasis::UserTurn || !grant.user_turn_domains) return {grant, std::nullopt};
  AuthorityGrant spent = with_generation(AuthorityGrant::autonomy(grant.injection_codes), grant.generation);
  if (grant.repeat_minutes == 0) return {grant, std::move(spent)};
  const std::int64_t every = static_cast<std::int64_t>(grant.repeat_minutes) * 60;
  // A clock set back counts as too soon, as does a time that does not read.
  if (grant.granted_at && static_cast<__int128>(now) - *grant.granted_at < every) {
    return {std::move(spent), std::nullopt};
  }
  AuthorityGrant acted = grant;
  acted.granted_at = now;
  return {grant, std::move(acted)};
}

bool may_create_work(const AuthorityGrant& grant) { return grant.generation == 0; }

AuthorityGrant grant_for_reenabled_work(const AuthorityGrant& stored) {
  const AuthorityGrant* turn = current_turn_grant();
  if (turn == nullptr) return stored;
  std::vector<std::string> codes = stored.injection_codes;
  codes.insert(codes.end(), turn->injection_codes.begin(), turn->injection_codes.end());
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  if (turn->basis == GrantBasis::Autonomy || stored.basis == GrantBasis::Autonomy || !t_call_by_user) {
    return with_generation(AuthorityGrant::autonomy(std::move(codes)), stored.generation);
  }
  // Enabled again on the user's word, it is one more piece of the turn's work.
  if (!stored.users_own_text() && !draw_from_allowance()) {
    return with_generation(AuthorityGrant::autonomy(std::move(codes)), stored.generation);
  }
  AuthorityGrant out = stored;
  out.injection_codes = std::move(codes);
  // The stored actions this turn's user asked for again, and no others: the
  // user asked for something else, not for the old work to act once more.
  if (out.user_turn_domains) {
    const std::vector<std::string> asked = turn->user_turn_domains.value_or(std::vector<std::string>{});
    std::erase_if(*out.user_turn_domains, [&](const std::string& domain) {
      return std::find(asked.begin(), asked.end(), domain) == asked.end();
    });
  }
  return out;
}

}  // namespace qm
