// What a native tool answers for a call it refuses unrun: its arguments, an
// unknown action word or the tool's own rule. Shaped as the tool modules
// shape theirs, so the tool-call batch skips the call and the turn goes on.
// A store's own refusals (Error::refusal: its argument rules, a missing or
// another user's record) skip the call the same way; store failures stay
// errors that end the turn.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::tools {

inline nlohmann::json invalid_args(std::string message) {
  return {{"code", "invalid_args"}, {"error", std::move(message)}, {"status", "error"}};
}

// A by-id change that matched none of the user's records did nothing: it is
// refused in the store's words (`not_found`), so the call is skipped rather
// than answered ok with `key` false.
inline Result<nlohmann::json> changed_one(const char* key, bool changed, std::string_view not_found) {
  if (!changed) return Error::refusal(std::string(not_found));
  return nlohmann::json{{"status", "ok"}, {key, true}};
}

}  // namespace qm::tools

// Yields what an argument reader (a Result whose error is the refusal's
// words, such as time_arg) read, or returns the call's invalid_args answer
// from the enclosing execute-shaped function. QM_TRY stays for the errors
// that end the turn.
#define QM_TRY_ARG(expr)                                                    \
  ({                                                                        \
    auto&& qm_arg_result_ = (expr);                                         \
    if (!qm_arg_result_.ok()) {                                             \
      return ::qm::tools::invalid_args(qm_arg_result_.error().message());   \
    }                                                                       \
    std::move(qm_arg_result_).value();                                      \
  })
