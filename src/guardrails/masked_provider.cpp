#include "guardrails/masked_provider.h"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace qm::guardrails {
namespace {

using interfaces::providers::Bytes;
using interfaces::providers::ChatStream;
using interfaces::providers::EmbeddingResponse;
using interfaces::providers::ImageInput;
using interfaces::providers::LlmProvider;
using interfaces::providers::LlmProviderHandle;
using interfaces::providers::LlmResponse;
using interfaces::providers::StructuredGenerationResponse;
using interfaces::providers::TextGenerationResponse;
using interfaces::providers::ToolDefinitions;

// What has been masked already, so that each text is masked once: whole
// texts (system prompts, chat messages) by the held values' own memory, tool
// definitions whole by their content, and a prompt that grows (a turn's
// next request is its last one with the step's blocks after it) by the
// prompt it grew from, only its new part masked. Texts are compared whole,
// not only by their hashes: one user's text never stands in for another's.
class MaskMemo {
 public:
  explicit MaskMemo(const HeldSecrets& secrets) : secrets_(secrets) {}

  // Whole texts are remembered by the held values themselves.
  std::string text(std::string_view t) const { return secrets_.mask_text(t); }

  // A tool definition masked once while it and the held values stay; one
  // that holds none goes as it was given, with no copy made.
  void definition(nlohmann::json& def) {
    const std::uint64_t fingerprint = secrets_.fingerprint();
    const std::size_t hash = std::hash<nlohmann::json>{}(def);
    {
      std::lock_guard lock(mutex_);
      const auto [first, last] = definitions_.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        if (it->second.fingerprint != fingerprint || it->second.original != def) continue;
        if (it->second.masked) def = *it->second.masked;
        return;
      }
    }
    Definition kept{def, fingerprint, std::nullopt};
    nlohmann::json masked = map_strings(def, [this](std::string_view s) { return text(s); });
    if (masked != def) {
      kept.masked = masked;
      def = std::move(masked);
    }
    std::lock_guard lock(mutex_);
    if (definitions_.size() >= kMaxDefinitions) definitions_.clear();
    definitions_.emplace(hash, std::move(kept));
  }

  std::string prompt(std::string_view t) {
    std::optional<HeldSecrets::Growth> from;
    std::size_t from_size = 0;
    {
      std::lock_guard lock(mutex_);
      // The longest earlier prompt this one starts with.
      for (auto it = prompts_.begin(); it != prompts_.end(); ++it) {
        const std::size_t size = it->original.size();
        if (size > t.size() || (from && size <= from_size)) continue;
        if (t.compare(0, size, it->original) != 0) continue;
        from = it->growth;
        from_size = size;
      }
    }
    const bool grows = from && secrets_.current(*from);
    HeldSecrets::Growth grown = grows ? std::move(*from) : secrets_.start();
    if (!grows) from_size = 0;
    // The rest by its parts, each read once while the held values stay: a
    // new turn's prompt shares most of its blocks (history, instructions,
    // tool summaries) with earlier ones. A stretch of parts never seen
    // before (a tool's answer, a document, a new turn's own lines) is read
    // as one: read alone, each would have its seam with the next read too,
    // as many bytes again as the parts. A part seen before only inside such
    // a stretch is read and kept alone: it stood beside other text once and
    // may again (the fixed blocks of every turn's prompt).
    for (std::size_t at = from_size; at < t.size();) {
      std::size_t end = part_end(t, at);
      if (!known(t.substr(at, end - at)) && !seen(t.substr(at, end - at))) {
        while (end < t.size()) {
          const std::size_t next = part_end(t, end);
          const std::string_view after = t.substr(end, next - end);
          if (known(after) || seen(after)) break;
          end = next;
        }
        for (std::size_t cut = at; cut < end;) {
          const std::size_t next = part_end(t, cut);
          see(t.substr(cut, next - cut));
          cut = next;
        }
      }
      const std::string_view part = t.substr(at, end - at);
      const HeldSecrets::Growth read = this->part(part);
      if (grown.text().empty()) {
        grown = secrets_.grow_by(std::move(grown), read, part, t.substr(0, end));
      } else {
        // The seams of parts that stood together before are read once too.
        const HeldSecrets::Growth seam = remembered(seams_, seam_bytes_, secrets_.seam_between(grown, read),
                                                    [&](std::string_view s) { return secrets_.seam_read(s); });
        grown = secrets_.grow_by(std::move(grown), read, part, t.substr(0, end), &seam);
      }
      at = end;
    }
    std::string masked = grown.text();
    std::lock_guard lock(mutex_);
    // The prompt grown from is kept as well: another turn may grow from it too.
    prompts_.push_front(Prompt{std::string(t), std::move(grown)});
    prompt_bytes_ += t.size() + masked.size();
    while (prompts_.size() > kMaxPrompts || (prompts_.size() > 1 && prompt_bytes_ > kMaxPromptBytes)) {
      prompt_bytes_ -= prompts_.back().original.size() + prompts_.back().growth.text().size();
      prompts_.pop_back();
    }
    return masked;
  }

