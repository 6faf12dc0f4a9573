// Reading JSON text that comes from outside the process (model replies, tool
// arguments, connector and web replies, stored documents) with a bound on
// its nesting. The parser itself is iterative, but copying, writing and
// comparing a value recurse, as does every walker of ours (redaction, the
// gate's probes, argument normalisation): a value nested a million deep
// overflows the stack. Text deeper than the bound never becomes a value.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::json_text {

// Arrays and objects nested inside each other, the outermost counting as one.
// The deepest documents the daemon reads for real (tool schemas of MCP
// servers, configuration, the model's reply envelope) stay far below it.
inline constexpr std::size_t kMaxDepth = 128;

// Whether an array or object opens beyond `max_depth` levels; brackets inside
// strings do not count.
bool nests_deeper_than(std::string_view text, std::size_t max_depth = kMaxDepth);

// "JSON nested deeper than 128 levels", for callers that word their own errors.
std::string too_deep_message(std::size_t max_depth = kMaxDepth);

// The text as one JSON value, or a Serialization error: the parser's message
// for text that is not JSON, too_deep_message() for text nested too deep.
Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth = kMaxDepth);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth = kMaxDepth);

// In place of parse(text, nullptr, false): a discarded value when the text is
// not JSON or is nested too deep.
nlohmann::json parse_or_discarded(std::string_view text, std::size_t max_depth = kMaxDepth);
nlohmann::ordered_json parse_ordered_or_discarded(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace qm::json_text
