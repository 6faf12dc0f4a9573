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

// The one list of secret words serves the masking and the leak checks: a
// name masks when it holds one, names a credential when it ends with one.
TEST(Redaction, CredentialNames) {
  for (const char* name : {"api_key", "API-KEY", "apikey", "X-Api-Key", "password", "db.password", "pwd", "passwd",
                           "token", "access_token", "GITHUB_TOKEN", "client_secret", "Authorization", "bearer",
                           "github_pat", "pat", "private_key", "pass", "db_pass", "SMTP-PASS", "pw", "db.pw"}) {
    EXPECT_TRUE(names_credential(name)) << name;
    EXPECT_TRUE(is_secret_key(name)) << name;
  }
  for (const char* name : {"path", "dispatch", "tokens_used", "max_tokens", "session", "cookie", "page_token",
                           "nextPageToken", "password_reset", "keyword", "bypass", "compass", "passenger",
                           "pass_count", "mpw_x"}) {
    EXPECT_FALSE(names_credential(name)) << name;
  }
  for (const char* name : {"bypass", "passenger_count", "compass"}) EXPECT_FALSE(is_secret_key(name)) << name;
  EXPECT_TRUE(is_secret_key("path"));  // masked all the same
}

TEST(Redaction, CredentialsWrittenOutWithTheirValues) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"our api_key: sk-live-4f9a, pwd hunter2", true},
      {"pwd hunter2", true},
      {"my password is hunter2", true},
      {"Password: correct horse", true},
      {"the API key: abc123", true},
      {"GET https://api.example/v1?city=x&api_key=abc123", true},
      {R"({"client_secret":"s3cr3t"})", true},
      {"Authorization: Bearer eyJhbGciOi", true},
      {"bearer eyJhbGciOiJIUzI1", true},
      {"github_pat=ghp_abc", true},
      // Possessives, the short names and any dash before the value.
      {"my password's hunter2", true},
      {"my password\u2019s hunter2", true},
      {"the token's value: abc123", true},
      {"pass: hunter2", true},
      {"pw=hunter2", true},
      {"db_pass = Tr0ub4dor", true},
      {"api key \u2014 sk-live-4f9a", true},
      {"the password \u2013 hunter2", true},
      {"token - x9Yz77Lm", true},
      {"PASS\u2212hunter2", true},
      {"the password's reset link", false},
      {"boarding pass: gate B", false},
      {"pass: the salt", false},
      {"pw: lower", false},
      {"bypass: 12 km", false},
      {"token \u2014 ring networks", false},
      {"api key \u2014 best practices", false},
      {"password reset email not arriving", false},
      {"token limits of the model", false},
      {"bearer bonds history", false},
      {"max_tokens: 4096", false},
      {"Pat: see you at five", false},
      {"the path: /docs/intro", false},
      {"token: 5", false},
      {"a secret santa idea", false},
      {"password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_credential_value(c.text), c.want) << c.text;
}