 private:
  // Where the part of a prompt from `at` ends: after a line once it is
  // kMinPart long, where the bytes that end the line say so, or at the
  // blank line that ends a block once it is kMinBlock long, so that the
  // same blocks and lines are cut the same way wherever they stand: a
  // turn's own lines (its history, its message) do not take the fixed
  // blocks beside them (instructions, tools) into a part of their own.
  static std::size_t part_end(std::string_view t, std::size_t at) {
    std::size_t end = t.size();
    for (std::size_t i = t.find('\n', at + kMinPart); i != std::string_view::npos; i = t.find('\n', i + 1)) {
      std::uint32_t h = 2166136261u;
      for (std::size_t k = i >= 16 ? i - 16 : 0; k < i; ++k) h = (h ^ static_cast<unsigned char>(t[k])) * 16777619u;
      if ((h & 3u) == 0) {
        end = i + 1;
        break;
      }
    }
    const std::size_t blank = t.find("\n\n", at + kMinBlock - 2);
    return blank != std::string_view::npos && blank + 2 < end ? blank + 2 : end;
  }

  HeldSecrets::Growth part(std::string_view t) {
    return remembered(parts_, part_bytes_, t, [&](std::string_view p) { return secrets_.part_of(p); });
  }
  // Whether a part has stood in a stretch read as one: by its hash alone,
  // which decides only how a prompt is read, never what it masks to.
  bool seen(std::string_view t) {
    std::lock_guard lock(mutex_);
    return seen_.contains(std::hash<std::string_view>{}(t));
  }
  void see(std::string_view t) {
    std::lock_guard lock(mutex_);
    if (seen_.size() >= kMaxSeen) seen_.clear();
    seen_.insert(std::hash<std::string_view>{}(t));
  }
  // Whether a part has been read under the values held now.
  bool known(std::string_view t) {
    const std::uint64_t fingerprint = secrets_.fingerprint();
    std::lock_guard lock(mutex_);
    const auto [first, last] = parts_.equal_range(std::hash<std::string_view>{}(t));
    for (auto it = first; it != last; ++it) {
      if (it->second.original == t && it->second.growth.made_under(fingerprint)) return true;
    }
    return false;
  }

  struct Prompt;
  // What `read` gives for `t`, remembered by its bytes under the values held.
  template <class Read>
  HeldSecrets::Growth remembered(std::unordered_multimap<std::size_t, Prompt>& memo, std::size_t& bytes,
                                 std::string_view t, Read&& read);

  struct Definition {
    nlohmann::json original;
    std::uint64_t fingerprint;
    std::optional<nlohmann::json> masked;  // none when it holds no value
  };
  struct Prompt {
    std::string original;
    HeldSecrets::Growth growth;
  };
  static constexpr std::size_t kMinPart = 512;
  static constexpr std::size_t kMinBlock = 64;
  static constexpr std::size_t kMaxSeen = 1 << 16;
  static constexpr std::size_t kMaxTexts = 8192;
  static constexpr std::size_t kMaxTextBytes = 16 << 20;
  // The tools of a few agents and of their reloads.
  static constexpr std::size_t kMaxDefinitions = 1024;
  // A turn or two of each of the users working at once.
  static constexpr std::size_t kMaxPrompts = 32;
  static constexpr std::size_t kMaxPromptBytes = 48 << 20;

  const HeldSecrets& secrets_;
  std::mutex mutex_;
  std::unordered_multimap<std::size_t, Definition> definitions_;
  std::unordered_multimap<std::size_t, Prompt> parts_;
  std::size_t part_bytes_ = 0;
  std::unordered_set<std::size_t> seen_;
  std::unordered_multimap<std::size_t, Prompt> seams_;
  std::size_t seam_bytes_ = 0;
  std::deque<Prompt> prompts_;  // the latest first
  std::size_t prompt_bytes_ = 0;
};

template <class Read>
HeldSecrets::Growth MaskMemo::remembered(std::unordered_multimap<std::size_t, Prompt>& memo, std::size_t& bytes,
                                         std::string_view t, Read&& read) {
  const std::uint64_t fingerprint = secrets_.fingerprint();
  const std::size_t hash = std::hash<std::string_view>{}(t);
  {
    std::lock_guard lock(mutex_);
    const auto [first, last] = memo.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second.original == t && it->second.growth.made_under(fingerprint)) return it->second.growth;
    }
  }
  HeldSecrets::Growth got = read(t);
  std::lock_guard lock(mutex_);
  if (memo.size() >= kMaxTexts || bytes > kMaxTextBytes) {
    memo.clear();
    bytes = 0;
  }
  bytes += t.size() + got.text().size();
  memo.emplace(hash, Prompt{std::string(t), got});
  return got;
}

