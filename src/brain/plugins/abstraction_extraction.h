// The one plugin that calls a model: with `auto_extract` on, each user
// message is paired with the reply that follows and a model of its own (built
// by the assembly's maker, BrainServices) names the reusable pattern behind them; the answers collect in an in-memory
// library keyed by pattern name and task type. Calls are metered by the
// budget manager and time-limited, and no lock is held across one.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain/capped_map.h"
#include "brain/catalogue.h"

namespace qm::brain::plugins {

// Abstractions the library keeps, and source entries per abstraction.
inline constexpr std::size_t kMaxAbstractions = 1024;
inline constexpr std::size_t kMaxSourceTasks = 64;
inline constexpr std::string_view kExtractionRequestKind = "abstraction_extraction";

struct AbstractionExtractionConfig {
  std::optional<std::string> model;       // kept, used by nothing
  std::optional<std::string> rank_model;  // kept, used by nothing
  std::optional<std::string> task_type;
  bool auto_extract = false;
};

struct Abstraction {
  std::string id;
  std::string name;
  std::string abstraction_type;  // "Algorithmic", "Geometric", ...
  std::vector<std::string> domains;  // "General", "Mathematics", ...
  std::string description;
  std::string pattern_code;
  std::vector<std::string> source_tasks;
  std::vector<std::string> applies_to;
  std::string created_at;
  std::string last_used;
  std::uint64_t usage_count = 1;
  float success_rate = 1.0f;
  nlohmann::json to_json() const;
};

// The first 16 hex digits of the text's SHA-256.
std::string hash_id(std::string_view text);

class AbstractionExtractionBrain final : public BrainPlugin {
 public:
  AbstractionExtractionBrain(const nlohmann::json& document, BrainServices services);

  std::string_view name() const override { return "abstraction_extraction"; }
  std::string_view description() const override { return "Extract reusable abstractions from successful solutions"; }
  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override;
  nlohmann::json state() const override;

  // A copy of the entry created or merged; none without a provider.
  std::optional<Abstraction> extract_abstraction(const std::string& user_key, std::string_view task,
                                                 std::string_view solution, std::string_view task_type);
  const AbstractionExtractionConfig& config() const { return config_; }
  bool has_provider() const { return llm_ != nullptr; }

 private:
  std::string ask_model(const std::string& user_key, const std::string& prompt) const;

  AbstractionExtractionConfig config_;
  BrainServices services_;
  interfaces::providers::LlmProviderHandle llm_;
  mutable std::mutex pending_mutex_;  // never held with library_mutex_ or across a model call
  CappedMap<std::string> pending_tasks_;
  mutable std::mutex library_mutex_;
  CappedMap<Abstraction> abstractions_{kMaxAbstractions};
  std::uint64_t extraction_count_ = 0;
};

}  // namespace qm::brain::plugins
