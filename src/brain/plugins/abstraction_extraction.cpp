/*
 * Pairs each user's latest message with the reply that follows, asks a model for the abstract
 * pattern behind the two and keeps the patterns in a bounded library. on_event stores the message
 * under the user's id and takes it out again when the reply arrives; extract_abstraction then
 * builds the prompt, reads the JSON answer and adds or updates a library entry. Pending messages
 * and the library have a mutex each, and neither is held during the model call. Without a model
 * nothing is extracted.
 */
#include "brain/plugins/abstraction_extraction.h"

#include <chrono>
#include <ctime>

#include "brain/plugins/families.h"
#include "core/hashing.h"
#include "core/json_text.h"
#include "llm_budgeting/chat_budget.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// A slow model holds up only the reply it extracts from, and not for long.
constexpr std::chrono::milliseconds kExtractionTimeLimit{30'000};
constexpr std::chrono::milliseconds kExtractionConnectLimit{5'000};
// Goes into the budget reservation; the model call itself is not given this number.
constexpr std::uint32_t kExtractionCompletionTokens = 512;

std::optional<std::string> string_at(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Reads the plugin's settings from the whole document. Entries that name the plugin more than once
// are merged member by member, the later one winning: a first entry with auto_extract false and
// task_type "a", then one with task_type "b", gives false and "b". A member of the wrong type
// leaves the earlier value in place.
AbstractionExtractionConfig read_config(const json& document) {
  AbstractionExtractionConfig config;
  if (!document.is_object()) return config;
  const auto brains = document.find("brains");
  if (brains == document.end() || !brains->is_array()) return config;
  for (const auto& entry : *brains) {
    if (!entry.is_object()) continue;
    // The same rule as in BrainManager::load_plugins, where a present "name" hides "class"; the
    // two have to agree on which entries mean this plugin.
    const auto name = entry.contains("name") ? entry.find("name") : entry.find("class");
    if (name == entry.end() || !name->is_string() || name->get<std::string>() != "abstraction_extraction") continue;
    const auto settings = entry.find("config");
    if (settings == entry.end() || !settings->is_object()) continue;
    if (const auto flag = settings->find("auto_extract"); flag != settings->end() && flag->is_boolean())
      config.auto_extract = flag->get<bool>();
    if (auto v = string_at(*settings, "model")) config.model = std::move(v);
    if (auto v = string_at(*settings, "rank_model")) config.rank_model = std::move(v);
    if (auto v = string_at(*settings, "task_type")) config.task_type = std::move(v);
  }
  return config;
}

// None without the assembly's maker: the plugin never builds a model of
// its own, which would send the model what the mask keeps from it.
interfaces::providers::LlmProviderHandle make_provider(const json& document, const BrainServices& services) {
  if (!services.make_provider || !document.is_object()) return nullptr;
  const auto openai = document.find("openai");
  if (openai == document.end() || !openai->is_object()) return nullptr;
  auto key = string_at(*openai, "api_key");
  if (!key) return nullptr;
  // The braces fill BrainModel by position. Both limits have the same type, so swapping them would
  // still compile; the connect limit comes first.
  return services.make_provider({std::move(*key), string_at(*openai, "model"), string_at(*openai, "base_url"),
                                 kExtractionConnectLimit, kExtractionTimeLimit});
}

std::string now_string() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// Matches the lower-case spelling exactly and returns it with a capital: "geometric" becomes
// "Geometric", as 'g' - 'a' + 'A' is 'G'. A missing type, an unknown one or one already
// capitalised gives "Algorithmic".
std::string type_of(const json& answer) {
  const auto value = answer.is_object() ? string_at(answer, "type") : std::nullopt;
  for (const char* member : {"geometric", "logical", "social", "temporal", "compositional"}) {
    if (value == member) {
      std::string name(member);
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      return name;
    }
  }
  return "Algorithmic";
}

std::string domain_of(const std::string& text) {
  static constexpr std::pair<const char*, const char*> kDomains[] = {{"mathematics", "Mathematics"},
                                                                     {"language", "Language"},
                                                                     {"reasoning", "Reasoning"},
                                                                     {"planning", "Planning"},
                                                                     {"social_interaction", "SocialInteraction"}};
  for (const auto& [key, member] : kDomains)
    if (text == key) return member;
  return "General";
}

// Elements that are not strings are dropped and repeats are kept. As domains, ["language", 7,
// "music"] gives Language and General.
std::vector<std::string> texts_of(const json& array, bool as_domains) {
  std::vector<std::string> out;
  for (const auto& element : array)
    if (element.is_string()) out.push_back(as_domains ? domain_of(element.get<std::string>()) : element.get<std::string>());
  return out;
}

// The field names at the end of the prompt are the keys extract_abstraction reads from the answer,
// so the two must change together.
std::string build_prompt(std::string_view task, std::string_view solution, std::string_view task_type) {
  std::string prompt = "Analyze this successful task solution and extract the underlying abstract pattern:\n\nTask: ";
  prompt += task;
  prompt += "\nSolution: ";
  prompt += solution;
  prompt += "\nTask Type: ";
  prompt += task_type;
  prompt +=
      "\n\nExtract:\n1. The core abstract pattern\n2. The type of abstraction (algorithmic, logical, geometric, "
      "etc.)\n3. Which domains it applies to\n4. How it could be reused for similar problems\n5. A general "
      "description of the pattern\n\nReturn JSON with fields: name, type, domains, description, pattern_code, "
      "applies_to";
  return prompt;
}

}  // namespace

// Sixteen hex digits are the first 64 bits of the digest, so equal text gives the same id in every
// run.
std::string hash_id(std::string_view text) { return hashing::sha256_hex(text).substr(0, 16); }

json Abstraction::to_json() const {
  return {{"id", id},
          {"name", name},
          {"abstraction_type", abstraction_type},
          {"domains", domains},
          {"description", description},
          {"pattern_code", pattern_code},
          {"source_tasks", source_tasks},
          {"applies_to", applies_to},
          {"created_at", created_at},
          {"last_used", last_used},
          {"usage_count", usage_count},
          {"success_rate", f32(success_rate)}};
}

// make_provider is given the member services_ because the parameter has been moved from by then.
// That needs services_ to stay declared before llm_ in the class, since members are initialised in
// declaration order.
AbstractionExtractionBrain::AbstractionExtractionBrain(const json& document, BrainServices services)
    : config_(read_config(document)), services_(std::move(services)), llm_(make_provider(document, services_)) {}

Result<void> AbstractionExtractionBrain::on_event(const BrainEvent& event, const BrainContext& context) {
  const std::string& key = context.user_id;
  if (event.kind == BrainEvent::Kind::UserMessage) {
    std::lock_guard lock(pending_mutex_);
    // A second message before the reply replaces the first, so only the latest one is paired with
    // it.
    pending_tasks_[key] = event.text;
    return {};
  }
  if (event.kind != BrainEvent::Kind::AssistantResponse || !config_.auto_extract) return {};
  std::string task;
  {
    // Taking the task removes it, so one message is extracted from at most once. The block ends
    // the lock before the model call, which would otherwise hold up other users' messages.
    std::lock_guard lock(pending_mutex_);
    if (!pending_tasks_.take(key, task)) return {};
  }
  (void)extract_abstraction(key, task, event.text, config_.task_type ? *config_.task_type : "unknown");
  return {};
}

std::string AbstractionExtractionBrain::ask_model(const std::string& user_key, const std::string& prompt) const {
  // A refused reservation or a failed call reads as an empty answer.
  auto reservation = llm_budgeting::reserve_chat_budget(services_.budget, user_key, kExtractionRequestKind, "", prompt,
                                                        {}, kExtractionCompletionTokens, std::nullopt);
  if (!reservation) return {};
  // llm_ must not be null here; extract_abstraction checks it before calling. The budget commit
  // below is reached only when a reply came back.
  auto reply = llm_->generate_text_with_metadata(prompt, "", std::nullopt);
  if (!reply) return {};
  (void)llm_budgeting::commit_chat_budget(services_.budget, std::move(*reservation), std::move(reply->usage),
                                          std::nullopt);
  // The explicit move is needed because text is a member of reply, which a plain return would
  // copy.
  return std::move(reply->text);
}

// Fills gaps in the model's answer with defaults, so an empty answer or one that is not JSON still
// makes an entry. With the task type "unknown" that entry is named "abstraction", has the type
// Algorithmic and the domain General, and applies to "unknown"; further such answers raise its
// usage_count. Nullopt comes back only when there is no model.
std::optional<Abstraction> AbstractionExtractionBrain::extract_abstraction(const std::string& user_key,
                                                                           std::string_view task,
                                                                           std::string_view solution,
                                                                           std::string_view task_type) {
  if (!llm_) return std::nullopt;
  const std::string answer_text = ask_model(user_key, build_prompt(task, solution, task_type));
  const json answer = json_text::parse_or_discarded(answer_text);
  const json parsed = answer.is_discarded() ? json() : answer;
  const auto field = [&](const char* key) { return parsed.is_object() ? string_at(parsed, key) : std::nullopt; };
  const auto array = [&](const char* key) -> const json* {
    if (!parsed.is_object()) return nullptr;
    const auto found = parsed.find(key);
    return found != parsed.end() && found->is_array() ? &*found : nullptr;
  };

  Abstraction made;
  made.name = field("name").value_or("abstraction");
  made.abstraction_type = type_of(parsed);
  // The default stands in for a missing or non-array member; an empty array stays empty.
  made.domains = array("domains") ? texts_of(*array("domains"), true) : std::vector<std::string>{"General"};
  made.description = field("description").value_or("");
  made.pattern_code = field("pattern_code").value_or("");
  made.applies_to = array("applies_to") ? texts_of(*array("applies_to"), false)
                                        : std::vector<std::string>{std::string(task_type)};
  // Only the name and task type decide identity: "divide" under "unknown" hashes "divide_unknown",
  // whatever the description or pattern code says.
  made.id = hash_id(made.name + "_" + std::string(task_type));
  const std::string source = user_key + "_" + std::string(task);
  const std::string now = now_string();

  std::lock_guard lock(library_mutex_);
  ++extraction_count_;
  // Looked up with find first, because operator[] would create a blank entry for a new id and hide
  // that it was new.
  if (abstractions_.find(made.id) != nullptr) {
    Abstraction& entry = abstractions_[made.id];  // marks it as just used
    ++entry.usage_count;
    entry.last_used = now;
    entry.source_tasks.push_back(source);
    // Each call adds one source, so dropping the oldest one is enough to stay within
    // kMaxSourceTasks.
    if (entry.source_tasks.size() > kMaxSourceTasks) entry.source_tasks.erase(entry.source_tasks.begin());
    // The caller gets a copy, made while the lock is still held. Name, description and the other
    // extracted fields stay as first recorded.
    return entry;
  }
  made.source_tasks = {source};
  made.created_at = now;
  made.last_used = now;
  // The slot is made while made.id is still intact, before the move below. In a full library this
  // evicts the entry used longest ago.
  Abstraction& entry = abstractions_[made.id];
  entry = std::move(made);
  return entry;
}

// The locks are taken one after the other, never together, so the two halves may show different
// moments. The abstractions and their count share one lock and agree. Reading does not mark
// entries as used.
json AbstractionExtractionBrain::state() const {
  json pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending = json_of(pending_tasks_);
  }
  json abstractions;
  std::uint64_t count = 0;
  {
    std::lock_guard lock(library_mutex_);
    abstractions = json_of(abstractions_, [](const Abstraction& a) { return a.to_json(); });
    count = extraction_count_;
  }
  return {{"pending_tasks", std::move(pending)},
          {"library", {{"abstractions", std::move(abstractions)}, {"extraction_count", count}}}};
}

void add_abstraction_plugin(FactoryMap& out, const json& document, const BrainServices& services) {
  // The factory holds its own copies of the document and services, so it can outlive the
  // arguments. It ignores the config entry it is called with, because the constructor finds the
  // settings in the document.
  out.emplace_back("abstraction_extraction", [document, services](const json&) -> BrainPluginPtr {
    return std::make_shared<AbstractionExtractionBrain>(document, services);
  });
}

}  // namespace qm::brain::plugins
