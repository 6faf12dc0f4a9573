// What a candidate configuration document becomes before it may be saved:
// read, normalised and validated by the daemon's own rules, or refused with
// the message and the field it concerns.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config_tool/document_path.h"

namespace qm::config_tool {

struct Refusal {
  std::string message;
  std::string field;  // empty when the message names no single field
};

struct CheckedDocument {
  config::Config config;            // normalised and valid: what is saved
  std::vector<std::string> notes;   // values the daemon's rules changed (secrets masked)
};

// Refused as well, beyond what the daemon's reading rejects: a key it would
// drop unread (outside `tools` and `brains`), a source naming a file that
// cannot be read (the daemon would take an empty text), a secret field
// holding the display mask, and a database file setting whose file the
// daemon could not make (a directory, or a file where its directory belongs).
std::variant<CheckedDocument, Refusal> check_document(const OJson& candidate);

// The field a reading error of this document concerns: the deepest member
// that fails alone with the same message; empty when none does.
std::string locate_reading_error(const OJson& document);

}  // namespace qm::config_tool