class MaskedProvider final : public LlmProvider {
 public:
  MaskedProvider(LlmProviderHandle inner, std::shared_ptr<const HeldSecrets> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)), memo_(std::make_unique<MaskMemo>(*secrets_)) {}

  const HeldSecrets* secrets() const { return secrets_.get(); }

  Result<std::string> generate_text(std::string_view prompt, std::string_view system_prompt,
                                    std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text(prompt_of(prompt), text(system_prompt), defs(std::move(tools)));
  }
  Result<LlmResponse> generate_with_tools(std::string_view prompt, std::string_view system_prompt,
                                          ToolDefinitions tools) const override {
    return inner_->generate_with_tools(prompt_of(prompt), text(system_prompt), definitions(std::move(tools)));
  }
  Result<TextGenerationResponse> generate_text_with_metadata(std::string_view prompt, std::string_view system_prompt,
                                                             std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text_with_metadata(prompt_of(prompt), text(system_prompt), defs(std::move(tools)));
  }
  std::unique_ptr<ChatStream> chat_stream(std::vector<nlohmann::json> messages,
                                          std::optional<ToolDefinitions> tools) const override {
    return inner_->chat_stream(json_list(std::move(messages)), defs(std::move(tools)));
  }
  Result<nlohmann::json> parse_structured_output(std::string_view prompt, std::string_view system_prompt,
                                                 nlohmann::json schema,
                                                 std::optional<ToolDefinitions> tools) const override {
    return inner_->parse_structured_output(prompt_of(prompt), text(system_prompt), masked(schema),
                                           defs(std::move(tools)));
  }
  Result<StructuredGenerationResponse> parse_structured_output_with_metadata(
      std::string_view prompt, std::string_view system_prompt, nlohmann::json schema,
      std::optional<ToolDefinitions> tools) const override {
    return inner_->parse_structured_output_with_metadata(prompt_of(prompt), text(system_prompt), masked(schema),
                                                         defs(std::move(tools)));
  }
  Result<Bytes> tts(std::string_view words, std::string_view voice, std::string_view format) const override {
    return inner_->tts(text(words), voice, format);
  }
  Result<std::string> transcribe_audio(Bytes audio, std::string_view format) const override {
    return inner_->transcribe_audio(std::move(audio), format);
  }
  Result<std::string> generate_text_with_images(std::string_view prompt, std::vector<ImageInput> images,
                                                std::string_view system_prompt, std::string_view detail,
                                                std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text_with_images(prompt_of(prompt), std::move(images), text(system_prompt), detail,
                                             defs(std::move(tools)));
  }
  Result<TextGenerationResponse> generate_text_with_images_with_metadata(
      std::string_view prompt, std::vector<ImageInput> images, std::string_view system_prompt,
      std::string_view detail, std::optional<ToolDefinitions> tools) const override {
    return inner_->generate_text_with_images_with_metadata(prompt_of(prompt), std::move(images), text(system_prompt),
                                                           detail, defs(std::move(tools)));
  }
  Result<std::vector<std::vector<float>>> embed(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override {
    return inner_->embed(texts_of(std::move(texts)), std::move(model));
  }
  Result<EmbeddingResponse> embed_with_metadata(std::vector<std::string> texts,
                                                std::optional<std::string> model) const override {
    return inner_->embed_with_metadata(texts_of(std::move(texts)), std::move(model));
  }

 private:
  std::string text(std::string_view t) const { return memo_->text(t); }
  std::string prompt_of(std::string_view t) const { return memo_->prompt(t); }
  nlohmann::json masked(const nlohmann::json& value) const {
    return map_strings(value, [this](std::string_view t) { return text(t); });
  }
  std::vector<nlohmann::json> json_list(std::vector<nlohmann::json> values) const {
    for (auto& v : values) v = masked(v);
    return values;
  }
  ToolDefinitions definitions(ToolDefinitions tools) const {
    for (auto& def : tools) memo_->definition(def);
    return tools;
  }
  std::optional<ToolDefinitions> defs(std::optional<ToolDefinitions> tools) const {
    if (!tools) return tools;
    return definitions(std::move(*tools));
  }
  std::vector<std::string> texts_of(std::vector<std::string> texts) const {
    for (auto& t : texts) t = text(t);
    return texts;
  }

  LlmProviderHandle inner_;
  std::shared_ptr<const HeldSecrets> secrets_;
  std::unique_ptr<MaskMemo> memo_;
};

}  // namespace

LlmProviderHandle mask_held_secrets(LlmProviderHandle inner, std::shared_ptr<const HeldSecrets> secrets) {
  if (!secrets || !inner) return inner;
  // Masked once is enough: a text masked again would only cost the time.
  if (const auto* masked = dynamic_cast<const MaskedProvider*>(inner.get()); masked && masked->secrets() == secrets.get()) {
    return inner;
  }
  return std::make_shared<const MaskedProvider>(std::move(inner), std::move(secrets));
}

}  // namespace qm::guardrails
