#include "core/authority_grant.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

thread_local const AuthorityGrant* t_turn_grant = nullptr;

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

}  // namespace

std::string grant_text(const AuthorityGrant& grant) {
  nlohmann::json j = nlohmann::json::object();
  j["authority"] = grant.basis == GrantBasis::UserTurn ? kUserTurn : kAutonomy;
  if (grant.basis == GrantBasis::UserTurn && grant.user_turn_domains) j["domains"] = *grant.user_turn_domains;
  j["injection"] = grant.injection_codes;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AuthorityGrant grant_from_text(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return AuthorityGrant::autonomy();
  const auto basis = doc.find("authority");
  const auto codes = strings(doc.value("injection", nlohmann::json::array()));
  if (basis == doc.end() || !basis->is_string() || !codes) return AuthorityGrant::autonomy();
  if (*basis == kAutonomy) return AuthorityGrant::autonomy(*codes);
  if (*basis != kUserTurn) return AuthorityGrant::autonomy(*codes);
  AuthorityGrant grant{GrantBasis::UserTurn, std::nullopt, *codes};
  if (const auto domains = doc.find("domains"); domains != doc.end()) {
    grant.user_turn_domains = strings(*domains);
    // Carried actions that do not read are none at all, not the text's.
    if (!grant.user_turn_domains) grant.user_turn_domains.emplace();
  }
  return grant;
}

TurnGrantScope::TurnGrantScope(AuthorityGrant grant) : grant_(std::move(grant)), previous_(t_turn_grant) {
  t_turn_grant = &grant_;
}

TurnGrantScope::~TurnGrantScope() { t_turn_grant = previous_; }

const AuthorityGrant* current_turn_grant() { return t_turn_grant; }

CallGrantScope::CallGrantScope(bool allowed_by_user_turn) {
  const AuthorityGrant* turn = current_turn_grant();
  if (turn != nullptr && !allowed_by_user_turn) narrowed_.emplace(AuthorityGrant::autonomy(turn->injection_codes));
}

AuthorityGrant grant_for_created_work(CreatedWork kind) {
  const AuthorityGrant* turn = current_turn_grant();
  if (turn == nullptr) return AuthorityGrant::autonomy();
  if (kind == CreatedWork::AgentJob || turn->basis == GrantBasis::Autonomy) {
    return AuthorityGrant::autonomy(turn->injection_codes);
  }
  // The model writes the work's text: what it may do is what the user asked
  // for in the creating turn, never what the text says.
  std::vector<std::string> domains = turn->user_turn_domains.value_or(std::vector<std::string>{});
  std::sort(domains.begin(), domains.end());
  return {GrantBasis::UserTurn, std::move(domains), turn->injection_codes};
}

AuthorityGrant grant_for_reenabled_work(const AuthorityGrant& stored) {
  const AuthorityGrant* turn = current_turn_grant();
  if (turn == nullptr) return stored;
  std::vector<std::string> codes = stored.injection_codes;
  codes.insert(codes.end(), turn->injection_codes.begin(), turn->injection_codes.end());
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  if (turn->basis == GrantBasis::Autonomy || stored.basis == GrantBasis::Autonomy) {
    return AuthorityGrant::autonomy(std::move(codes));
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