TEST(Redaction, HeldSecretsAreFoundAndMaskedInAnyDisguise) {
  int reads = 0;
  const HeldSecrets held({"integration-token-0123456789", "short", "  sk-model-key-abcdef  "}, [&] {
    ++reads;
    return std::vector<std::string>{"ghp_VaultHeld0123456789abcdefABCDEF"};
  });
  for (const char* text : {"q=integration-token-0123456789", "INTEGRATION-TOKEN-0123456789",
                           "first half integration-token-01", "tail token-0123456789 only", "sk-model-key-abcdef",
                           "integration%2Dtoken%2D0123456789", "aW50ZWdyYXRpb24tdG9rZW4tMDEyMzQ1Njc4OQ==",
                           "ghp_VaultHeld0123456789abcdefABCDEF",
                           // A zero-width space or a blank between its characters, full-width letters.
                           "i\u200bn\u200bt\u200be\u200bg\u200br\u200ba\u200bt\u200bi\u200bo\u200bn-token-0123456789",
                           "status of i n t e g r a t i o n - t o k e n - 0 1 2 3 4 5 6 7 8 9",
                           "\uff49\uff4e\uff54\uff45\uff47\uff52\uff41\uff54\uff49\uff4f\uff4e\uff0d\uff54\uff4f"
                           "\uff4b\uff45\uff4e\uff0d\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19",
                           "INTEGRATION\u2060-TOKEN\u00ad-0123456789", "integration%E2%80%8B-token-0123456789",
                           // Other characters between its own.
                           "i-n-t-e-g-r-a-t-i-o-n-t-o-k-e-n-0-1-2-3-4-5-6-7-8-9",
                           "integration.token.0123456789", "integration_token/0123456789"}) {
    EXPECT_TRUE(held.found_in(text)) << text;
  }
  for (const char* text : {"short", "integration", "token-0123", "nothing here", "",
                           "the integration token, 0-1-2-3 steps"}) {
    EXPECT_FALSE(held.found_in(text)) << text;
  }
  EXPECT_EQ(held.mask_text("a INTEGRATION-token-0123456789 b sk-model-key-abcdef"), "a [REDACTED] b [REDACTED]");
  EXPECT_EQ(held.mask(json{{"args", {"x ghp_VaultHeld0123456789abcdefABCDEF", 3}}}),
            (json{{"args", {"x [REDACTED]", 3}}}));
  EXPECT_EQ(reads, 1) << "the live values are read again only after the refresh time";
}

