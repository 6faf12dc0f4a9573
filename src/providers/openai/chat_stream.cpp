// The chat stream: one ordinary request, sent on the first next(), whose
// whole reply is handed out as a text event and an end event.
#include <deque>

#include "providers/openai/provider_settings.h"

namespace qm::providers::openai {

namespace {

using interfaces::providers::ChatEvent;

class BufferedChatStream final : public ChatStream {
 public:
  BufferedChatStream(std::shared_ptr<const OpenAiProvider::Settings> settings, std::vector<nlohmann::json> messages)
      : settings_(std::move(settings)), messages_(std::move(messages)) {}

  // The first call blocks for the whole request, and later ones only empty the queue. A reply of
  // "hi" gives a content event, a message_end event and then nullopt; a failure gives one error
  // and then nullopt, with no message_end.
  std::optional<Result<ChatEvent>> next() override {
    if (!started_) {
      // Set before run(), so the request is attempted once whatever its result.
      started_ = true;
      run();
    }
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  static std::optional<std::string> text_member(const nlohmann::json& m, const char* key) {
    if (!m.is_object()) return std::nullopt;
    const auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  // A missing or non-string role counts as "user", and any role other than "system" goes out as a
  // user message. Messages without a non-empty text content are left out.
  Result<ChatCompletionRequest> build() {
    ChatCompletionRequest request;
    request.model = settings_->model;
    for (const auto& m : messages_) {
      const std::string role = text_member(m, "role").value_or("user");
      const auto content = text_member(m, "content");
      if (!content || content->empty()) continue;
      if (role == "system") {
        if (auto system = QM_TRY(build_system_message(*content))) request.messages.push_back(std::move(*system));
      } else {
        request.messages.push_back(QM_TRY(build_user_text_message(*content)));
      }
    }
    // The history is not needed after this, so its memory is freed before the request is sent. A
    // second build() would find no messages.
    messages_.clear();
    return request;
  }

  // Each path queues at least one item, so the first next() yields either an event or an error.
  void run() {
    auto request = build();
    if (!request.ok()) {
      items_.emplace_back(std::move(request).error());
      return;
    }
    auto outcome = chat_create_with_fallback(*settings_, std::move(request).value());
    if (!outcome.ok()) {
      items_.emplace_back(std::move(outcome).error());
      return;
    }
    // Checked before reading the text, so that a reply without an answer becomes an error instead
    // of a normal end with no content.
    if (auto answered = require_first_choice(*outcome); !answered.ok()) {
      items_.emplace_back(std::move(answered).error());
      return;
    }
    std::string text;
    if (const auto* raw = outcome->raw()) {
      text = extract_text_from_value(*raw).value_or(std::string());
    } else {
      text = extract_text_from_response(*outcome->typed()).value_or(std::string());
    }
    if (!text.empty()) items_.emplace_back(ChatEvent{"content", std::move(text), std::nullopt, std::nullopt});
    items_.emplace_back(ChatEvent{"message_end", std::nullopt, "stop", std::nullopt});
  }

  // Shared ownership keeps the settings alive if the stream outlives its provider.
  std::shared_ptr<const OpenAiProvider::Settings> settings_;
  std::vector<nlohmann::json> messages_;
  bool started_ = false;
  std::deque<Result<ChatEvent>> items_;
};

}  // namespace

// Nothing is sent here, so request errors surface from next(). The tool definitions are not used.
std::unique_ptr<ChatStream> OpenAiProvider::chat_stream(std::vector<nlohmann::json> messages,
                                                        std::optional<ToolDefinitions> /*tools*/) const {
  return std::make_unique<BufferedChatStream>(settings_, std::move(messages));
}

}  // namespace qm::providers::openai
