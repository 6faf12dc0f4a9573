/*
 * Follows a Config through the two steps after reading: apply_security_defaults, which fills gaps
 * and replaces certain old values, and validate, which refuses what is left and stops at the first
 * failure. normalised() runs text through reading and the first step, without validation, so tests
 * can look at values that validation would reject. The validation tests start from
 * convention_defaults, which must itself be valid, and spoil it one case at a time. Normalising
 * does not repair everything, so a normalised document can still be invalid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "config/config.h"

namespace qm::config {
namespace {
using nlohmann::json;

// Falls back to an empty Config after recording the failure, since value() on an error would not
// be usable. The checks that follow in the calling test may then fail as well; the message with
// the text shows the cause.
Config read_valid(const std::string& text) {
  auto r = Config::from_json(json::parse(text));
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().display();
  return r.ok() ? std::move(r).value() : Config{};
}

Config normalised(const std::string& text) { return Config::apply_security_defaults(read_valid(text)); }

TEST(ConfigDefaultsTest, BuiltInDocumentKeyOrderAndValues) {
  // The path passed in turns up as memory.sqlite_path; it is a plain string here and no database
  // is opened.
  const Config c = Config::convention_defaults("/data/q.db");
  const auto out = c.serialize();
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "openai", "heartbeat_source", "prompt_source", "memory", "llm",
                                            "tool_policy", "autonomy_policy", "tools", "brains"}));
  EXPECT_EQ(out["provider"].dump(), R"({"runtime":"openai"})");
  EXPECT_EQ(out["openai"].dump(), R"({"api_key":null,"model":"gpt-4.1-mini","base_url":"https://api.openai.com/v1"})");
  EXPECT_EQ(out["memory"].dump(),
            R"({"enabled":true,"sqlite_path":"/data/q.db","summary_model":"gpt-4.1-mini",)"
            R"("embedding_model":"text-embedding-3-small","rerank_model":"gpt-4.1-mini","openai":null,)"
            R"("context_embed_enabled":false,"summary_threshold":null,"retention_days":null})");
  EXPECT_EQ(out["llm"], default_llm_budgeting_config().to_json());
  EXPECT_EQ(out["llm"]["rate_limits"]["requests_per_minute"], 20);
  EXPECT_EQ(out["tool_policy"].dump(),
            R"({"prompt_injection_mode":"block_sensitive","untrusted_content_isolation":true,)"
            R"("max_tool_calls_per_request":12,"max_same_tool_repeats":2})");
  EXPECT_EQ(out["autonomy_policy"]["allowed_actions"].size(), 9u);
  // These keys are in alphabetical order because tools is held as sorted-key JSON, in contrast to
  // the member order of the sections above.
  EXPECT_EQ(out["tools"].dump(),
            R"({"agent_jobs":{"concurrency":1,"max_attempts":3,"max_runtime_secs":900,"poll_ms":750,)"
            R"("retry_backoff_secs":10},"settings":{"permissions":{"default_deny":true,"network_allow":["*"]}}})");
  EXPECT_TRUE(out["brains"].is_null());
  EXPECT_EQ(out["heartbeat_source"]["markdown"], default_heartbeat_source().text());

  // A fixed point of normalisation, and valid.
  EXPECT_EQ(Config::apply_security_defaults(c), c);
  EXPECT_TRUE(c.validate().ok());
  // The stored text reads back to the same document.
  EXPECT_EQ(*Config::from_json(json::parse(*c.serialize_text())), c);
}

TEST(ConfigDefaultsTest, EndpointModelAndAddress) {
  struct Case {
    const char* model;
    const char* expected;
  };
  // " GPT-5-Mini " is replaced despite its capitals and blanks, whereas "Grok-4" is kept and
  // "grok-4" is not, so case counts for that one. "gpt-5" stays although longer names starting
  // with it are replaced, so this is no prefix match on it. A blank model is kept; a missing one
  // is filled in, as checked after the loop.
  const Case models[] = {
      {" GPT-5-Mini ", "gpt-4.1-mini"}, {"gpt-5.2", "gpt-4.1-mini"}, {"grok-4", "gpt-4.1-mini"},
      {"Grok-4", "Grok-4"},             {"gpt-5", "gpt-5"},          {"  ", "  "},
  };
  for (const auto& m : models) {
    const auto c = normalised(json{{"openai", {{"model", m.model}}}}.dump());
    EXPECT_EQ(c.openai->model, m.expected) << m.model;
  }
  EXPECT_EQ(normalised(R"({"openai":{}})").openai->model, "gpt-4.1-mini");

  // The same address has a different effect in the two sections: under openai it is replaced with
  // the default one, under memory the whole openai entry goes, its api_key included.
  for (const char* url : {" HTTP://LOCALHOST:11434/v1 ", "http://127.0.0.1:11434", "https://api.x.ai/v1"}) {
    const auto c = normalised(json{{"openai", {{"base_url", url}}},
                                   {"memory", {{"openai", {{"base_url", url}, {"api_key", "k"}}}}}}
                                  .dump());
    EXPECT_EQ(c.openai->base_url, "https://api.openai.com/v1") << url;
    EXPECT_FALSE(c.memory->openai.has_value()) << url;
  }
  const auto kept = normalised(R"({"openai":{"base_url":"http://localhost:8080"}})");
  // The host alone does not make an address legacy: localhost on port 8080 is kept, while port
  // 11434 was replaced above.
  EXPECT_EQ(kept.openai->base_url, "http://localhost:8080");
  // Normalisation does not create an openai section, unlike llm and the policies, which it adds
  // when absent.
  EXPECT_FALSE(normalised("{}").openai.has_value());
  EXPECT_FALSE(is_legacy_ollama_base_url(""));
  // The name is trimmed before the comparison, but its case has to match.
  EXPECT_TRUE(is_allowed_embedding_model(" text-embedding-3-small "));
  EXPECT_FALSE(is_allowed_embedding_model("Text-Embedding-3-Small"));
}

TEST(ConfigDefaultsTest, MemoryEmbeddingModel) {
  struct Case {
    std::optional<std::string> model;
    std::string expected;
  };
  // Two old names are replaced under different rules: "EmbeddingGemma:300M" is recognised whatever
  // its case, while "embeddinggemma:latest" is replaced and "EmbeddingGemma:latest" is left alone.
  // Unknown models pass through, since this step does not judge them.
  const Case cases[] = {
      {std::nullopt, "text-embedding-3-small"},     {" ", "text-embedding-3-small"},
      {"EmbeddingGemma:300M", "text-embedding-3-small"}, {"embeddinggemma:latest", "text-embedding-3-small"},
      {"EmbeddingGemma:latest", "EmbeddingGemma:latest"}, {"nomic-embed", "nomic-embed"},
  };
  for (const auto& c : cases) {
    Config doc;
    doc.memory = MemoryConfig{};
    doc.memory->embedding_model = c.model;
    EXPECT_EQ(Config::apply_security_defaults(doc).memory->embedding_model, c.expected) << c.model.value_or("(none)");
  }
}

TEST(ConfigDefaultsTest, PartialSectionsAreCompleted) {
  // Each section here is present but incomplete, so defaults must be merged member by member.
  // Blank strings are treated as missing, and values that were given have to survive.
  const auto c = normalised(R"({"llm":{"provider_tier":" ","models":{"standard":""},
      "pricing":{"standard":{"input_per_1m_tokens_usd":9},"embeddings":{"model":""}},
      "budgets":{"interactive":{"daily_usd":7}},"rate_limits":{"concurrent_requests":9}},
      "tool_policy":{"prompt_injection_mode":"","max_same_tool_repeats":5},
      "autonomy_policy":{"allow_autonomous_email_send":false}})");
  const auto& llm = *c.llm;
  EXPECT_EQ(llm.provider_tier, "tier_1");
  EXPECT_EQ(llm.models, (LlmModelsConfig{"gpt-4.1-mini", "gpt-4.1-mini"}));
  EXPECT_EQ(llm.pricing->version, "openai-model-cards-2026-03-08");
  // The given 9 stays, and the two missing prices come from the defaults, 0.1 and 1.6.
  EXPECT_EQ(llm.pricing->standard, (LlmModePricingConfig{9.0, 0.1, 1.6}));
  EXPECT_EQ(llm.pricing->priority, default_priority_pricing());
  // The blank model and the missing price are both filled, which makes the entry equal to the
  // default as a whole.
  EXPECT_EQ(llm.pricing->embeddings, default_embedding_pricing());
  // The request amount 0.5 is the default of this lane; the background lane was absent and is
  // taken over complete.
  EXPECT_EQ(llm.budgets->interactive, (LlmBudgetLaneConfig{0.5, 7.0}));
  EXPECT_EQ(llm.budgets->background, default_background_lane());
  EXPECT_EQ(llm.budgets->global_monthly_usd, 500.0);
  // In member order: requests, tokens, concurrent requests, background requests. The 9 is the
  // value from the text.
  EXPECT_EQ(llm.rate_limits, (LlmRateLimitsConfig{20, 1000000, 9, 1}));
  EXPECT_EQ(c.tool_policy, (ToolPolicyConfig{"block_sensitive", true, 12u, 5u}));
  EXPECT_EQ(c.autonomy_policy->allow_autonomous_email_send, false);
  EXPECT_EQ(c.autonomy_policy->context_heartbeat_authoritative, true);
  // This policy turns autonomous sending off and names no actions, and gets six of them, starting
  // with "email.reply". The full default list has nine and starts with "email.read_metadata".
  EXPECT_EQ(c.autonomy_policy->allowed_actions->size(), 6u);
  EXPECT_EQ(c.autonomy_policy->allowed_actions->front(), "email.reply");

  // An empty list is treated as not given and is filled with nine actions, so a document cannot
  // forbid all actions by listing none.
  EXPECT_EQ(normalised(R"({"autonomy_policy":{"allowed_actions":[]}})").autonomy_policy->allowed_actions->size(), 9u);
  EXPECT_EQ(normalised("{}").autonomy_policy, default_autonomy_policy_config());
}

TEST(ConfigDefaultsTest, ToolSettings) {
  // A null expected text means that the settings given in the case must come through unchanged
  // while agent_jobs is added beside them.
  struct Case {
    const char* tools;  // nullptr: absent
    const char* expected;
  };
  const char* jobs = R"("agent_jobs":{"concurrency":1,"max_attempts":3,"max_runtime_secs":900,"poll_ms":750,"retry_backoff_secs":10})";
  // Must outlive the table below, which keeps pointers from c_str() into this string.
  const std::string full = std::string("{") + jobs + R"(,"settings":{"permissions":{"default_deny":true,"network_allow":["*"]}}})";
  // Anything that is not an object, such as [1] or a string, is left as it is. An agent_jobs
  // object that exists is not completed, so {"poll_ms":5} keeps its one key, whereas permissions
  // does receive the missing network_allow. Settings or permissions of another type are not
  // touched.
  const Case cases[] = {
      {nullptr, full.c_str()},
      {"null", full.c_str()},
      {"[1]", "[1]"},
      {R"("text")", R"("text")"},
      {R"({"settings":"s"})", nullptr},
      {R"({"settings":{"permissions":{"default_deny":false}},"agent_jobs":{"poll_ms":5}})",
       R"({"agent_jobs":{"poll_ms":5},"settings":{"permissions":{"default_deny":false,"network_allow":["*"]}}})"},
      {R"({"settings":{"permissions":7}})", nullptr},
  };
  for (const auto& c : cases) {
    // Leaving the key out and writing null are built as different documents, though both are
    // expected to give the full defaults.
    std::string doc = c.tools ? std::string(R"({"tools":)") + c.tools + "}" : "{}";
    const auto out = normalised(doc).serialize()["tools"];
    if (c.expected) {
      EXPECT_EQ(out.dump(), c.expected) << doc;
    } else {
      EXPECT_TRUE(out.contains("agent_jobs")) << doc;
      EXPECT_EQ(out["settings"], json::parse(c.tools)["settings"]) << doc;
    }
  }
}

TEST(ConfigValidationTest, Messages) {
  struct Case {
    // Applied to a document that was valid before, so the expected message can come only from this
    // change.
    std::function<void(Config&)> change;
    const char* message;
  };
  // Held in a variable and captured by value below, since a lambda cannot read a local double
  // without a capture.
  const double inf = INFINITY;
  // Messages quote the value as given, not trimmed, which explains the two spaces before tier-3.
  // Models are compared with their case, so "GPT-4.1-mini" fails. Amounts have to be above zero
  // and finite, which rules out 0.0, negatives, infinity and NaN alike. Blank strings get their
  // own message and are not called unsupported.
  const Case cases[] = {
      {[](Config& c) { c.llm->provider_tier = "  "; }, "llm.provider_tier cannot be empty"},
      {[](Config& c) { c.llm->provider_tier = " tier-3 "; }, "llm.provider_tier has unsupported value:  tier-3 "},
      {[](Config& c) { c.llm->provider_tier = "6"; }, "llm.provider_tier has unsupported value: 6"},
      {[](Config& c) { c.llm->provider_tier = "tier_0"; }, "llm.provider_tier has unsupported value: tier_0"},
      {[](Config& c) { c.llm->models->standard = ""; }, "llm.models.standard cannot be empty"},
      {[](Config& c) { c.llm->models->priority = " "; }, "llm.models.priority cannot be empty"},
      {[](Config& c) { c.llm->models->standard = "GPT-4.1-mini"; },
       "llm.models.standard has unsupported value: GPT-4.1-mini"},
      {[](Config& c) { c.llm->models->priority = "gpt-4o"; }, "llm.models.priority has unsupported value: gpt-4o"},
      {[](Config& c) { c.llm->pricing->standard->cached_input_per_1m_tokens_usd = 0.0; },
       "llm.pricing.standard.cached_input_per_1m_tokens_usd must be a positive finite number"},
      {[inf](Config& c) { c.llm->pricing->priority->output_per_1m_tokens_usd = inf; },
       "llm.pricing.priority.output_per_1m_tokens_usd must be a positive finite number"},
      {[](Config& c) { c.llm->pricing->embeddings->model = "ada"; },
       "llm.pricing.embeddings.model has unsupported value: ada"},
      {[](Config& c) { c.llm->pricing->embeddings->input_per_1m_tokens_usd = NAN; },
       "llm.pricing.embeddings.input_per_1m_tokens_usd must be a positive finite number"},
      {[](Config& c) { c.llm->pricing->embeddings->model = " "; }, "llm.pricing.embeddings.model cannot be empty"},
      {[](Config& c) { c.llm->budgets->interactive->daily_usd = 0.0; },
       "llm.budgets.interactive.daily_usd must be a positive finite number"},
      {[](Config& c) { c.llm->budgets->background->per_request_usd = -1.0; },
       "llm.budgets.background.per_request_usd must be a positive finite number"},
      {[](Config& c) { c.llm->budgets->user_daily_usd = -2.0; },
       "llm.budgets.user_daily_usd must be a positive finite number"},
      {[](Config& c) { c.llm->budgets->global_monthly_usd = 0.0; },
       "llm.budgets.global_monthly_usd must be a positive finite number"},
      {[](Config& c) { c.llm->rate_limits->requests_per_minute = 0u; },
       "llm.rate_limits.requests_per_minute must be greater than zero"},
      {[](Config& c) { c.llm->rate_limits->background_concurrent_requests = 0u; },
       "llm.rate_limits.background_concurrent_requests must be greater than zero"},
      {[](Config& c) { c.tool_policy->max_tool_calls_per_request = 0u; },
       "tool_policy.max_tool_calls_per_request must be greater than zero"},
      {[](Config& c) { c.tool_policy->max_same_tool_repeats = 0u; },
       "tool_policy.max_same_tool_repeats must be greater than zero"},
      {[](Config& c) { c.autonomy_policy->allowed_actions->push_back(" "); },
       "autonomy_policy.allowed_actions cannot contain empty actions"},
      // The first failing check wins.
      {[](Config& c) {
         // Two faults, set in the opposite order to the checks: the tier is tested before the rate
         // limits, so its message is the one returned.
         c.llm->rate_limits->requests_per_minute = 0u;
         c.llm->provider_tier = "x";
       },
       "llm.provider_tier has unsupported value: x"},
      {[](Config& c) {
         // Within the embeddings entry the price is tested before the model, so the empty model is
         // not mentioned.
         c.llm->pricing->embeddings->model = "";
         c.llm->pricing->embeddings->input_per_1m_tokens_usd = 0.0;
       },
       "llm.pricing.embeddings.input_per_1m_tokens_usd must be a positive finite number"},
  };
  for (const auto& c : cases) {
    // Built anew for every case, otherwise an earlier fault would remain and hide the later ones.
    Config doc = Config::convention_defaults("q.db");
    c.change(doc);
    const auto r = doc.validate();
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().display(), std::string("configuration error: ") + c.message);
  }
}

TEST(ConfigValidationTest, AcceptedValuesAndAbsentSubjects) {
  // Blanks, an underscore or nothing may stand between the word and the digit, case does not
  // matter, and a digit alone will do. The hyphen, 0 and 6 are refused in the message table above.
  for (const char* tier : {" Tier 3 ", "TIER_5", "tier1", "free", "FREE", "4"}) {
    Config doc = Config::convention_defaults("q.db");
    doc.llm->provider_tier = tier;
    EXPECT_TRUE(doc.validate().ok()) << tier;
  }
  Config doc = Config::convention_defaults("q.db");
  // Surrounding blanks are ignored when models are checked, though the value itself is not changed
  // by validate().
  doc.llm->models->standard = " gpt-4.1-mini ";
  doc.llm->pricing->embeddings->model = " text-embedding-3-small";
  EXPECT_TRUE(doc.validate().ok());

  // Absent subjects pass, and without llm only the policy checks run.
  Config bare;
  EXPECT_TRUE(bare.validate().ok());
  bare.tool_policy = ToolPolicyConfig{};
  // The missing llm section must not end validation early, or this fault in a later section would
  // go unseen.
  bare.tool_policy->max_same_tool_repeats = 0u;
  EXPECT_EQ(bare.validate().error().message(), "tool_policy.max_same_tool_repeats must be greater than zero");

  // Normalisation keeps what validation rejects.
  auto blank_action = normalised(R"({"autonomy_policy":{"allowed_actions":[""]}})");
  // The list has one entry, so it is not empty and no default replaces it. The blank action stays
  // in place until validate() refuses it, so normalising is no substitute for validating.
  EXPECT_EQ(blank_action.autonomy_policy->allowed_actions, std::vector<std::string>{""});
  EXPECT_FALSE(blank_action.validate().ok());
}

}  // namespace
}  // namespace qm::config