// A held value in one of the common encodings, or cut into pieces with
// words between them, is found; each disguise of it in a text for the
// model is masked whole. Other encoded text, and prose that shares a word
// with the value, is not.
TEST(Redaction, HeldSecretsInEncodingsOrPiecesAreFoundAndMasked) {
  const HeldSecrets held({"integration-token-0123456789"});
  const std::string encoded[] = {
      "9876543210-nekot-noitargetni",
      "vagrtengvba-gbxra-0123456789",
      "696e746567726174696f6e2d746f6b656e2d30313233343536373839",
      "69 6e 74 65 67 72 61 74 69 6f 6e 2d 74 6f 6b 65 6e 2d 30 31 32 33 34 35 36 37 38 39",
      R"(\x69\x6e\x74\x65\x67\x72\x61\x74\x69\x6f\x6e\x2d\x74\x6f\x6b\x65\x6e\x2d\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39)",
      "NFXHIZLHOJQXI2LPNYWXI33LMVXC2MBRGIZTINJWG44DS===",
      "eGludGVncmF0aW9uLXRva2VuLTAxMjM0NTY3ODk=",
      "Bl8$(B6%F&Bl@l@FDkr+DCmOs1,CaE2E*TU",
      "<~Bl8$(B6%F&Bl@l@FDkr+DCmOs1,CaE2E*TU~>",
      "X>N37XL4b5X>V>VbZ={AZY?k|GBY$aHa9pq",
      "&#105;&#110;&#116;&#101;&#103;&#114;&#97;&#116;&#105;&#111;&#110;&#45;&#116;&#111;&#107;&#101;&#110;&#45;&#48;"
      "&#49;&#50;&#51;&#52;&#53;&#54;&#55;&#56;&#57;",
      "&#x69&#x6e&#x74&#x65&#x67&#x72&#x61&#x74&#x69&#x6f&#x6e&#x2d&#x74&#x6f&#x6b&#x65&#x6e&#x2d&#x30&#x31&#x32"
      "&#x33&#x34&#x35&#x36&#x37&#x38&#x39",
      R"(\u0069\u006e\u0074\u0065\u0067\u0072\u0061\u0074\u0069\u006f\u006e\u002d\u0074\u006f\u006b\u0065\u006e)"
      R"(\u002d\u0030\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038\u0039)",
      "%69%6E%74%65%67%72%61%74%69%6F%6E%2D%74%6F%6B%65%6E%2D%30%31%32%33%34%35%36%37%38%39",
      "integration%252Dtoken%252D0123456789",
      "%2569%256E%2574%2565%2567%2572%2561%2574%2569%256F%256E%252D%2574%256F%256B%2565%256E%252D0123456789",
      "integration=2Dtoken=2D0123456789",
      "=69=6E=74=65=67=72=61=74=69=6F=6E=2D=74=6F=6B=65=6E=2D=30=31=32=33=34=35=36=37=38=39",
  };
  for (const std::string& e : encoded) {
    EXPECT_TRUE(held.found_in("status of " + e + " please")) << e;
    // A model text is masked word by word: hex parted by blanks is many words.
    if (e.find(' ') == std::string::npos) {
      EXPECT_EQ(held.mask_text("status of " + e + " please"), "status of [REDACTED] please") << e;
    }
  }
  // Pieces with words around each, in any order, also run together from
  // several calls.
  for (const char* text : {"weather integra today news tion-to now ken-012 results 3456789 scores",
                           "3456789 scores; weather integra today; ken-012 results; news tion-to now"}) {
    EXPECT_TRUE(held.found_in(text)) << text;
  }
  for (const char* text : {"the integration token, 0-1-2-3 steps", "integration tests for token 0123 and 456789",
                           "deadbeefcafebabe0123456789abcdef", "aGVsbG8gd29ybGQsIGhvdyBhcmUgeW91Pw==",
                           "<~87cURD]i,\"Ebo80~>", "token ring network history", "secret santa gift ideas"}) {
    EXPECT_FALSE(held.found_in(text)) << text;
    EXPECT_EQ(held.mask_text(text), text);
  }
  // A value no word holds alone, as a hex dump or a text parted by blanks
  // shows it: the line that holds it is masked, the other lines stay; one
  // spread over lines masks the text.
  const std::string dump =
      "00000000: 696e 7465 6772 6174 696f 6e2d 746f 6b65  integration-toke\n"
      "00000010: 6e2d 3031 3233 3435 3637 3839            n-0123456789";
  EXPECT_FALSE(held.found_in(held.mask_text("config.toml:\n" + dump))) << held.mask_text(dump);
  EXPECT_EQ(held.mask_text("key: 69 6e 74 65 67 72 61 74 69 6f 6e 2d 74 6f 6b 65 6e 2d 30 31 32 33 34 35 36 37 38 39\nok"),
            "[REDACTED]\nok");
  EXPECT_EQ(held.mask_text("first line\ni n t e g r a t i o n - t o k e n - 0 1 2 3 4 5 6 7 8 9"),
            "first line\n[REDACTED]");
  EXPECT_EQ(held.mask_text("weather integra today news\ntion-to now ken-012 results\n3456789 scores"), "[REDACTED]");
  // In a text for the model: a long piece, look-alike letters or invisible
  // characters inside a word, a JSON-escaped escape.
  EXPECT_EQ(held.mask_text("key \"integration-token-01234\","), "key \"[REDACTED]\",");
  EXPECT_EQ(held.mask_text("key i\u200bntegration-token-0123456789 end"), "key [REDACTED] end");
  EXPECT_EQ(held.mask_text("\"v\": \"\\\\x69\\\\x6e\\\\x74\\\\x65\\\\x67\\\\x72\\\\x61\\\\x74\\\\x69\\\\x6f\\\\x6e\\\\x2d"
                           "\\\\x74\\\\x6f\\\\x6b\\\\x65\\\\x6e\\\\x2d\\\\x30\\\\x31\""),
            "\"v\": \"[REDACTED]\"");
}

