/*
 * Completes a configuration with defaults, replaces certain old endpoints and models, and checks
 * the values. apply_security_defaults passes each section to its own normaliser, which edits it in
 * place; convention_defaults builds a fresh configuration and sends it the same way. validate is
 * separate: it changes nothing and runs a Checks object that keeps a single failure. Normalising
 * fills what is absent, and blank text in some members, but does not repair numbers, so a rate
 * limit of 0 survives it and is reported by validate.
 */
#include <algorithm>
#include <cmath>

#include "config/config.h"
#include "core/text.h"

namespace qm::config {
namespace {

const std::vector<std::string> kDefaultActions = {
    "email.read_metadata", "email.read_body",    "email.read_attachment", "email.reply",      "email.send_followup",
    "email.send_summary",  "crm.update_contact", "tasks.schedule",        "agent_jobs.create"};
// Lacks the three `email.read_*` entries of the full list; normalize_autonomy_policy chooses
// between the two.
const std::vector<std::string> kReducedActions = {"email.reply",        "email.send_followup", "email.send_summary",
                                                  "crm.update_contact", "tasks.schedule",      "agent_jobs.create"};

// Also the one name validate accepts for `llm.models`, so another value there is kept by
// normalising and then fails validation.
constexpr const char* kDefaultModel = "gpt-4.1-mini";
constexpr const char* kDefaultEmbeddingModel = "text-embedding-3-small";
constexpr const char* kDefaultPriceVersion = "openai-model-cards-2026-03-08";
constexpr const char* kDefaultInjectionMode = "block_sensitive";

// Only A to Z change; other bytes, UTF-8 sequences included, pass through, and the locale plays no
// part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(const std::string& s) { return text::trim(s).empty(); }
bool absent_or_blank(const std::optional<std::string>& s) { return !s || is_blank(*s); }

// T is deduced from both arguments, so they must agree exactly: a uint32_t member needs `12u`, and
// a plain `12` would not compile. Only absence counts; a present zero, false or blank string is
// kept.
template <class T>
void fill(std::optional<T>& member, T value) {
  if (!member) member = std::move(value);
}

bool is_legacy_base_url(std::string_view url) { return is_legacy_ollama_base_url(url) || is_legacy_xai_base_url(url); }

void normalize_endpoint(OpenAiConfig& openai) {
  if (openai.base_url && is_legacy_base_url(*openai.base_url)) openai.base_url = std::string(kOpenAiPublicBaseUrl);
  if (!openai.model) {
    openai.model = kDefaultModel;
    return;
  }
  // This view points into openai.model, so the model may be reassigned only after the view's last
  // use. For the two exact names, case and outer spaces are ignored: ` GPT-5.2 ` becomes the
  // default.
  const std::string_view trimmed = text::trim(*openai.model);
  const std::string lower = ascii_lower(trimmed);
  if (lower == "gpt-5-mini" || lower == "gpt-5.2" || trimmed.starts_with("grok-")) openai.model = kDefaultModel;
}

void normalize_memory(MemoryConfig& memory) {
  // The whole nested record is dropped, not just its URL, so any other settings in it go too.
  // normalize_endpoint, by contrast, swaps the URL and keeps the rest.
  if (memory.openai && memory.openai->base_url && is_legacy_base_url(*memory.openai->base_url)) {
    memory.openai.reset();
  }
  const auto& em = memory.embedding_model;
  // The blank test must stay first because it guards the dereferences after it. The prefix covers
  // other tags, so `embeddinggemma:2b` is replaced, while `text-embedding-3-large` is kept.
  if (absent_or_blank(em) || ascii_lower(*em) == "embeddinggemma:300m" || em->starts_with("embeddinggemma:")) {
    memory.embedding_model = kDefaultEmbeddingModel;
  }
}

void normalize_mode_pricing(LlmModePricingConfig& p, const LlmModePricingConfig& d) {
  fill(p.input_per_1m_tokens_usd, *d.input_per_1m_tokens_usd);
  fill(p.cached_input_per_1m_tokens_usd, *d.cached_input_per_1m_tokens_usd);
  fill(p.output_per_1m_tokens_usd, *d.output_per_1m_tokens_usd);
}

void normalize_lane(LlmBudgetLaneConfig& lane, const LlmBudgetLaneConfig& d) {
  fill(lane.per_request_usd, *d.per_request_usd);
  fill(lane.daily_usd, *d.daily_usd);
}

void normalize_llm(std::optional<LlmBudgetingConfig>& section) {
  if (!section) {
    section = default_llm_budgeting_config();
    return;
  }
  auto& llm = *section;
  if (absent_or_blank(llm.provider_tier)) llm.provider_tier = "tier_1";

  auto& models = llm.models;
  // Creates an empty record when there is none, so that the member accesses below have something
  // to dereference.
  fill(models, LlmModelsConfig{});
  if (absent_or_blank(models->standard)) models->standard = kDefaultModel;
  if (absent_or_blank(models->priority)) models->priority = kDefaultModel;

  if (!llm.pricing) {
    llm.pricing = default_llm_budgeting_config().pricing;
  } else {
    auto& pricing = *llm.pricing;
    if (absent_or_blank(pricing.version)) pricing.version = kDefaultPriceVersion;
    // Missing modes are filled whole before their members are dereferenced. If only the standard
    // input price is given, as 0.5, it stays, cached input becomes 0.1 and output 1.6, and
    // priority takes all its defaults.
    fill(pricing.standard, default_standard_pricing());
    fill(pricing.priority, default_priority_pricing());
    normalize_mode_pricing(*pricing.standard, default_standard_pricing());
    normalize_mode_pricing(*pricing.priority, default_priority_pricing());
    fill(pricing.embeddings, default_embedding_pricing());
    if (absent_or_blank(pricing.embeddings->model)) pricing.embeddings->model = kDefaultEmbeddingModel;
    fill(pricing.embeddings->input_per_1m_tokens_usd, *default_embedding_pricing().input_per_1m_tokens_usd);
  }

  if (!llm.budgets) {
    llm.budgets = default_budgets();
  } else {
    auto& b = *llm.budgets;
    const auto d = default_budgets();
    // Lanes follow the same two steps, each against its own default: a background lane holding
    // only a daily cap of 3 gains a per-request cap of 1.0, not the interactive 0.5.
    fill(b.interactive, *d.interactive);
    fill(b.background, *d.background);
    normalize_lane(*b.interactive, *d.interactive);
    normalize_lane(*b.background, *d.background);
    fill(b.user_hourly_usd, *d.user_hourly_usd);
    fill(b.user_daily_usd, *d.user_daily_usd);
    fill(b.global_daily_usd, *d.global_daily_usd);
    fill(b.global_monthly_usd, *d.global_monthly_usd);
  }

  const auto d = default_rate_limits();
  // Covers a missing section; the calls after it matter only for a section given in part.
  fill(llm.rate_limits, d);
  auto& r = *llm.rate_limits;
  fill(r.requests_per_minute, *d.requests_per_minute);
  fill(r.tokens_per_minute, *d.tokens_per_minute);
  fill(r.concurrent_requests, *d.concurrent_requests);
  fill(r.background_concurrent_requests, *d.background_concurrent_requests);
}

void normalize_tool_policy(std::optional<ToolPolicyConfig>& section) {
  fill(section, ToolPolicyConfig{});
  auto& p = *section;
  // A blank mode counts as missing, but any other text is kept, known or not.
  if (absent_or_blank(p.prompt_injection_mode)) p.prompt_injection_mode = kDefaultInjectionMode;
  fill(p.untrusted_content_isolation, true);
  fill(p.max_tool_calls_per_request, 12u);
  fill(p.max_same_tool_repeats, 2u);
}

void normalize_autonomy_policy(std::optional<AutonomyPolicyConfig>& section) {
  if (!section) {
    section = default_autonomy_policy_config();
    return;
  }
  auto& p = *section;
  fill(p.context_heartbeat_authoritative, true);
  fill(p.allow_autonomous_email_send, true);
  // Absent and empty differ: a section without the list gets the reduced actions, while an
  // explicit `[]` gets the full list. A list with entries is kept as it is, so an empty one cannot
  // be used to forbid every action.
  if (!p.allowed_actions) {
    p.allowed_actions = kReducedActions;
  } else if (p.allowed_actions->empty()) {
    p.allowed_actions = kDefaultActions;
  }
}

void normalize_tools(std::optional<nlohmann::json>& section) {
  if (!section || section->is_null()) section = nlohmann::json::object();
  auto& tools = *section;
  // Must come before the key accesses, since operator[] with a string key throws on an array or a
  // scalar. The nested levels are guarded by is_object for the same reason.
  if (!tools.is_object()) return;  // kept as given
  if (!tools.contains("settings")) tools["settings"] = nlohmann::json::object();
  auto& settings = tools["settings"];
  if (settings.is_object()) {
    if (!settings.contains("permissions")) settings["permissions"] = nlohmann::json::object();
    auto& permissions = settings["permissions"];
    if (permissions.is_object()) {
      // Keys are added only when missing, so an explicit `false` or a narrower host list stands.
      if (!permissions.contains("default_deny")) permissions["default_deny"] = true;
      if (!permissions.contains("network_allow")) permissions["network_allow"] = nlohmann::json::array({"*"});
    }
  }
  if (!tools.contains("agent_jobs")) {
    // The library turns a braced list of string-keyed pairs into an object, so this is one object
    // with five members. An `agent_jobs` already present is left whole, and its missing keys are
    // not filled.
    tools["agent_jobs"] = {{"concurrency", 1},
                           {"poll_ms", 750},
                           {"max_runtime_secs", 900},
                           {"max_attempts", 3},
                           {"retry_backoff_secs", 10}};
  }
}

// An absent value passes; 0, negatives, NaN and infinity fail.
bool positive_finite(const std::optional<double>& v) { return !v || (std::isfinite(*v) && *v > 0.0); }

// Accepts `free`, or a digit 1 to 5 alone or after `tier`, `tier_` or `tier` and a space, in any
// letter case: `3`, `Tier 3`, `tier_3`. `tier6` and `tier10` fail, the latter because its fifth
// character is `1` and not a separator. The length tests come before the indexing they protect.
bool supported_provider_tier(const std::string& raw) {
  const std::string t = ascii_lower(text::trim(raw));
  auto tier_digit = [](char c) { return c >= '1' && c <= '5'; };
  if (t.size() == 1) return tier_digit(t[0]);
  if (t == "free") return true;
  if (t.size() == 5 && t.starts_with("tier")) return tier_digit(t[4]);
  if (t.size() == 6 && t.starts_with("tier") && (t[4] == '_' || t[4] == ' ')) return tier_digit(t[5]);
  return false;
}

// Walks the checks in order and keeps the first failure.
class Checks {
 public:
  // Once a failure is stored later ones are ignored, so the order of calls decides which message
  // is returned. Arguments are still evaluated by the caller each time, so callers must guard
  // their own dereferences.
  void fail_if(bool failed, std::string_view key, std::string_view text, std::string_view value = {}) {
    if (failure_ || !failed) return;
    failure_ = std::string(key) + std::string(text) + std::string(value);
  }
  void blank(const std::optional<std::string>& v, std::string_view key) {
    fail_if(v && is_blank(*v), key, " cannot be empty");
  }
  // Compares trimmed text with case kept, but quotes the value as it was written.
  void exact(const std::optional<std::string>& v, std::string_view key, std::string_view allowed) {
    if (v) fail_if(text::trim(*v) != allowed, key, " has unsupported value: ", *v);
  }
  void money(const std::optional<double>& v, std::string_view key) {
    fail_if(!positive_finite(v), key, " must be a positive finite number");
  }
  void count(const std::optional<std::uint32_t>& v, std::string_view key) {
    fail_if(v && *v == 0, key, " must be greater than zero");
  }
  void mode_pricing(const std::optional<LlmModePricingConfig>& p, const std::string& key) {
    if (!p) return;
    money(p->input_per_1m_tokens_usd, key + ".input_per_1m_tokens_usd");
    money(p->cached_input_per_1m_tokens_usd, key + ".cached_input_per_1m_tokens_usd");
    money(p->output_per_1m_tokens_usd, key + ".output_per_1m_tokens_usd");
  }
  void lane(const std::optional<LlmBudgetLaneConfig>& l, const std::string& key) {
    if (!l) return;
    money(l->per_request_usd, key + ".per_request_usd");
    money(l->daily_usd, key + ".daily_usd");
  }
  Result<void> result() const {
    if (failure_) return Error::config(*failure_);
    return {};
  }

