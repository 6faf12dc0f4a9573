/*
 * Sends preview, approve, deny and sign requests to a SignerService and compares each result as
 * one short string. A preview applies the payment policy and leaves the request approved, waiting
 * for the user, or denied. Later requests find it by its id and succeed only from a fitting state,
 * so the order of calls within a test is part of what it checks. Tests keep cases apart with a
 * fresh service or a new request id.
 */
#include <gtest/gtest.h>

#include "security/policy.h"
#include "security/signer_daemon.h"

namespace qm::security::signer_daemon {
namespace {

// Read from the default policy so the tables follow it. With an empty payee list, at(0) would
// throw during static initialization, before any test runs.
const std::string kTrusted = policy::default_policy_engine().trusted_payees.at(0);

// Scheme, chain, payment authority and idempotency key keep their defaults here; the replay test
// sets them one at a time.
SigningIntent intent(std::string id, std::uint64_t amount, std::string payee = kTrusted, bool ctx = false) {
  SigningIntent i;
  i.request_id = std::move(id);
  i.actor = "agent";
  i.user_id = "u1";
  i.action_type = "payment";
  i.amount_atomic = amount;
  i.payee = std::move(payee);
  i.context_requires_approval = ctx;
  return i;
}

SignerResponse response(const char* status, const char* code) { return {status, code, std::nullopt}; }

// "ok:<status>:<code>" or "err:<display>", for compact tables.
std::string outcome(const Result<SignerResponse>& r) {
  // Errors return early, so the signature check below covers every successful answer: none may
  // carry a signature.
  if (!r.ok()) return "err:" + r.error().display();
  EXPECT_FALSE(r->signature.has_value());
  return "ok:" + r->status + ":" + r->reason_code;
}

TEST(PolicyTest, DefaultPolicyDecisions) {
  struct Case {
    std::uint64_t amount;
    std::string payee;
    bool ctx;
    std::string expected;
  };
  // Both limits are inclusive: 100000 is approved and 100001 prompts, 1000000 still prompts and
  // 1000001 is refused. Payees must match exactly, so even a leading space is refused.
  const Case cases[] = {
      {100000, kTrusted, false, "ok:approved:ALLOW_AUTO_POLICY_OK"},
      {0, kTrusted, false, "ok:approved:ALLOW_AUTO_POLICY_OK"},
      {100001, kTrusted, false, "ok:await_user_approval:PROMPT_USER_LIMIT_EXCEEDED"},
      {1000000, kTrusted, false, "ok:await_user_approval:PROMPT_USER_LIMIT_EXCEEDED"},
      {1000001, kTrusted, false, "err:security policy error: DENY_GLOBAL_LIMIT"},
      {5, kTrusted, true, "ok:await_user_approval:PROMPT_CONTEXT_REQUIRED"},
      // Refusals are not turned into prompts by a context that asks for approval.
      {0, "evil.example", false, "err:security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"},
      {0, "evil.example", true, "err:security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"},
      {1000001, kTrusted, true, "err:security policy error: DENY_GLOBAL_LIMIT"},
      {0, "Merchant.Localhost", false, "err:security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"},
      {0, " " + kTrusted, false, "err:security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new service for each row keeps an earlier row from affecting a later one.
    SignerService service;
    const auto r = service.process(PreviewRequest{intent("r" + std::to_string(n++), c.amount, c.payee, c.ctx)});
    EXPECT_EQ(outcome(r), c.expected) << c.amount << " " << c.payee << " " << c.ctx;
  }
}

TEST(PolicyTest, EmptyTrustListTrustsNobody) {
  // The amount of 1 lies below every number given to this engine, so the empty payee list alone
  // explains the refusal.
  SignerService service(policy::PolicyEngine{{}, {10, 10}, {100, 100}});
  EXPECT_EQ(outcome(service.process(PreviewRequest{intent("a", 1)})),
            "err:security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE");
}

// Only Deny becomes an error, and it carries the reason code as its message. Prompt passes, since
// waiting for the user is not a refusal.
TEST(PolicyTest, EnsurePolicyAllows) {
  EXPECT_TRUE(policy::ensure_policy_allows({policy::Verdict::Allow, "X"}).ok());
  EXPECT_TRUE(policy::ensure_policy_allows({policy::Verdict::Prompt, "X"}).ok());
  const auto denied = policy::ensure_policy_allows({policy::Verdict::Deny, "DENY_GLOBAL_LIMIT"});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), Error::security_policy("DENY_GLOBAL_LIMIT"));
}

TEST(SignerServiceTest, ReplayWithChangedPaymentNeedsTheUser) {
  // Each edit is applied to a copy of the same base intent, so a case differs from the first
  // preview in one field.
  auto with = [](auto change) {
    SigningIntent i = intent("r", 10);
    change(i);
    return i;
  };
  struct Case {
    const char* what;
    SigningIntent second;
    std::string expected;
  };
  // Amounts 10 and 11 are both far below the automatic limit of 100000, so the prompt comes from
  // the change itself. Amount, scheme, chain and authority count as a changed payment; actor, user
  // and idempotency key do not.
  const Case cases[] = {
      {"identical", intent("r", 10), "ok:approved:ALLOW_AUTO_POLICY_OK"},
      {"amount", intent("r", 11), "ok:await_user_approval:PROMPT_CONTEXT_REQUIRED"},
      {"scheme", with([](auto& i) { i.scheme_id = "exact"; }), "ok:await_user_approval:PROMPT_CONTEXT_REQUIRED"},
      {"chain", with([](auto& i) { i.chain_id = "base"; }), "ok:await_user_approval:PROMPT_CONTEXT_REQUIRED"},
      {"authority", with([](auto& i) { i.payment_authority = "x"; }),
       "ok:await_user_approval:PROMPT_CONTEXT_REQUIRED"},
      {"actor", with([](auto& i) { i.actor = "other"; }), "ok:approved:ALLOW_AUTO_POLICY_OK"},
      {"user", with([](auto& i) { i.user_id = "u2"; }), "ok:approved:ALLOW_AUTO_POLICY_OK"},
      {"idempotency", with([](auto& i) { i.idempotency_key = "k"; }), "ok:approved:ALLOW_AUTO_POLICY_OK"},
      // A changed payee still meets the payee rule first.
      {"payee", intent("r", 10, "evil.example"), "err:security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"},
  };
  for (const auto& c : cases) {
    SignerService service;
    // The first preview must be approved, or the second would not show what a replay does.
    ASSERT_EQ(outcome(service.process(PreviewRequest{intent("r", 10)})), "ok:approved:ALLOW_AUTO_POLICY_OK");
    EXPECT_EQ(outcome(service.process(PreviewRequest{c.second})), c.expected) << c.what;
  }
}

TEST(SignerServiceTest, ApproveAndSignFollowTheStateMachine) {
  SignerService service;
  // Allowed at once: already approved, so the user's approval is a wrong transition.
  ASSERT_TRUE(service.process(PreviewRequest{intent("auto", 5)}).ok());
  EXPECT_EQ(outcome(service.process(ApproveRequest{"auto"})), "err:security policy error: DENY_INVALID_TRANSITION");

  // 200000 lies between the automatic limit of 100000 and the global limit of 1000000, which makes
  // the request wait for the user.
  ASSERT_EQ(outcome(service.process(PreviewRequest{intent("big", 200000)})),
            "ok:await_user_approval:PROMPT_USER_LIMIT_EXCEEDED");
  // Signing too early is refused without moving the request: the approval that follows still
  // succeeds.
  EXPECT_EQ(outcome(service.process(SignRequest{"big"})), "err:security policy error: DENY_INVALID_TRANSITION");
  EXPECT_EQ(outcome(service.process(ApproveRequest{"big"})), "ok:approved:ALLOW_USER_INITIATED");
  EXPECT_EQ(outcome(service.process(ApproveRequest{"big"})), "err:security policy error: DENY_INVALID_TRANSITION");
  // The first sign passes the state check and fails because signing is disabled, yet it uses up
  // the approval. The second therefore fails on the state instead.
  EXPECT_EQ(outcome(service.process(SignRequest{"big"})), "err:security policy error: DENY_SIGNING_DISABLED");
  EXPECT_EQ(outcome(service.process(SignRequest{"big"})), "err:security policy error: DENY_INVALID_TRANSITION");

  // An unknown id gets the same code as a wrong state.
  EXPECT_EQ(outcome(service.process(ApproveRequest{"nobody"})), "err:security policy error: DENY_INVALID_TRANSITION");
  EXPECT_EQ(outcome(service.process(SignRequest{"nobody"})), "err:security policy error: DENY_INVALID_TRANSITION");
}

TEST(SignerServiceTest, DenyAlwaysAnswersDenied) {
  SignerService service;
  // The answer is the same for an unknown, a waiting and an approved request, so it does not tell
  // whether anything changed. The follow-up approve and sign requests below show that.
  EXPECT_EQ(outcome(service.process(DenyRequest{"unknown"})), "ok:denied:DENY_USER_POLICY");

  ASSERT_TRUE(service.process(PreviewRequest{intent("p", 200000)}).ok());
  EXPECT_EQ(outcome(service.process(DenyRequest{"p"})), "ok:denied:DENY_USER_POLICY");
  EXPECT_EQ(outcome(service.process(ApproveRequest{"p"})), "err:security policy error: DENY_INVALID_TRANSITION");

  // An approved request is not moved by a deny.
  ASSERT_TRUE(service.process(PreviewRequest{intent("a", 1)}).ok());
  EXPECT_EQ(outcome(service.process(DenyRequest{"a"})), "ok:denied:DENY_USER_POLICY");
  // Reaching the signing-disabled refusal proves the request was still approved; a denied one
  // would fail on its state.
  EXPECT_EQ(outcome(service.process(SignRequest{"a"})), "err:security policy error: DENY_SIGNING_DISABLED");
}

TEST(SignerServiceTest, SettledRequestsAreNotReopenedByAPreview) {
  SignerService service;
  // Denied by the policy: the intent stays stored, the request stays denied.
  ASSERT_FALSE(service.process(PreviewRequest{intent("g", 2000000)}).ok());
  // An amount of 1 would be approved under a new id, so this refusal comes from the earlier
  // denial, not from the policy.
  EXPECT_EQ(outcome(service.process(PreviewRequest{intent("g", 1)})),
            "err:security policy error: DENY_INVALID_TRANSITION");
  EXPECT_EQ(outcome(service.process(ApproveRequest{"g"})), "err:security policy error: DENY_INVALID_TRANSITION");

  // Denied by the user.
  ASSERT_TRUE(service.process(PreviewRequest{intent("u", 200000)}).ok());
  ASSERT_TRUE(service.process(DenyRequest{"u"}).ok());
  EXPECT_EQ(outcome(service.process(PreviewRequest{intent("u", 1)})),
            "err:security policy error: DENY_INVALID_TRANSITION");

  // Signed.
  ASSERT_TRUE(service.process(PreviewRequest{intent("s", 1)}).ok());
  // The sign request fails, but the request still counts as signed from here on.
  ASSERT_FALSE(service.process(SignRequest{"s"}).ok());
  EXPECT_EQ(outcome(service.process(PreviewRequest{intent("s", 1)})),
            "err:security policy error: DENY_INVALID_TRANSITION");
  EXPECT_EQ(outcome(service.process(SignRequest{"s"})), "err:security policy error: DENY_INVALID_TRANSITION");

  // Approved and waiting requests do start over.
  ASSERT_TRUE(service.process(PreviewRequest{intent("w", 200000)}).ok());
  EXPECT_EQ(outcome(service.process(PreviewRequest{intent("w", 200000)})),
            "ok:await_user_approval:PROMPT_USER_LIMIT_EXCEEDED");
  ASSERT_TRUE(service.process(ApproveRequest{"w"}).ok());
  // A new preview discards the user's approval, even for an identical payment: the request waits
  // again and needs another approval before it can be signed.
  EXPECT_EQ(outcome(service.process(PreviewRequest{intent("w", 200000)})),
            "ok:await_user_approval:PROMPT_USER_LIMIT_EXCEEDED");
}

TEST(SignerServiceTest, CopiesShareState) {
  SignerService a;
  SignerService b = a;
  ASSERT_TRUE(a.process(PreviewRequest{intent("x", 200000)}).ok());
  // The copy finds and approves a request it never previewed itself, so both objects work on the
  // same stored requests.
  EXPECT_EQ(outcome(b.process(ApproveRequest{"x"})), "ok:approved:ALLOW_USER_INITIATED");
}

TEST(SignerServiceTest, ConsumeTransitionTable) {
  SignerService service;
  ASSERT_TRUE(service.process(PreviewRequest{intent("t", 200000)}).ok());  // await_user_approval
  // Neither refused input moves the request, as the approval after them still succeeds.
  EXPECT_FALSE(service.consume_transition("t", SigningInput::PolicyAllow).ok());
  EXPECT_FALSE(service.consume_transition("t", SigningInput::Sign).ok());
  EXPECT_TRUE(service.consume_transition("t", SigningInput::UserApprove).ok());
  EXPECT_TRUE(service.consume_transition("t", SigningInput::Sign).ok());
  // Here a deny after signing is an error, whereas a DenyRequest answers "denied" even when it
  // moves nothing.
  const auto again = service.consume_transition("t", SigningInput::Deny);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), Error::security_policy("DENY_INVALID_TRANSITION"));
}

TEST(SignerServiceTest, ResponseJsonKeyOrder) {
  // Comparing the dumped text pins the key order as well as the values, and requires an absent
  // signature to appear as null rather than be left out.
  EXPECT_EQ(response("approved", "ALLOW_AUTO_POLICY_OK").to_json().dump(),
            R"({"status":"approved","reason_code":"ALLOW_AUTO_POLICY_OK","signature":null})");
}

}  // namespace
}  // namespace qm::security::signer_daemon
