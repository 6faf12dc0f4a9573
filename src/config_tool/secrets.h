// Where secrets stand in the configuration document, and the two ways the
// configuration program keeps them out of sight: masked for display, or
// swapped for numbered placeholders in a copy a person edits and put back
// afterwards, so no secret reaches the screen, the editor or its files.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config_tool/document_path.h"

namespace qm::config_tool {

// What is secret about the value at a path.
enum class Secrecy {
  None,
  Whole,  // the value itself: API keys, tokens, PATs, passwords, header values
  Text,   // texts that may carry one: addresses (user-info, token= queries), bearer and key patterns
};

// API keys of the model endpoints and the addresses of the typed sections
// are listed; under the free sections (`tools`, `brains`) every member whose
// key reads like a secret, every header value and every text is judged.
Secrecy secrecy_of(const std::vector<std::string>& path);

// The marker masked values are shown as.
inline constexpr std::string_view kMask = "[REDACTED]";

// A copy for display: whole secrets as the marker, texts with their secret
// parts masked. Empty and blank values stay, so an empty key shows as empty.
OJson masked(const OJson& document);

// The first secret field that holds the display marker or a placeholder: a
// document copied from the masked display or from an edit, which must not
// replace the secrets it hides.
std::optional<std::string> find_masked_field(const OJson& document);

class SecretPlaceholders {
 public:
  // The document with every secret value (one with any secret part) swapped
  // for "[secret #N]"; the values are kept here.
  OJson hide(const OJson& document);
  // Every placeholder put back as the value it stands for, wherever it now
  // stands. A Config error names a secret field holding an altered one.
  Result<OJson> restore(const OJson& edited) const;

 private:
  std::vector<OJson> values_;
};

}  // namespace qm::config_tool