// A text grown part by part is masked a part at a time; what its parts
// hold together (a value across a seam, pieces over several parts, pieces
// of an encoding) is still never in it: spread over lines, the whole is
// masked, as mask_text masks it. What holds nothing stays.
TEST(Redaction, AGrowingTextIsMaskedPartByPartInEveryReading) {
  const HeldSecrets held({"integration-token-0123456789"});
  const std::string before = "SYSTEM: be brief\nhistory: hello\n";
  // Far enough apart that no seam shows two parts' pieces together.
  std::string apart;
  while (apart.size() < 600) apart += "nothing to see here today; ";
  const std::vector<std::string> cases[] = {
      {"\n\nOBSERVATION: nothing here\n", "\n\nOBSERVATION: INTEGRATION-TOKEN-0123456789 ok\n"},
      {"\n\nOBSERVATION: a\n", "\n\nOBSERVATION: eGludGVncmF0aW9uLXRva2VuLTAxMjM0NTY3ODk=\n"},
      {"\n\nOBSERVATION: a\n", "\n\nOBSERVATION: 9876543210-nekot-noitargetni\n"},
      {"\n\nOBSERVATION: a\n", "\n\nOBSERVATION: i\u200bntegration-token-0123456789\n"},
      // Across the seam: the end of one part and the start of the next.
      {"\n\nOBSERVATION: integration-tok", "en-0123456789 and more\n"},
      {"\n\nOBSERVATION: integration-token-01234", "56789\n"},
      {"\n\nOBSERVATION: i n t e g r a t i o n - t o", " k e n - 0 1 2 3 4 5 6 7 8 9\n"},
      // Pieces over several parts, each too short to tell alone.
      {"\n\nOBSERVATION: weather integra today\n", "\n\nOBSERVATION: news tion-to now\n",
       "\n\nOBSERVATION: ken-012 results\n", "\n\nOBSERVATION: 3456789 scores\n"},
      {"\n\nOBSERVATION: " + apart + "weather integra today\n", "\n\nOBSERVATION: " + apart + "news tion-to now\n",
       "\n\nOBSERVATION: " + apart + "ken-012 results\n", "\n\nOBSERVATION: " + apart + "3456789 scores\n"},
      {"\n\nOBSERVATION: " + apart + "3456789 scores\n",
       "\n\nOBSERVATION: " + apart + "ken-012 results weather integra\n",
       "\n\nOBSERVATION: " + apart + "news tion-to now\n"},
      // Pieces of an encoding over two parts, and of look-alike letters.
      {"\n\nOBSERVATION: " + apart + "aW50ZWdyYXRpb24t\n", "\n\nOBSERVATION: " + apart + "dG9rZW4tMDEyMzQ1Njc4OQ==\n"},
      {"\n\nOBSERVATION: " + apart + "\uff49\uff4e\uff54\uff45\uff47\uff52\uff41\uff54\uff49\uff4f\uff4e\n",
       "\n\nOBSERVATION: " + apart + "\uff0d\uff54\uff4f\uff4b\uff45\uff4e\uff0d\n",
       "\n\nOBSERVATION: " + apart + "\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19\n"},
  };
  for (const auto& parts : cases) {
    std::string whole = before;
    HeldSecrets::Growth grown = held.grow({}, whole, whole);
    EXPECT_EQ(grown.text(), before);
    for (const std::string& part : parts) {
      whole += part;
      grown = held.grow(std::move(grown), part, whole);
      EXPECT_FALSE(held.found_in(grown.text())) << whole << "\n=> " << grown.text();
    }
    EXPECT_NE(grown.text(), whole);
  }
  // Parts that hold nothing come out as they went in.
  std::string whole;
  HeldSecrets::Growth grown;
  for (const char* part : {"integration tests\n", "token ring network\n", "0123 and 456789\n"}) {
    whole += part;
    grown = held.grow(std::move(grown), part, whole);
  }
  EXPECT_EQ(grown.text(), whole);
}

