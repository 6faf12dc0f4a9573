/*
 * Keeps one state per request id and moves it along a fixed table of transitions. A preview stores
 * the intent, resets the state to PolicyCheck and applies the policy's verdict as an input;
 * approve, deny and sign then feed further inputs to consume_transition, which does the lookup and
 * the change under one lock. Intents and states sit in two maps with a mutex each, and the two are
 * never held together, so no lock order is needed.
 */
#include "security/signer_daemon.h"

namespace qm::security::signer_daemon {
namespace {

Error invalid_transition() { return Error::security_policy("DENY_INVALID_TRANSITION"); }

bool is_final(SigningState s) { return s == SigningState::Denied || s == SigningState::Signed; }

std::optional<SigningState> next_state(SigningState from, SigningInput input) {
  using S = SigningState;
  using I = SigningInput;
  struct Edge {
    S from;
    I input;
    S to;
  };
  // A pair not listed is refused. Denied and Signed have no way out, and Approved accepts only
  // Sign, so a Deny after approval finds no edge.
  static constexpr Edge kEdges[] = {
      {S::PolicyCheck, I::PolicyAllow, S::Approved},
      {S::PolicyCheck, I::PolicyPrompt, S::AwaitUserApproval},
      {S::PolicyCheck, I::Deny, S::Denied},
      {S::AwaitUserApproval, I::UserApprove, S::Approved},
      {S::AwaitUserApproval, I::Deny, S::Denied},
      {S::Approved, I::Sign, S::Signed},
  };
  for (const auto& e : kEdges) {
    if (e.from == from && e.input == input) return e.to;
  }
  return std::nullopt;
}

// A changed payment target or amount under a known request id needs the user.
bool payment_changed(const SigningIntent& a, const SigningIntent& b) {
  // An optional set on one side only counts as different, so adding or dropping a chain_id is a
  // change too.
  return a.amount_atomic != b.amount_atomic || a.payee != b.payee || a.scheme_id != b.scheme_id ||
         a.chain_id != b.chain_id || a.payment_authority != b.payment_authority;
}

}  // namespace

const char* signing_state_label(SigningState state) {
  switch (state) {
    case SigningState::PolicyCheck: return "policy_check";
    case SigningState::AwaitUserApproval: return "await_user_approval";
    case SigningState::Approved: return "approved";
    case SigningState::Denied: return "denied";
    case SigningState::Signed: return "signed";
  }
  return "policy_check";
}

nlohmann::ordered_json SignerResponse::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

SignerService::SignerService(PolicyEngine engine)
    : engine_(std::move(engine)), shared_(std::make_shared<Shared>()) {}

SignerService::SignerService() : SignerService(policy::default_policy_engine()) {}

// Returns a copy that may be outdated once the lock is released, which is why preview tests the
// state again before writing.
std::optional<SigningState> SignerService::state_of(const std::string& request_id) const {
  std::lock_guard lock(shared_->states_mutex);
  auto it = shared_->states.find(request_id);
  if (it == shared_->states.end()) return std::nullopt;
  return it->second;
}

// Of two concurrent Sign inputs on an approved id, the first moves it to Signed and the second
// finds no edge and fails. A refused input leaves the state unchanged.
Result<void> SignerService::consume_transition(const std::string& request_id, SigningInput input) const {
  std::lock_guard lock(shared_->states_mutex);
  auto it = shared_->states.find(request_id);
  if (it == shared_->states.end()) return invalid_transition();
  auto to = next_state(it->second, input);
  if (!to) return invalid_transition();
  it->second = *to;
  return {};
}

Result<SignerResponse> SignerService::process(const SignerRequest& request) const {
  // Each alternative of SignerRequest needs its own branch here, since the lambda has no return
  // after the last one.
  return std::visit(
      [this](const auto& r) -> Result<SignerResponse> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, PreviewRequest>) return preview(r.intent);
        if constexpr (std::is_same_v<T, ApproveRequest>) return approve(r.request_id);
        if constexpr (std::is_same_v<T, SignRequest>) return sign(r.request_id);
        if constexpr (std::is_same_v<T, DenyRequest>) return deny(r.request_id);
      },
      request);
}

Result<SignerResponse> SignerService::preview(SigningIntent intent) const {
  // A denied or signed request is settled; a new preview must not reopen it.
  if (auto state = state_of(intent.request_id); state && is_final(*state)) return invalid_transition();
  {
    // Example with the default limits: an id is previewed at 50000 and then at 60000 for the same
    // trusted payee. Both amounts would be allowed, but the second differs from the stored one, so
    // the flag makes evaluate answer PROMPT_CONTEXT_REQUIRED.
    std::lock_guard lock(shared_->intents_mutex);
    auto it = shared_->intents.find(intent.request_id);
    if (it != shared_->intents.end() && payment_changed(it->second, intent)) {
      intent.context_requires_approval = true;
    }
  }
  const auto decision = engine_.evaluate(intent);
  {
    std::lock_guard lock(shared_->states_mutex);
    auto [it, inserted] = shared_->states.try_emplace(intent.request_id, SigningState::PolicyCheck);
    // Checked again under the lock: another request may have settled it meanwhile.
    if (!inserted && is_final(it->second)) return invalid_transition();
    // An earlier approval does not carry over: an approved or waiting id starts again and takes
    // the edge of the new verdict.
    it->second = SigningState::PolicyCheck;
  }
  {
    std::lock_guard lock(shared_->intents_mutex);
    shared_->intents.insert_or_assign(intent.request_id, intent);
  }
  switch (decision.verdict) {
    case policy::Verdict::Deny:
      QM_TRY(consume_transition(intent.request_id, SigningInput::Deny));
      return policy::ensure_policy_allows(decision).error();
    case policy::Verdict::Prompt:
      QM_TRY(consume_transition(intent.request_id, SigningInput::PolicyPrompt));
      return SignerResponse{"await_user_approval", decision.reason_code, std::nullopt};
    case policy::Verdict::Allow:
      QM_TRY(consume_transition(intent.request_id, SigningInput::PolicyAllow));
      return SignerResponse{"approved", decision.reason_code, std::nullopt};
  }
  return invalid_transition();
}

Result<SignerResponse> SignerService::approve(const std::string& request_id) const {
  QM_TRY(consume_transition(request_id, SigningInput::UserApprove));
  return SignerResponse{"approved", "ALLOW_USER_INITIATED", std::nullopt};
}

Result<SignerResponse> SignerService::deny(const std::string& request_id) const {
  // Deny always answers "denied"; a state that cannot be denied stays as it is.
  (void)consume_transition(request_id, SigningInput::Deny);
  return SignerResponse{"denied", "DENY_USER_POLICY", std::nullopt};
}

Result<SignerResponse> SignerService::sign(const std::string& request_id) const {
  // The transition is spent although no signature follows: the id becomes Signed, so a second sign
  // or a new preview gets DENY_INVALID_TRANSITION.
  QM_TRY(consume_transition(request_id, SigningInput::Sign));
  bool known;
  {
    std::lock_guard lock(shared_->intents_mutex);
    known = shared_->intents.count(request_id) != 0;
  }
  if (known) return Error::security_policy("DENY_SIGNING_DISABLED");
  return invalid_transition();
}

}  // namespace qm::security::signer_daemon
