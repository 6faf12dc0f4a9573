// Speech synthesis and transcription, each with its own fixed model.
#include "core/json_text.h"
#include "providers/openai/provider_settings.h"
#include "providers/openai/text_util.h"

namespace qm::providers::openai {

namespace {

// Both calls return a recorded key error before any request goes out, then hand the work to the
// client in the shared settings and pass its failures up through QM_TRY. Synthesis posts JSON and
// copies the reply body out as bytes; transcription posts a form and takes the `text` string out
// of a JSON reply. Neither changes the provider's state.
constexpr std::string_view kSpeechModel = "tts-1";
constexpr std::string_view kTranscriptionModel = "gpt-4o-mini-transcribe";
// Audio of the longest input the speech endpoint takes, in its largest
// format (uncompressed), is some 15 MB.
constexpr std::size_t kSpeechBodyLimit = std::size_t{32} << 20;

// The case is lowered first, so "PCM16" is sent as "pcm"; a name outside the table, the empty one
// included, becomes "mp3" rather than an error.
std::string_view speech_format(std::string_view format) {
  static constexpr struct {
    std::string_view name;
    std::string_view sent;
  } kFormats[] = {{"opus", "opus"}, {"aac", "aac"}, {"flac", "flac"}, {"wav", "wav"}, {"pcm", "pcm"}, {"pcm16", "pcm"}};
  const std::string lowered = unicode_lower(format);
  for (const auto& f : kFormats) {
    if (lowered == f.name) return f.sent;
  }
  return "mp3";
}

}  // namespace

Result<Bytes> OpenAiProvider::tts(std::string_view text, std::string_view voice, std::string_view format) const {
  if (settings_->key_error) return *settings_->key_error;
  const nlohmann::json request = {{"input", std::string(text)},
                                  {"model", kSpeechModel},
                                  {"voice", unicode_lower(voice)},
                                  {"response_format", speech_format(format)}};
  const auto audio = QM_TRY(settings_->client.post_json("/audio/speech", request, kSpeechBodyLimit));
  return Bytes(audio.begin(), audio.end());
}

Result<std::string> OpenAiProvider::transcribe_audio(Bytes audio, std::string_view format) const {
  if (settings_->key_error) return *settings_->key_error;
  const std::vector<FormPart> parts = {
      {"file", "audio." + std::string(format), std::string(audio.begin(), audio.end())},
      {"model", std::nullopt, std::string(kTranscriptionModel)},
      {"response_format", std::nullopt, "json"},
  };
  const auto body = QM_TRY(settings_->client.post_form("/audio/transcriptions", parts));
  const auto reply = json_text::parse_or_discarded(body);
  // A body that did not parse is no object either, so this one check covers broken JSON as well as
  // a missing or non-string `text`; an empty string still counts as a transcript.
  if (!reply.is_object() || !reply.contains("text") || !reply["text"].is_string()) {
    return Error::http("/audio/transcriptions reply could not be decoded: missing field `text`");
  }
  return reply["text"].get<std::string>();
}

}  // namespace qm::providers::openai