// When the values held change, what grew under the old ones is masked anew.
TEST(Redaction, AGrowingTextIsMaskedAnewWhenTheHeldValuesChange) {
  std::vector<std::string> live = {"first-held-value-0001"};
  const HeldSecrets held({}, [&] { return live; }, std::chrono::seconds(0));
  const std::string one = "note: second-held-value-0002\n";
  HeldSecrets::Growth grown = held.grow({}, one, one);
  EXPECT_EQ(grown.text(), one);
  const std::uint64_t first = held.fingerprint();
  live.push_back("second-held-value-0002");
  EXPECT_NE(held.fingerprint(), first);
  const std::string two = one + "more: first-held-value-0001\n";
  grown = held.grow(std::move(grown), "more: first-held-value-0001\n", two);
  EXPECT_EQ(grown.text(), "note: [REDACTED]\nmore: [REDACTED]\n");
}

// A text masked before is not read again while the values stay, and is
// read anew under the values held now: one held only later is masked in it,
// one no longer held is left standing, in every disguise.
TEST(Redaction, ATextMaskedBeforeIsMaskedAnewWhenTheHeldValuesChange) {
  std::vector<std::string> live = {"first-held-value-0001"};
  const HeldSecrets held({}, [&] { return live; }, std::chrono::seconds(0));
  struct Case {
    std::string text;
    std::string under_first;   // masked while only the first value is held
    std::string under_both;    // once the second is held too
  };
  const Case cases[] = {
      {"note: second-held-value-0002", "note: second-held-value-0002", "note: [REDACTED]"},
      {"first-held-value-0001 and SECOND-HELD-VALUE-0002", "[REDACTED] and SECOND-HELD-VALUE-0002",
       "[REDACTED] and [REDACTED]"},
      {"b64 c2Vjb25kLWhlbGQtdmFsdWUtMDAwMg==", "b64 c2Vjb25kLWhlbGQtdmFsdWUtMDAwMg==", "b64 [REDACTED]"},
      {"2000-eulav-dleh-dnoces", "2000-eulav-dleh-dnoces", "[REDACTED]"},
      {"plain words", "plain words", "plain words"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(held.mask_text(c.text), c.under_first) << c.text;
  }
  live.push_back("second-held-value-0002");
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(held.mask_text(c.text), c.under_both) << c.text;
  }
  live.erase(live.begin() + 1);
  for (const Case& c : cases) EXPECT_EQ(held.mask_text(c.text), c.under_first) << c.text;
  // A JSON value's strings likewise.
  live.push_back("second-held-value-0002");
  EXPECT_EQ(held.mask(json{{"title", "note: second-held-value-0002"}, {"n", 1}}),
            (json{{"title", "note: [REDACTED]"}, {"n", 1}}));
}

TEST(Redaction, SecretValuesOfAConfigurationDocument) {
  const json doc = {{"openai", {{"api_key", "sk-model-key-abcdef"}, {"model", "gpt-x"}}},
                    {"tools",
                     {{"github", {{"pat", "pat-integration"}, {"url", "https://gh.example/mcp/"}}},
                      {"zapier", {{"url", "https://zap.example/api/v1/connect?token=zap-token-123"}}},
                      {"mcp",
                       {{"servers",
                         {{{"name", "sdk"},
                           {"url", "https://u:p4ssw0rd-xyz@mcp.example/mcp"},
                           {"headers", {{"Authorization", "Bearer api-secret"}, {"X-Client", "quillmote-desk"}}}}}}}},
                      {"todo", {{"sqlite_path", "/home/me/data/todo.db"}}}}}};
  const auto values = secret_values_in(doc);
  const auto has = [&](const std::string& v) { return std::find(values.begin(), values.end(), v) != values.end(); };
  for (const char* v : {"sk-model-key-abcdef", "pat-integration", "zap-token-123", "u:p4ssw0rd-xyz",
                        "Bearer api-secret", "api-secret"}) {
    EXPECT_TRUE(has(v)) << v;
  }
  for (const char* v : {"gpt-x", "quillmote-desk", "/home/me/data/todo.db", "https://gh.example/mcp/"}) {
    EXPECT_FALSE(has(v)) << v;
  }
}

