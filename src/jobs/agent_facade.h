// What the jobs need of the agent, as a narrow interface the daemon adapts
// its agent facade to: one chat turn for a user, the heartbeat and prompt
// markdown setters and the brain tick. The jobs fetch the current agent at
// every use, so a reload that swaps it affects the next run, never one under
// way.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"

namespace qm::jobs {

// The result of a chat turn: a reply text, audio bytes or a structured value.
struct TurnResult {
  enum class Kind : std::uint8_t { Text, Audio, Structured };
  Kind kind = Kind::Text;
  std::string text;            // Text
  std::string audio;           // Audio
  nlohmann::json structured;   // Structured

  static TurnResult from_text(std::string t) { return {Kind::Text, std::move(t), {}, {}}; }
  static TurnResult from_audio(std::string bytes) { return {Kind::Audio, {}, std::move(bytes), {}}; }
  static TurnResult from_structured(nlohmann::json v) { return {Kind::Structured, {}, {}, std::move(v)}; }
};

// The text of a text result unchanged; otherwise the kind's name with its
// content in parentheses: "Audio(<n> bytes)", "Structured(<compact JSON>)".
std::string turn_output(const TurnResult& result);

class AgentFacade {
 public:
  virtual ~AgentFacade() = default;
  // One whole chat turn of the user, with the options of a plain chat request
  // (no images, no custom prompt, default output kind, no schema, "auto"),
  // acting with the authority the stored prompt's creator granted.
  virtual Result<TurnResult> process(const std::string& user_id, const std::string& text,
                                     const AuthorityGrant& grant) = 0;
  // Absent clears the text.
  virtual void set_heartbeat_markdown(std::optional<std::string> markdown) = 0;
  virtual void set_prompt_markdown(std::optional<std::string> markdown) = 0;
  // Hands a tick to every loaded brain plugin and waits for them.
  virtual void brain_tick() = 0;
};

// Copies the current agent out of the daemon's agent handle; null when there
// is none.
using AgentSource = std::function<std::shared_ptr<AgentFacade>()>;

// A period read at each scheduler start (the shared runtime schedule settings).
using PeriodSource = std::function<std::uint64_t()>;

// Runs work as a task of its own, detached from the caller.
using TaskSpawner = std::function<void(std::function<void()>)>;
// A detached thread.
TaskSpawner detached_thread_spawner();

// The jobs' clock: whole Unix seconds (scheduler::now_ts unless a test injects one).
using Clock = std::function<std::int64_t()>;

}  // namespace qm::jobs
