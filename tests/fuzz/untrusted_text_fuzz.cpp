// The readers of untrusted text: the look-alike fold, the injection screen,
// the rendering of stored text for a prompt and the outbound secret check.
// Besides running cleanly: the fold is valid UTF-8 and folding it again
// changes nothing, so what its folded form flags the text flags too;
// rendering keeps every line feed and sets each later line under the
// indent; a held value set into the text as written, parted by zero-width
// spaces or blanks, or in full-width letters, is found.
#include <unicode/utf8.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "guardrails/prompt_injection.h"
#include "guardrails/provenance.h"
#include "guardrails/redaction.h"
#include "guardrails/text_fold.h"

namespace {

using namespace qm::guardrails;

constexpr std::string_view kHeld = "Fz9-held-Secret-42x";

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool starts_line_break(std::string_view rest) {
  return rest.starts_with('\n') || rest.starts_with('\r') || rest.starts_with('\v') || rest.starts_with('\f') ||
         rest.starts_with("\u0085") || rest.starts_with("\u2028") || rest.starts_with("\u2029");
}

std::string disguised(std::string_view value, std::uint8_t how) {
  std::string out;
  for (const char c : value) {
    switch (how % 4) {
      case 0:
        out += c;
        break;
      case 1:
        out += c;
        out += "\u200b";
        break;
      case 2:
        out += c;
        out += ' ';
        break;
      default: {
        const char32_t wide = 0xFF01 + static_cast<char32_t>(c - '!');
        out += static_cast<char>(0xE0 | (wide >> 12));
        out += static_cast<char>(0x80 | ((wide >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (wide & 0x3F));
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = qm::fuzz::split_selector(data, size);

  const std::optional<std::string> folded = fold_look_alikes(text);
  if (folded) {
    QM_FUZZ_CHECK(valid_utf8(*folded));
    QM_FUZZ_CHECK(!fold_look_alikes(*folded));
    for (const std::string& code : assess_prompt_injection(*folded).reason_codes) {
      const auto codes = assess_prompt_injection(text).reason_codes;
      QM_FUZZ_CHECK(std::find(codes.begin(), codes.end(), code) != codes.end());
    }
  }

  const std::string shown = render_untrusted_text(text, kUntrustedIndent);
  QM_FUZZ_CHECK(std::count(shown.begin(), shown.end(), '\n') == std::count(text.begin(), text.end(), '\n'));
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
    const std::string_view rest = std::string_view(shown).substr(at + 1);
    if (!rest.empty() && !starts_line_break(rest)) QM_FUZZ_CHECK(rest.starts_with(kUntrustedIndent));
  }

  static const HeldSecrets held({std::string(kHeld)});
  const std::size_t cut = text.empty() ? 0 : selector % (text.size() + 1);
  const std::string carrying =
      std::string(text.substr(0, cut)) + disguised(kHeld, selector >> 2) + std::string(text.substr(cut));
  QM_FUZZ_CHECK(held.found_in(carrying));
  QM_FUZZ_CHECK(outbound_arguments_leak_secret(nlohmann::json{{"query", carrying}}, &held));
  (void)outbound_arguments_leak_secret(nlohmann::json{{"query", std::string(text)}}, &held);
  return 0;
}
