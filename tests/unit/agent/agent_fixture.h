// An agent service over a scripted in-process model, fake tools run directly
// (standing in for their sandboxed modules), a UI event channel the test
// reads and an audit file in a temporary directory.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/agent/agent_service.h"
#include "support/temp_dir.h"
#include "unit/plugins/fake_tool.h"

namespace qm::services::agent::test {

using interfaces::providers::ChatEvent;
using interfaces::providers::ChatStream;
using interfaces::providers::LlmResponse;
using interfaces::providers::ToolDefinitions;

// A model whose answers the test sets beforehand and whose requests it reads back afterwards. Tool
// calls take replies from a queue, while streams replay one fixed list. The interface's methods
// are const, so what they change is mutable, and one mutex guards both the script and the records.
class ScriptedProvider : public interfaces::providers::LlmProvider {
 public:
  struct Request {
    std::string prompt;
    std::string system_prompt;
    ToolDefinitions tools;
  };

  // Takes a Result, so a test can queue an Error as well and have the model fail at a chosen turn.
  void push(Result<LlmResponse> reply) {
    std::lock_guard lock(m_);
    replies_.push_back(std::move(reply));
  }
  void push_text(std::string text) { push(LlmResponse{std::move(text), {}, std::nullopt}); }
  void push_calls(std::vector<ToolCall> calls) { push(LlmResponse{"", std::move(calls), std::nullopt}); }
  // The answer once the queue is empty.
  void set_default(LlmResponse reply) {
    std::lock_guard lock(m_);
    default_ = std::move(reply);
  }
  // The list is not used up: each later chat_stream call replays it from the start until another
  // list is set.
  void set_stream(std::vector<Result<ChatEvent>> items) {
    std::lock_guard lock(m_);
    stream_items_ = std::move(items);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::vector<std::vector<nlohmann::json>> stream_requests() const {
    std::lock_guard lock(m_);
    return stream_requests_;
  }

  Result<LlmResponse> generate_with_tools(std::string_view prompt, std::string_view system_prompt,
                                          ToolDefinitions tools) const override {
    std::lock_guard lock(m_);
    // Recorded before a reply is chosen, so a request that ends in an error is in requests() too.
    requests_.push_back({std::string(prompt), std::string(system_prompt), std::move(tools)});
    // Queued replies go first, in the order pushed. Once they run out the default answers every
    // call, and without a default the call fails, which shows a test that the loop asked more
    // often than scripted.
    if (replies_.empty()) {
      if (default_) return *default_;
      return Error::runtime("no scripted reply");
    }
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json> messages,
                                          std::optional<ToolDefinitions>) const override {
    std::lock_guard lock(m_);
    stream_requests_.push_back(std::move(messages));
    // The stream gets its own copy of the items, so a later set_stream does not change one already
    // being read.
    return std::make_unique<VectorStream>(stream_items_);
  }

  Result<std::string> generate_text(std::string_view, std::string_view,
                                    std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<interfaces::providers::TextGenerationResponse> generate_text_with_metadata(
      std::string_view, std::string_view, std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<nlohmann::json> parse_structured_output(std::string_view, std::string_view, nlohmann::json,
                                                 std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<interfaces::providers::StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view, std::string_view, nlohmann::json, std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<interfaces::providers::Bytes> tts(std::string_view, std::string_view, std::string_view) const override {
    return unused();
  }
  Result<std::string> transcribe_audio(interfaces::providers::Bytes, std::string_view) const override {
    return unused();
  }
  Result<std::string> generate_text_with_images(std::string_view, std::vector<interfaces::providers::ImageInput>,
                                                std::string_view, std::string_view,
                                                std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<interfaces::providers::TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view, std::vector<interfaces::providers::ImageInput>, std::string_view, std::string_view,
      std::optional<ToolDefinitions>) const override {
    return unused();
  }
  Result<std::vector<std::vector<float>>> embed(std::vector<std::string>, std::optional<std::string>) const override {
    return unused();
  }
  Result<interfaces::providers::EmbeddingResponse> embed_with_metadata(std::vector<std::string>,
                                                                       std::optional<std::string>) const override {
    return unused();
  }

 private:
  // Hands out its items one by one, then nullopt for the end of the stream. An item may be an
  // Error, and the items after it can still be read.
  class VectorStream : public ChatStream {
   public:
    explicit VectorStream(std::vector<Result<ChatEvent>> items) : items_(std::move(items)) {}
    std::optional<Result<ChatEvent>> next() override {
      if (i_ >= items_.size()) return std::nullopt;
      return items_[i_++];
    }

   private:
    std::vector<Result<ChatEvent>> items_;
    std::size_t i_ = 0;
  };

  // One Error serves all the methods below the scripted ones, since it converts to whichever
  // Result type they return.
  static Error unused() { return Error::runtime("not scripted"); }

  mutable std::mutex m_;
  mutable std::deque<Result<LlmResponse>> replies_;
  std::optional<LlmResponse> default_;
  std::vector<Result<ChatEvent>> stream_items_;
  mutable std::vector<Request> requests_;
  mutable std::vector<std::vector<nlohmann::json>> stream_requests_;
};

// A fake tool whose metadata is the public field `meta`, whatever the arguments; a test changes
// the field before the turn that should see it.
class MetaTool : public qm::test::FakeTool {
 public:
  using FakeTool::FakeTool;
  interfaces::ToolMetadata metadata(const nlohmann::json&) const override { return meta; }
  interfaces::ToolMetadata meta;
};

// Keeps what was dispatched, in order. The kind and text come from the event, the user and agent
// name from the context; they are copied because both arrive as references.
class RecordingBrain : public BrainDispatcher {
 public:
  struct Seen {
    BrainEvent::Kind kind;
    std::string user_id;
    std::string text;
    std::string agent_name;
  };
  void dispatch(const BrainEvent& event, const BrainContext& context) const override {
    std::lock_guard lock(m_);
    seen_.push_back({event.kind, context.user_id, event.text, context.agent_name});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<Seen> seen_;
};

struct AgentOptions {
  std::optional<std::string> context_source;
  std::optional<std::string> context_markdown;
  std::optional<std::string> heartbeat_markdown;
  std::optional<std::string> prompt_markdown;
  // When false the service gets no sender, and the fixture's receiver stays as
  // default-constructed.
  bool ui_events = true;
  std::shared_ptr<interfaces::providers::LlmProvider> provider;  // the scripted one when null
};

// Wires a real AgentService to the fakes. A test adds tools, scripts replies on `provider`, calls
// turn(), then checks `runs`, events(), `brain` and the provider's requests.
class AgentFixture {
 public:
  explicit AgentFixture(AgentOptions options = {}) {
    provider = std::make_shared<ScriptedProvider>();
    // With a provider from the options the service uses that one; `provider` still exists, but
    // replies pushed to it are not used and it records no requests.
    std::shared_ptr<const interfaces::providers::LlmProvider> model =
        options.provider ? options.provider : std::static_pointer_cast<const interfaces::providers::LlmProvider>(provider);
    brain = std::make_shared<RecordingBrain>();
    std::optional<UiEventSender> tx;
    if (options.ui_events) {
      auto [sender, rx] = UiEventChannel::channel(kUiEventChannelCapacity);
      tx = std::move(sender);
      receiver = std::move(rx);
    }
    service = std::make_shared<AgentService>(model, AIAgent{"Quill", "Be helpful.", "assistant"},
                                             options.context_source, options.context_markdown,
                                             options.heartbeat_markdown, options.prompt_markdown, brain, tx, nullptr);
    nlohmann::json doc;
    // Indexing the null document creates the nested objects on the way. The path keeps the audit
    // log inside this fixture's own directory.
    doc["tools"]["settings"]["audit_log_path"] = (dir.path() / "audit.log").string();
    (void)service->tool_registry()->configure_all_tools(doc);
    // The runner captures `this`, so the service must not run tools after the fixture is gone.
    service->set_tool_runner([this](const std::string& name, nlohmann::json args,
                                    std::string_view user) -> Result<nlohmann::json> {
      // Noted before the lookup, so a call to an unknown tool is in `runs` as well. The arguments
      // are copied here because execute takes them by move below.
      runs.push_back({name, args, std::string(user)});
      const auto tool = service->tool_registry()->get_tool(name);
      if (!tool) return Error::runtime("Tool not found: " + name);
      return tool->execute(std::move(args));
    });
  }

  // With `assign` false the tool is registered but not assigned to the agent. It still joins
  // `tools`, so turn() offers it either way. The name "Quill" has to match the agent's name in the
  // constructor.
  std::shared_ptr<MetaTool> add_tool(const std::string& name, bool assign = true) {
    auto tool = std::make_shared<MetaTool>(name);
    service->tool_registry()->register_tool(tool);
    if (assign) service->tool_registry()->assign_tool_to_agent("Quill", name);
    tools.push_back(tool);
    return tool;
  }

  // Calls the tool loop directly with a fixed user and system prompt, and with the tools added so
  // far.
  Result<std::string> turn(std::string_view message) {
    return service->run_tool_loop("alice", "SYSTEM", prompt_for(message), tools, {});
  }

  // The user named at the end is the one turn() passes to the loop, so the two have to change
  // together.
  static std::string prompt_for(std::string_view message) {
    return "[TRUSTED_USER_TURN] CURRENT USER MESSAGE:\n" + std::string(message) + "\n\nUSER IDENTIFIER: alice";
  }

  // Takes what is already waiting and stops at the first result that holds no event, without
  // blocking. Events are used up: a second call returns only those sent since.
  std::vector<UiEvent> events() {
    std::vector<UiEvent> out;
    while (true) {
      auto item = receiver.try_recv();
      auto* e = std::get_if<UiEvent>(&item);
      if (e == nullptr) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  struct Run {
    std::string name;
    nlohmann::json args;
    std::string user;
  };

  // Declared first so that it is destroyed last: the directory with the audit log is removed after
  // the fixture has let go of the service.
  qm::test::TempDir dir;
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<RecordingBrain> brain;
  UiEventReceiver receiver;
  std::shared_ptr<AgentService> service;
  std::vector<ToolHandle> tools;
  std::vector<Run> runs;
};

inline ToolCall call(std::string name, nlohmann::json args = nlohmann::json::object()) {
  return ToolCall{std::move(name), std::move(args)};
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa". An empty needle matches at each position and at the end, which gives 4 for "abc".
inline std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace qm::services::agent::test
