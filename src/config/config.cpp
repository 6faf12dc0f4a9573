/*
 * Turns a parsed JSON document into a Config and back. Reading starts at Config::from_json, which
 * ties keys to members and readers in a table and hands it to read_record; a section's reader does
 * the same one level down, and the first error ends the read. Writing mirrors this: serialize
 * calls one writer per section, and serialize_text makes the text that save_config stores. The two
 * halves share no key list, so a new setting needs an entry in both, or it is lost on the next
 * save. Ranges are left to Config::validate.
 */
#include "config/config.h"

#include "config/json_read.h"

namespace qm::config {
namespace {
using namespace detail;

// The match is exact and case-sensitive: "Ollama" is an unknown variant. A new runtime needs its
// word here and in provider_runtime_label, or a written document would not read back.
Result<ProviderRuntime> runtime_from_word(const std::string& word) {
  if (word == "ollama") return ProviderRuntime::Ollama;
  if (word == "openai") return ProviderRuntime::Openai;
  return Error::config("unknown variant `" + word + "`, expected `ollama` or `openai`");
}

// The word itself, or a map holding the word as its one key (value null).
Result<std::optional<ProviderRuntime>> read_runtime(const Json& v) {
  if (v.is_string()) return std::optional<ProviderRuntime>(QM_TRY(runtime_from_word(v.get<std::string>())));
  if (v.is_object()) {
    // Both "ollama" and {"ollama": null} give Ollama, while {} and a map with two keys fail here.
    // The check also makes the use of begin() below valid, as an empty map has no first entry.
    if (v.size() != 1) return invalid_value(v, "map with a single key");
    // The key is judged before its value, so {"other": 1} is reported as an unknown variant and
    // {"ollama": 1} as a wrong type.
    const auto runtime = QM_TRY(runtime_from_word(v.begin().key()));
    if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit");
    return std::optional<ProviderRuntime>(runtime);
  }
  return invalid_type(v, "string or map");
}

// Unlike the other sections, this one has a required key: a provider without a runtime, or with a
// null one, is an error rather than unset.
Result<ProviderConfig> read_provider(const Json& v) {
  std::optional<ProviderRuntime> runtime;
  QM_TRY(read_record(v, "ProviderConfig",
                     {{"runtime", [&runtime](const Json& r) -> Result<void> {
                         if (r.is_null()) return invalid_type(r, "string or map");
                         runtime = QM_TRY(read_runtime(r));
                         return {};
                       }}}));
  if (!runtime) return Error::config("missing field `runtime`");
  return ProviderConfig{*runtime};
}

Result<OpenAiConfig> read_openai(const Json& v) {
  OpenAiConfig c;
  QM_TRY(read_record(v, "OpenAiConfig",
                     {field("api_key", c.api_key, read_text), field("model", c.model, read_text),
                      field("base_url", c.base_url, read_text)}));
  return c;
}

// The nested endpoint goes through the same reader as the document's own "openai" section, so a
// key added to read_openai is accepted in both places.
Result<MemoryConfig> read_memory(const Json& v) {
  MemoryConfig c;
  QM_TRY(read_record(v, "MemoryConfig",
                     {field("enabled", c.enabled, read_flag), field("sqlite_path", c.sqlite_path, read_text),
                      field("summary_model", c.summary_model, read_text),
                      field("embedding_model", c.embedding_model, read_text),
                      field("rerank_model", c.rerank_model, read_text), record_field("openai", c.openai, read_openai),
                      field("context_embed_enabled", c.context_embed_enabled, read_flag),
                      field("summary_threshold", c.summary_threshold, read_u64),
                      field("retention_days", c.retention_days, read_u32),
                      field("vector_index_max_mb", c.vector_index_max_mb, read_u32)}));
  return c;
}

Result<ToolPolicyConfig> read_tool_policy(const Json& v) {
  ToolPolicyConfig c;
  QM_TRY(read_record(v, "ToolPolicyConfig",
                     {field("prompt_injection_mode", c.prompt_injection_mode, read_text),
                      field("untrusted_content_isolation", c.untrusted_content_isolation, read_flag),
                      field("max_tool_calls_per_request", c.max_tool_calls_per_request, read_u32),
                      field("max_same_tool_repeats", c.max_same_tool_repeats, read_u32)}));
  return c;
}

Result<AutonomyPolicyConfig> read_autonomy_policy(const Json& v) {
  AutonomyPolicyConfig c;
  QM_TRY(read_record(v, "AutonomyPolicyConfig",
                     {field("context_heartbeat_authoritative", c.context_heartbeat_authoritative, read_flag),
                      field("allow_autonomous_email_send", c.allow_autonomous_email_send, read_flag),
                      field("allowed_actions", c.allowed_actions, read_text_list)}));
  return c;
}

// Null becomes unset, so a null section and a missing one end up equal; other JSON is copied whole
// and unchecked.
Result<std::optional<Json>> read_free(const Json& v) {
  if (v.is_null()) return std::optional<Json>{};
  return std::optional<Json>(v);
}

// The returned entry keeps a reference to `out`, so it must not outlive the Config being filled.
// `out` is assigned only after a successful read.
FieldSpec source_field(std::string_view key, MarkdownSource& out, Result<MarkdownSource> (*read)(const Json&)) {
  return {key, [&out, read](const Json& v) -> Result<void> {
            out = QM_TRY(read(v));
            return {};
          }};
}

OJson write_openai(const OpenAiConfig& c) {
  OJson o = OJson::object();
  o["api_key"] = opt(c.api_key);
  o["model"] = opt(c.model);
  o["base_url"] = opt(c.base_url);
  return o;
}

// Assignment order is the key order of the output. An index size of 0 is still written, since the
// test at the end is for presence, not value.
OJson write_memory(const MemoryConfig& c) {
  OJson o = OJson::object();
  o["enabled"] = opt(c.enabled);
  o["sqlite_path"] = opt(c.sqlite_path);
  o["summary_model"] = opt(c.summary_model);
  o["embedding_model"] = opt(c.embedding_model);
  o["rerank_model"] = opt(c.rerank_model);
  o["openai"] = opt_record(c.openai, write_openai);
  o["context_embed_enabled"] = opt(c.context_embed_enabled);
  o["summary_threshold"] = opt(c.summary_threshold);
  o["retention_days"] = opt(c.retention_days);
  // Written only when set, so documents without it stay as they were.
  if (c.vector_index_max_mb) o["vector_index_max_mb"] = *c.vector_index_max_mb;
  return o;
}

OJson write_tool_policy(const ToolPolicyConfig& c) {
  OJson o = OJson::object();
  o["prompt_injection_mode"] = opt(c.prompt_injection_mode);
  o["untrusted_content_isolation"] = opt(c.untrusted_content_isolation);
  o["max_tool_calls_per_request"] = opt(c.max_tool_calls_per_request);
  o["max_same_tool_repeats"] = opt(c.max_same_tool_repeats);
  return o;
}

// An unset action list and an empty one are different values in the struct, so code that changes
// this must keep them apart.
OJson write_autonomy_policy(const AutonomyPolicyConfig& c) {
  OJson o = OJson::object();
  o["context_heartbeat_authoritative"] = opt(c.context_heartbeat_authoritative);
  o["allow_autonomous_email_send"] = opt(c.allow_autonomous_email_send);
  o["allowed_actions"] = opt(c.allowed_actions);
  return o;
}

// A member named by its key and by its older key at once.
Result<void> reject_alias_pair(const Json& v, const char* key, const char* older) {
  // Presence alone counts: {"llm": null, "llm_budgeting": {}} is refused too. The error names the
  // current key, whichever of the two the writer of the document added.
  if (v.contains(key) && v.contains(older)) return Error::config(std::string("duplicate field `") + key + "`");
  return {};
}

}  // namespace

const char* provider_runtime_label(ProviderRuntime runtime) {
  return runtime == ProviderRuntime::Ollama ? "ollama" : "openai";
}

// The values are matched to members by position, so swapping the two flags in the struct would
// swap their meaning here without a compile error. Reading a document does not apply these
// defaults.
AutonomyPolicyConfig default_autonomy_policy_config() {
  return {true, true,
          std::vector<std::string>{"email.read_metadata", "email.read_body", "email.read_attachment", "email.reply",
                                   "email.send_followup", "email.send_summary", "crm.update_contact",
                                   "tasks.schedule", "agent_jobs.create"}};
}

// The table's entries refer to members of the local `c`, which is returned only once all reads
// succeed; a failed read never yields a half-filled Config.
Result<Config> Config::from_json(const nlohmann::json& v) {
  if (!v.is_object() && !v.is_array()) return invalid_type(v, "struct Config");
  Config c;
  std::vector<FieldSpec> fields = {
      record_field("provider", c.provider, read_provider),
      record_field("openai", c.openai, read_openai),
      source_field("heartbeat_source", c.heartbeat_source, deserialize_heartbeat_source),
      source_field("prompt_source", c.prompt_source, deserialize_prompt_source),
      record_field("memory", c.memory, read_memory),
      record_field("llm", c.llm, LlmBudgetingConfig::from_json),
      record_field("tool_policy", c.tool_policy, read_tool_policy),
      record_field("autonomy_policy", c.autonomy_policy, read_autonomy_policy),
      field("tools", c.tools, read_free),
      field("brains", c.brains, read_free),
  };
  if (v.is_object()) {
    // Both keys of a pair fill the same member, so without these checks one value would silently
    // replace the other.
    QM_TRY(reject_alias_pair(v, "heartbeat_source", "heartbeat_file"));
    QM_TRY(reject_alias_pair(v, "prompt_source", "prompt_file"));
    QM_TRY(reject_alias_pair(v, "llm", "llm_budgeting"));
    // Older keys are read as their current ones.
    fields.push_back(source_field("heartbeat_file", c.heartbeat_source, deserialize_heartbeat_source));
    fields.push_back(source_field("prompt_file", c.prompt_source, deserialize_prompt_source));
    // The older key is accepted but never written: a document read with "llm_budgeting" comes out
    // with "llm".
    fields.push_back(record_field("llm_budgeting", c.llm, LlmBudgetingConfig::from_json));
  }
  QM_TRY(read_record(v, "Config", fields));
  return c;
}

nlohmann::ordered_json Config::serialize() const {
  OJson o = OJson::object();
  // The double braces build an object from one key and value, such as {"runtime": "ollama"}, whose
  // plain word read_runtime accepts.
  o["provider"] = provider ? OJson{{"runtime", provider_runtime_label(provider->runtime)}} : OJson(nullptr);
  o["openai"] = opt_record(openai, write_openai);
  o["heartbeat_source"] = heartbeat_source.to_json();
  o["prompt_source"] = prompt_source.to_json();
  o["memory"] = opt_record(memory, write_memory);
  o["llm"] = opt_record(llm, [](const LlmBudgetingConfig& l) { return l.to_json(); });
  o["tool_policy"] = opt_record(tool_policy, write_tool_policy);
  o["autonomy_policy"] = opt_record(autonomy_policy, write_autonomy_policy);
  // The free sections are held as nlohmann::json, which sorts object keys, so {"b": 1, "a": 2} is
  // written as {"a": 2, "b": 1}.
  o["tools"] = tools ? OJson(*tools) : OJson(nullptr);
  o["brains"] = brains ? OJson(*brains) : OJson(nullptr);
  return o;
}

Result<std::string> Config::serialize_text() const {
  try {
    // dump throws on a string that is not valid UTF-8. save_config calls this before preparing its
    // upsert, so such a failure leaves the stored row untouched.
    return serialize().dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::config(e.what());
  }
}

}  // namespace qm::config
