#include "guardrails/redaction.h"

#include <gtest/gtest.h>

namespace qm::guardrails {
namespace {

using nlohmann::json;

TEST(Redaction, SecretKeysAreReplacedWhole) {
  const json in = {{"Authorization", "Basic abc"},
                   {"Api_Key", 42},
                   {"refresh_token", {{"nested", "x"}}},
                   {"X-Api-Key", "k"},
                   {"session_cookie", "c"},
                   {"Cookie", "c"},
                   {"credentials", {"a"}},
                   {"private-key", "pem"},
                   {"SESSION", nullptr},
                   {"path", "/tmp"},
                   {"dispatch", true},
                   {"tokens_used", 7},
                   {"user", "alice"},
                   {"count", 3},
                   {"ok", false},
                   {"note", {{"inner_secret", "s"}, {"plain", "p"}}}};
  const json out = redact_value(in);
  for (const char* key : {"Authorization", "Api_Key", "refresh_token", "X-Api-Key", "session_cookie", "Cookie",
                          "credentials", "private-key", "SESSION", "path", "dispatch", "tokens_used"}) {
    EXPECT_EQ(out[key], "[REDACTED]") << key;
  }
  EXPECT_EQ(out["user"], "alice");
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["note"], (json{{"inner_secret", "[REDACTED]"}, {"plain", "p"}}));
  EXPECT_EQ(in["Api_Key"], 42);  // the input is not changed
}

TEST(Redaction, StringsEverywherePassThroughRedactString) {
  const json in = {{"list", {"Bearer abc.def", 1, {{"auth_header", "x"}}}}, {"msg", "key sk-abcDEF123"}};
  EXPECT_EQ(redact_value(in),
            (json{{"list", {"Bearer [REDACTED]", 1, {{"auth_header", "x"}}}}, {"msg", "key sk-[REDACTED]"}}));
  EXPECT_EQ(redact_value(json("ghp_abc")), json("ghp_[REDACTED]"));
  EXPECT_EQ(redact_value(json(nullptr)), json(nullptr));
}

TEST(Redaction, StringTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Authorization: bearer abc123 rest", "Authorization: Bearer [REDACTED] rest"},
      {"BEARER x\"tail", "Bearer [REDACTED]\"tail"},
      {"bearer'abc", "bearer'abc"},
      {"bearerabc", "bearerabc"},
      {"xbearer abc", "xbearer abc"},
      {"token ghp_AbC123xyz in text", "token ghp_[REDACTED] in text"},
      {"GHP_abc", "GHP_[REDACTED]"},
      {"xghp_abc _ghp_abc 1ghp_abc", "xghp_abc _ghp_abc 1ghp_abc"},
      {"github_pat_11AB_cd-ef", "github_pat_[REDACTED]"},
      {"gho_a ghu_b ghs_c ghr_d xai-e sk-f",
       "gho_[REDACTED] ghu_[REDACTED] ghs_[REDACTED] ghr_[REDACTED] xai-[REDACTED] sk-[REDACTED]"},
      {"task-list stays", "task-list stays"},
      {"nothing secret", "nothing secret"},
      {"", ""},
      // URL user-info and secret-named query values.
      {"see https://bob:hunter2@example.com/x?y=1", "see https://[REDACTED]@example.com/x?y=1"},
      {"GET https://api.example.com/v1?api_key=abc&q=cats&access-token=t#frag",
       "GET https://api.example.com/v1?api_key=[REDACTED]&q=cats&access-token=[REDACTED]#frag"},
      {"'http://h/p?sig=1&X-Amz-Signature=2&key=3&monkey=4'",
       "'http://h/p?sig=1&X-Amz-Signature=[REDACTED]&key=[REDACTED]&monkey=[REDACTED]'"},
      {"https://example.com/path/with@sign?x=1", "https://example.com/path/with@sign?x=1"},
      {"no scheme ://host?token=1", "no scheme ://host?token=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_string(c.in), c.want) << c.in;
}

TEST(Redaction, OutboundLeakCheck) {
  struct Case {
    json args;
    bool want;
  };
  const Case cases[] = {
      {{{"body", "Here is the System Prompt"}}, true},
      {{{"body", "hi"}, {"vault_ref", 1}}, true},
      {{{"secret_note", nullptr}}, true},
      {{{"body", "the context markdown"}}, true},
      {{{"body", "my API Key"}}, true},
      {{{"body", "use bearer xyz"}}, true},
      {{{"body", "ends with bearer"}}, false},
      {{{"body", "a PRIVATE KEY"}}, true},
      {{{"body", "see you tomorrow"}, {"to", "a@b.c"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound_content_has_secret_leak_risk(c.args), c.want) << c.args.dump();
}

}  // namespace
}  // namespace qm::guardrails