 private:
  std::optional<std::string> failure_;
};

void llm_checks(Checks& c, const LlmBudgetingConfig& llm) {
  c.blank(llm.provider_tier, "llm.provider_tier");
  if (llm.provider_tier) {
    c.fail_if(!supported_provider_tier(*llm.provider_tier), "llm.provider_tier", " has unsupported value: ",
              *llm.provider_tier);
  }
  if (llm.models) {
    // The blank checks run before the exact ones so that a blank name is reported as empty and not
    // as unsupported.
    c.blank(llm.models->standard, "llm.models.standard");
    c.blank(llm.models->priority, "llm.models.priority");
    c.exact(llm.models->standard, "llm.models.standard", kDefaultModel);
    c.exact(llm.models->priority, "llm.models.priority", kDefaultModel);
  }
  if (llm.pricing) {
    c.mode_pricing(llm.pricing->standard, "llm.pricing.standard");
    c.mode_pricing(llm.pricing->priority, "llm.pricing.priority");
    if (const auto& e = llm.pricing->embeddings) {
      if (e->model) {
        // Blank names are excluded because their own check comes after the price check. If the
        // name is blank and the price is also bad, the price is reported.
        c.fail_if(!is_blank(*e->model) && !is_allowed_embedding_model(*e->model), "llm.pricing.embeddings.model",
                  " has unsupported value: ", *e->model);
      }
      c.money(e->input_per_1m_tokens_usd, "llm.pricing.embeddings.input_per_1m_tokens_usd");
      c.blank(e->model, "llm.pricing.embeddings.model");
    }
  }
  if (const auto& b = llm.budgets) {
    c.lane(b->interactive, "llm.budgets.interactive");
    c.lane(b->background, "llm.budgets.background");
    c.money(b->user_hourly_usd, "llm.budgets.user_hourly_usd");
    c.money(b->user_daily_usd, "llm.budgets.user_daily_usd");
    c.money(b->global_daily_usd, "llm.budgets.global_daily_usd");
    c.money(b->global_monthly_usd, "llm.budgets.global_monthly_usd");
  }
  if (const auto& r = llm.rate_limits) {
    c.count(r->requests_per_minute, "llm.rate_limits.requests_per_minute");
    c.count(r->tokens_per_minute, "llm.rate_limits.tokens_per_minute");
    c.count(r->concurrent_requests, "llm.rate_limits.concurrent_requests");
    c.count(r->background_concurrent_requests, "llm.rate_limits.background_concurrent_requests");
  }
}

}  // namespace

bool is_legacy_ollama_base_url(std::string_view url) {
  const std::string u = ascii_lower(text::trim(url));
  return u.starts_with("http://localhost:11434") || u.starts_with("http://127.0.0.1:11434");
}

bool is_legacy_xai_base_url(std::string_view url) {
  return ascii_lower(text::trim(url)).starts_with("https://api.x.ai");
}

bool is_allowed_embedding_model(std::string_view model) { return text::trim(model) == kDefaultEmbeddingModel; }

Config Config::convention_defaults(const std::string& db_path) {
  Config c;
  c.provider = ProviderConfig{ProviderRuntime::Openai};
  c.openai = OpenAiConfig{std::nullopt, kDefaultModel, std::string(kOpenAiPublicBaseUrl)};
  c.heartbeat_source = default_heartbeat_source();
  c.prompt_source = default_prompt_source();
  MemoryConfig memory;
  memory.enabled = true;
  memory.sqlite_path = db_path;
  memory.summary_model = kDefaultModel;
  memory.embedding_model = kDefaultEmbeddingModel;
  memory.rerank_model = kDefaultModel;
  memory.context_embed_enabled = false;
  c.memory = std::move(memory);
  c.llm = default_llm_budgeting_config();
  c.tool_policy = ToolPolicyConfig{kDefaultInjectionMode, true, 12u, 2u};
  c.autonomy_policy = default_autonomy_policy_config();
  // normalize_tools, reached through the call below, expands this empty object with permissions
  // and job settings.
  c.tools = nlohmann::json::object();
  return apply_security_defaults(std::move(c));
}

// The openai and memory sections are adjusted only if present and are not created. The other four
// always come out present, so later code can rely on them after this call.
Config Config::apply_security_defaults(Config c) {
  if (c.openai) normalize_endpoint(*c.openai);
  if (c.memory) normalize_memory(*c.memory);
  normalize_llm(c.llm);
  normalize_tool_policy(c.tool_policy);
  normalize_autonomy_policy(c.autonomy_policy);
  normalize_tools(c.tools);
  return c;
}

// Absent sections and members pass, so a configuration need not be normalised first. Failures
// surface in the order llm, tool policy, autonomy policy.
Result<void> Config::validate() const {
  Checks checks;
  if (llm) llm_checks(checks, *llm);
  if (tool_policy) {
    checks.count(tool_policy->max_tool_calls_per_request, "tool_policy.max_tool_calls_per_request");
    checks.count(tool_policy->max_same_tool_repeats, "tool_policy.max_same_tool_repeats");
  }
  if (autonomy_policy && autonomy_policy->allowed_actions) {
    const auto& actions = *autonomy_policy->allowed_actions;
    // any_of is false for an empty list, so only a blank entry inside the list fails.
    checks.fail_if(std::any_of(actions.begin(), actions.end(), [](const std::string& a) { return is_blank(a); }),
                   "autonomy_policy.allowed_actions", " cannot contain empty actions");
  }
  return checks.result();
}

}  // namespace qm::config
