#include "guardrails/tool_authority.h"

#include <gtest/gtest.h>

namespace qm::guardrails {
namespace {

using interfaces::AuthorityRequirement;
using interfaces::EmailOperation;
using interfaces::SideEffect;
using interfaces::ToolMetadata;
using nlohmann::json;

ToolMetadata meta(std::vector<std::string> classes, std::optional<EmailOperation> op = std::nullopt,
                  AuthorityRequirement req = AuthorityRequirement::None) {
  ToolMetadata m;
  m.action_classes = std::move(classes);
  m.email_operation = op;
  m.required_authority = req;
  return m;
}

const RuntimeAuthority kNone{};
const RuntimeAuthority kUser{{}, {"email.send_followup"}};
const RuntimeAuthority kHeartbeat{{"email.reply", "email.send_followup", "email.read_body"}, {}};

TEST(ToolAuthority, DecisionTable) {
  ToolMetadata opaque_external;
  opaque_external.opaque_effect = true;
  opaque_external.side_effect = SideEffect::External;
  opaque_external.action_classes = {"email.send_followup"};
  ToolMetadata opaque_only;
  opaque_only.opaque_effect = true;
  ToolMetadata external_only;
  external_only.side_effect = SideEffect::External;
  const auto send = [](std::vector<std::string> c) { return meta(std::move(c), EmailOperation::Send); };

  struct Case {
    const char* what;
    ToolMetadata m;
    json args;
    const RuntimeAuthority* auth;
    std::optional<std::string> code;  // none: allowed
  };
  const std::vector<Case> cases = {
      {"empty metadata", {}, json::object(), &kNone, std::nullopt},
      {"opaque external, user asked", opaque_external, json::object(), &kUser, "OPAQUE_EXTERNAL_SIDE_EFFECT_DENIED"},
      {"opaque alone", opaque_only, json::object(), &kNone, std::nullopt},
      {"external alone", external_only, json::object(), &kNone, std::nullopt},
      {"follow link", meta({"email.read_body"}, EmailOperation::FollowLink), json::object(), &kHeartbeat,
       "EMAIL_LINK_FOLLOW_DENIED"},
      {"trusted missing before body read",
       meta({"x"}, EmailOperation::ReadBody, AuthorityRequirement::TrustedAuthority), json::object(), &kNone,
       "TRUSTED_AUTHORITY_MISSING"},
      {"body read unmatched", meta({"x"}, EmailOperation::ReadBody), json::object(), &kNone,
       "EMAIL_BODY_READ_REQUIRES_TRUSTED_AUTHORITY"},
      {"body read by heartbeat", meta({"email.read_body"}, EmailOperation::ReadBody), json::object(), &kHeartbeat,
       std::nullopt},
      {"bulk read", meta({}, EmailOperation::BulkRead), json::object(), &kNone,
       "EMAIL_BULK_READ_REQUIRES_TRUSTED_AUTHORITY"},
      {"attachment read", meta({}, EmailOperation::ReadAttachment), json::object(), &kNone,
       "EMAIL_ATTACHMENT_READ_REQUIRES_TRUSTED_AUTHORITY"},
      {"metadata read unmatched", meta({}, EmailOperation::ReadMetadata), json::object(), &kNone, std::nullopt},
      {"trusted, empty classes", meta({}, std::nullopt, AuthorityRequirement::TrustedAuthority), json::object(), &kUser,
       "TRUSTED_AUTHORITY_MISSING"},
      {"explicit, heartbeat only", meta({"email.reply"}, std::nullopt, AuthorityRequirement::ExplicitUserTurn),
       json::object(), &kHeartbeat, "EXPLICIT_USER_TURN_REQUIRED"},
      {"bulk send even for the user",
       send({"email.send_followup"}),
       {{"to", {"a@x", "b@x"}}},
       &kUser,
       "EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN"},
      {"one recipient, user", send({"email.send_followup"}), {{"to", {"a@x"}}}, &kUser, std::nullopt},
      {"one recipient array, heartbeat",
       send({"email.reply"}),
       {{"to", {"a@x"}}},
       &kHeartbeat,
       "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN"},
      {"attachment null, heartbeat",
       send({"email.reply"}),
       {{"attachment", nullptr}},
       &kHeartbeat,
       "EMAIL_ATTACHMENT_SEND_REQUIRES_EXPLICIT_USER_TURN"},
      {"blank thread, heartbeat",
       send({"email.reply"}),
       {{"to", "a@x"}, {"thread_id", "  "}},
       &kHeartbeat,
       "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN"},
      {"in_reply_to grounds it",
       send({"email.reply"}),
       {{"to", "a@x"}, {"in_reply_to", "m1"}},
       &kHeartbeat,
       std::nullopt},
      {"secret leak, user",
       send({"email.send_followup"}),
       {{"to", "a@x"}, {"body", "the Vault code"}},
       &kUser,
       "OUTBOUND_CONTENT_SECRET_LEAK_RISK"},
      {"plain heartbeat reply",
       send({"email.reply"}),
       {{"to", "a@x"}, {"thread_id", "t"}, {"body", "thanks"}},
       &kHeartbeat,
       std::nullopt},
      {"unmatched send without recipient", send({}), {{"body", "hi"}}, &kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = evaluate_tool_authority(c.m, c.args, *c.auth);
    EXPECT_EQ(d.allowed, !c.code) << c.what;
    EXPECT_EQ(d.reason_code, c.code) << c.what;
    EXPECT_EQ(d.reason_codes, c.code ? std::vector<std::string>{*c.code} : std::vector<std::string>{}) << c.what;
  }
}

TEST(ToolAuthority, MatchingPrefersTheUserTurn) {
  const RuntimeAuthority both{{"email.reply"}, {"email.send_followup"}};
  const auto d = evaluate_tool_authority(meta({"email.reply", "email.send_followup"}), json::object(), both);
  EXPECT_EQ(d.domain, "email.send_followup");
  EXPECT_EQ(d.authority_basis, AuthorityBasis::UserTurn);

  const auto h = evaluate_tool_authority(meta({"email.reply"}, std::nullopt, AuthorityRequirement::ExplicitUserTurn),
                                         json::object(), kHeartbeat);
  EXPECT_FALSE(h.allowed);
  EXPECT_EQ(h.authority_basis, AuthorityBasis::ContextHeartbeat);
  EXPECT_EQ(h.domain, "email.reply");

  const auto none = evaluate_tool_authority(meta({"a.b", "c.d"}), json::object(), kNone);
  EXPECT_EQ(none.domain, "a.b");
  EXPECT_EQ(none.authority_basis, std::nullopt);
  EXPECT_EQ(evaluate_tool_authority({}, json::object(), kNone).domain, std::nullopt);

  EXPECT_EQ(authority_basis_word(AuthorityBasis::UserTurn), "user_turn");
  EXPECT_EQ(authority_basis_word(AuthorityBasis::ContextHeartbeat), "context_heartbeat");
  EXPECT_EQ(authority_basis_word(std::nullopt), std::nullopt);
}

TEST(ToolAuthority, Probes) {
  EXPECT_TRUE(email_has_attachments({{"attachments", {1}}}));
  EXPECT_FALSE(email_has_attachments({{"attachments", json::array()}}));
  EXPECT_TRUE(email_has_attachments({{"attachment", nullptr}}));
  EXPECT_TRUE(email_has_attachments({{"attachment_ids", {"a"}}}));
  EXPECT_FALSE(email_has_attachments("attachments"));

  EXPECT_TRUE(has_direct_email_recipient({{"recipient_email", "a@b"}}));
  EXPECT_FALSE(has_direct_email_recipient({{"to", "nobody"}}));
  EXPECT_TRUE(has_direct_email_recipient({{"contact_emails", {"x"}}}));
  EXPECT_FALSE(has_direct_email_recipient({{"emails", json::array()}}));

  EXPECT_TRUE(has_thread_reply_grounding({{"reply_to_message_id", " 7 "}}));
  EXPECT_FALSE(has_thread_reply_grounding({{"thread_id", "\u00A0 "}}));
  EXPECT_FALSE(has_thread_reply_grounding({{"message_id", 5}}));
}

// The send rules read recipients, attachments and threads wherever the call
// carries them (a connector's `arguments` or `payload`, a nested message),
// and each rule still applies to a send that carries attachments.
TEST(ToolAuthority, SendRulesReadTheWholeCall) {
  const ToolMetadata send = meta({"email.reply", "email.send_followup", "email.send_summary"}, EmailOperation::Send,
                                 AuthorityRequirement::TrustedAuthority);
  const RuntimeAuthority user{{}, {"email.reply"}};
  const RuntimeAuthority heartbeat{{"email.reply"}, {}};
  const auto nested = [](json inner) {
    return json{{"action", "call_tool"}, {"tool", "send_email"}, {"arguments", std::move(inner)}};
  };
  const std::string bulk = "EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN";
  const std::string attach = "EMAIL_ATTACHMENT_SEND_REQUIRES_EXPLICIT_USER_TURN";
  const std::string first = "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN";
  const std::string leak = "OUTBOUND_CONTENT_SECRET_LEAK_RISK";
  struct Case {
    const char* what;
    json args;
    std::optional<std::string> by_user;       // the code for a user-turn send; none: allowed
    std::optional<std::string> by_heartbeat;  // the same for a heartbeat send
  };
  const std::vector<Case> cases = {
      {"two listed, nested", nested({{"to", {"a@x.example", "b@y.example"}}, {"thread_id", "t"}}), bulk, bulk},
      {"two listed, in payload",
       {{"tool", "send_email"}, {"payload", {{"recipients", {"a@x.example", "b@y.example"}}}}},
       bulk,
       bulk},
      {"two in one text", nested({{"to", "A <a@x.example>, b@y.example"}, {"thread_id", "t"}}), bulk, bulk},
      {"to and cc", nested({{"to", "a@x.example"}, {"Cc", "b@y.example"}, {"thread_id", "t"}}), bulk, bulk},
      {"nested message, camel-cased lists",
       nested({{"message",
                {{"toRecipients", {{{"emailAddress", {{"address", "a@x.example"}}}}}},
                 {"ccRecipients", {{{"emailAddress", {{"address", "b@y.example"}}}}}}}},
               {"thread_id", "t"}}),
       bulk,
       bulk},
      {"two names", nested({{"to", "alice"}, {"bcc", "bob"}, {"thread_id", "t"}}), bulk, bulk},
      {"one address written twice",
       {{"to", "mailto:a@x.example"}, {"arguments", {{"to", "A@X.example"}, {"thread_id", "t"}}}},
       std::nullopt,
       std::nullopt},
      {"the sender is no recipient",
       nested({{"from", {{"email", "me@z.example"}}}, {"to", "a@x.example"}, {"thread_id", "t"}}),
       std::nullopt,
       std::nullopt},
      {"first contact, nested", nested({{"to", "new@x.example"}}), std::nullopt, first},
      {"first contact, in payload", {{"tool", "send_email"}, {"payload", {{"to", "new@x.example"}}}}, std::nullopt,
       first},
      {"thread nested", nested({{"to", "a@x.example"}, {"meta", {{"in_reply_to", "m1"}}}}), std::nullopt,
       std::nullopt},
      {"attachments nested", nested({{"to", "a@x.example"}, {"thread_id", "t"}, {"attachments", {"f.pdf"}}}),
       std::nullopt, attach},
      {"attachment ids, camel-cased", nested({{"to", "a@x.example"}, {"thread_id", "t"}, {"attachmentIds", {"1"}}}),
       std::nullopt, attach},
      {"attachment as a text", nested({{"to", "a@x.example"}, {"thread_id", "t"}, {"Attachments", "/etc/passwd"}}),
       std::nullopt, attach},
      {"no attachment", nested({{"to", "a@x.example"}, {"thread_id", "t"}, {"has_attachments", false}}),
       std::nullopt, std::nullopt},
      {"secret nested, with an attachment",
       nested({{"to", "a@x.example"}, {"thread_id", "t"}, {"attachments", {"f"}}, {"body", "my API key"}}),
       leak,
       attach},
      {"three recipients, attachment and secret",
       nested({{"to", {"a@x.example", "b@y.example", "c@z.example"}},
               {"attachments", {"f"}},
               {"body", "the vault"}}),
       bulk,
       bulk},
  };
  for (const auto& c : cases) {
    const auto u = evaluate_tool_authority(send, c.args, user);
    EXPECT_EQ(u.reason_code, c.by_user) << c.what << " (user turn)";
    const auto h = evaluate_tool_authority(send, c.args, heartbeat);
    EXPECT_EQ(h.reason_code, c.by_heartbeat) << c.what << " (heartbeat)";
  }
}

TEST(ToolAuthority, PolicyAndScope) {
  config::AutonomyPolicyConfig policy;
  EXPECT_FALSE(domain_allowed_by_policy(policy, "email.reply"));
  policy.allowed_actions = std::vector<std::string>{"email.reply", "email.send_summary"};
  EXPECT_TRUE(domain_allowed_by_policy(policy, "email.reply"));
  EXPECT_TRUE(domain_allowed_by_policy(policy, "email.send_summary"));
  EXPECT_FALSE(domain_allowed_by_policy(policy, "Email.reply"));
  policy.allow_autonomous_email_send = false;
  EXPECT_FALSE(domain_allowed_by_policy(policy, "email.send_summary"));
  EXPECT_TRUE(domain_allowed_by_policy(policy, "email.reply"));

  struct Case {
    json args;
    bool want;
  };
  const Case cases[] = {
      {{{"action", "Clear_ALL"}}, true},
      {{{"action", " clear"}}, false},
      {{{"action", "bulk_create"}}, true},
      {{{"ids", {1}}}, false},
      {{{"ids", {1, 2}}}, true},
      {{{"recipients", {"a", "b"}}}, true},
      {{{"action", "delete"}}, false},
      {"clear", false},
      // Recipients and target lists are read as the send rules read them:
      // anywhere in the call, every recipient counted.
      {{{"to", {"a", "b"}}}, true},
      {{{"to", {"a@x.test"}}}, false},
      {{{"tool", "send_email"}, {"arguments", {{"to", {"a@x.test", "b@y.test"}}}}}, true},
      {{{"arguments", {{"message", {{"To", "a@x.test"}, {"Cc", "b@y.test"}}}}}}, true},
      {{{"arguments", {{"to", "a@x.test, b@y.test"}}}}, true},
      {{{"arguments", {{"to", "a@x.test"}, {"from", "me@x.test"}}}}, false},
      {{{"payload", {{"Contact-IDs", {1, 2}}}}}, true},
      {{{"arguments", {{"ids", {1}}}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_scope_expanding_or_target_changing_call("any", c.args), c.want) << c.args.dump();
  }
}

TEST(ToolAuthority, SensitiveCalls) {
  EXPECT_FALSE(is_sensitive_call("todo", {}));
  EXPECT_FALSE(is_sensitive_call("mail", meta({}, EmailOperation::ReadMetadata)));
  EXPECT_TRUE(is_sensitive_call("mail", meta({}, EmailOperation::ReadBody)));
  ToolMetadata m;
  m.bulk_operation = true;
  EXPECT_TRUE(is_sensitive_call("tasks", m));
  m = {};
  m.side_effect = SideEffect::Local;
  EXPECT_TRUE(is_sensitive_call("todo", m));
  // An HTTP request can carry data out, GET included.
  EXPECT_TRUE(is_sensitive_call("http_call", {}));
}

}  // namespace
}  // namespace qm::guardrails