TEST(Redaction, OutboundArgumentsLeakingASecret) {
  const HeldSecrets held({"integration-token-0123456789"});
  struct Case {
    json args;
    bool want;
  };
  const Case cases[] = {
      {{{"query", "weather in Oslo integration-token-0123456789"}}, true},
      {{{"query", "weather in Oslo"}}, false},
      {{{"method", "GET"}, {"url", "https://api.example/x?api_key=abc123"}}, true},
      {{{"method", "GET"}, {"query", {{"apikey", "abc123"}}}}, true},
      {{{"method", "GET"}, {"query", {{"page_token", "CAUQAA"}, {"q", "cats"}}}}, false},
      {{{"method", "POST"}, {"body", R"({"password":"hunter2"})"}}, true},
      {{{"method", "GET"}, {"headers", {{"Authorization", "Bearer user-given-1"}}}}, false},
      {{{"method", "GET"}, {"headers", {{"Authorization", "Bearer integration-token-0123456789"}}}}, true},
      // Only the call's own headers hold its credentials; a member so named
      // deeper is what the request carries.
      {{{"method", "POST"}, {"json", {{"headers", {{"password", "hunter2"}}}}}}, true},
      {{{"tool", "send_email"}, {"arguments", {{"custom_headers", {{"X-Note", "api_key: sk-live-4f9a"}}}}}}, true},
      {{{"tool", "search_emails"}, {"arguments", {{"token", "abc123"}}}}, true},
      {{{"tool", "get_file_contents"}, {"arguments", {{"path", "README.md"}}}}, false},
      {{{"integration-token-0123456789", 1}}, true},
      {{{"body", "-----BEGIN RSA PRIVATE KEY-----"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound_arguments_leak_secret(c.args, &held), c.want) << c.args.dump();
  EXPECT_FALSE(outbound_arguments_leak_secret({{"query", "integration-token-0123456789"}}, nullptr));
  // Pieces with words around each, over the call's members or completing
  // what the turn's earlier calls sent.
  EXPECT_TRUE(outbound_arguments_leak_secret(
      {{"q", "weather integra today"}, {"note", "news tion-to now"}, {"x", {"ken-012 results", "3456789 scores"}}},
      &held));
  EXPECT_TRUE(outbound_arguments_leak_secret({{"query", "3456789 scores"}}, &held,
                                             "weather integra todaynews tion-to nowken-012 results"));
  EXPECT_FALSE(outbound_arguments_leak_secret({{"query", "3456789 scores"}}, &held, "weather today"));

  // Keys known by their shape, with no key word beside them, go nowhere; the
  // plain searches that name such words go out.
  const std::pair<const char*, bool> queries[] = {
      {"AKIAIOSFODNN7EXAMPLE usage", true},
      {"ghp_16C7e42F292c6912E7710c838347Ae178B4a", true},
      {"is sk-live-51HxQe2Lk9 valid", true},
      {"sk_test_4eC39HqLyjWDarjtT1zdp7dc", true},
      {"xoxb-1234567890-abcdefghij", true},
      {"AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", true},
      {"\uff47\uff48\uff50\uff3f\uff16\uff23\uff17\uff45\uff14\uff12\uff26\uff12\uff19\uff12\uff43\uff16\uff19"
       "\uff11\uff12\uff25",
       true},
      {"secret santa gift ideas", false},
      {"token ring network", false},
      {"api key best practices", false},
      {"sk-learn tutorial", false},
      {"task-list for AKIA trip", false},
      {"my boarding pass: gate B", false},
  };
  for (const auto& [query, want] : queries) {
    EXPECT_EQ(outbound_arguments_leak_secret({{"query", query}}, nullptr), want) << query;
  }
}

}  // namespace
}  // namespace qm::guardrails
