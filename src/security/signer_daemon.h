// The signing-intent service behind the /signer routes: a client previews a
// payment, the policy allows, prompts or denies it, and a per-request state
// machine takes the user's approval or denial. Signing itself is switched
// off: no signature is ever produced and no key takes part.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_fields.h"
#include "security/policy.h"

namespace qm::security::signer_daemon {

using policy::PolicyEngine;
using policy::SigningIntent;

enum class SigningState { PolicyCheck, AwaitUserApproval, Approved, Denied, Signed };
enum class SigningInput { PolicyAllow, PolicyPrompt, Deny, UserApprove, Sign };

const char* signing_state_label(SigningState state);

struct SignerResponse {
  std::string status;
  std::string reason_code;
  std::optional<std::string> signature;  // always absent: signing is disabled

  // {"status":..,"reason_code":..,"signature":..} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const SignerResponse&) const = default;
};
template <class F>
void each_field(const SignerResponse& r, F&& f) {
  f("status", r.status);
  f("reason_code", r.reason_code);
  f("signature", r.signature);
}

struct PreviewRequest {
  SigningIntent intent;
};
struct ApproveRequest {
  std::string request_id;
};
struct SignRequest {
  std::string request_id;
};
struct DenyRequest {
  std::string request_id;
};
using SignerRequest = std::variant<PreviewRequest, ApproveRequest, SignRequest, DenyRequest>;

// Copies share the stored intents and states; nothing is persisted.
class SignerService {
 public:
  explicit SignerService(PolicyEngine engine);
  // With default_policy_engine().
  SignerService();

  Result<SignerResponse> process(const SignerRequest& request) const;
  // Applies one transition atomically, or fails with "DENY_INVALID_TRANSITION".
  Result<void> consume_transition(const std::string& request_id, SigningInput input) const;

 private:
  struct Shared {
    std::mutex intents_mutex;
    std::map<std::string, SigningIntent> intents;
    std::mutex states_mutex;
    std::map<std::string, SigningState> states;
  };

  std::optional<SigningState> state_of(const std::string& request_id) const;
  Result<SignerResponse> preview(SigningIntent intent) const;
  Result<SignerResponse> approve(const std::string& request_id) const;
  Result<SignerResponse> sign(const std::string& request_id) const;
  Result<SignerResponse> deny(const std::string& request_id) const;

  PolicyEngine engine_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qm::security::signer_daemon
