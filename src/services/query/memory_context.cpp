/*
 * Filters and lays out what a turn recalls. Stored entries are first handled one by one, while
 * their own start still tells whose they are: the role is read, the user's entries can be left
 * out, and the text is rendered as untrusted. Only then are they joined into one history string,
 * which build_memory_context filters again line by line and puts between the due reminders and the
 * recalled memories. The functions are pure, and the order matters because a joined text no longer
 * shows where an entry begins.
 */
#include "services/query/memory_context.h"

#include <array>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/provenance.h"
#include "services/query/prompt_text.h"

namespace qm::services::query {
namespace {

// These phrases, like the markers below, are searched for in lower-cased text, so an entry with a
// capital letter would not match.
constexpr std::array<std::string_view, 7> kKeyWords = {
    "api key", "api_key", "authorization header", "missing api key", "no api key", "invalid api key",
    "need your api key"};
// These are the lower-cased heading and truncation mark that autonomy_context_block writes, so a
// stored copy is recognised by its beginning or by its cut end.
constexpr std::array<std::string_view, 3> kContextMarkers = {"context_doc:", "context_doc (authoritative):",
                                                             "[context_doc truncated]"};
constexpr std::string_view kStatusMarker = "all stores healthy";
constexpr std::string_view kNoActionMarker = "no action needed";
// The blank and comma around the last two are part of the match: "4 contacts, 2 deals, no action
// needed" counts, a bare "contacts" does not.
constexpr std::array<std::string_view, 4> kStatusCounts = {"open todos", "open reminders", " contacts,", " deals,"};
constexpr std::array<std::string_view, 4> kSemanticTopics = {"hackathon", "ravelmoor", "context", "agent hackathon"};

constexpr std::size_t kMinSemanticBytes = 12;
constexpr std::size_t kMinSemanticWords = 3;

// Matches substrings, not whole words: the needle "context" is also found in "contextual".
template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (const auto needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Words separated by Unicode white space, which trim() recognises.
std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length, because a wide space such as U+2003 takes three
    // bytes and trim() can recognise it only when it gets all of them.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A character cut off at the end of the text would otherwise move `i` past the size.
    len = std::min(len, s.size() - i);
    const bool space = text::trim(s.substr(i, len)).empty();
    if (!space && !in_word) ++words;
    in_word = !space;
    i += len;
  }
  return words;
}

}  // namespace

bool is_context_document_memory(std::string_view text) {
  return contains_any(guardrails::ascii_lower(text), kContextMarkers);
}

bool looks_like_autonomy_status_summary(std::string_view text) {
  const std::string lower = guardrails::ascii_lower(text);
  if (lower.find(kStatusMarker) != std::string::npos) return true;
  if (lower.find(kNoActionMarker) != std::string::npos) return contains_any(lower, kStatusCounts);
  return false;
}

bool should_skip_memory_line(std::string_view line) {
  if (contains_any(guardrails::ascii_lower(line), kKeyWords)) return true;
  if (is_context_document_memory(line)) return true;
  return looks_like_autonomy_status_summary(line);
}

bool should_include_semantic_memory(std::string_view message) {
  const std::string_view trimmed = text::trim(message);
  if (trimmed.empty()) return false;
  if (contains_any(lowered(trimmed), kSemanticTopics)) return true;
  // "fix my code" has three words but only 11 bytes and is not searched for; "fix the code" has 12
  // and is. A topic word above passes at any length.
  return trimmed.size() >= kMinSemanticBytes && count_words(trimmed) >= kMinSemanticWords;
}

std::string sanitize_history_entries(std::vector<std::string> entries) {
  std::string out;
  bool first = true;
  for (auto& entry : entries) {
    // The whole entry goes if any part of it matches, so no remainder of a multi-line document
    // copy stays behind.
    if (is_context_document_memory(entry) || looks_like_autonomy_status_summary(entry)) continue;
    // A flag is used instead of testing `out`, so that an empty first entry still gets its line
    // feed.
    if (!first) out += '\n';
    out += entry;
    first = false;
  }
  return out;
}

// For "[time] user: hi" the rest after the bracket is "user: hi" and the role is "user". The
// result is a view into the entry and lives no longer than it does.
std::optional<std::string_view> history_entry_role(std::string_view entry) {
  if (entry.empty() || entry.front() != '[') return std::nullopt;
  const auto close = entry.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = entry.substr(close + 2);
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view role = rest.substr(0, colon);
  for (char c : role) {
    // A role is lower-case letters and underscores only, so "[time] see this: x" has none: "see
    // this" holds a blank.
    if ((c < 'a' || c > 'z') && c != '_') return std::nullopt;
  }
  return role;
}

std::string render_memory_entry(std::string_view entry) {
  // Stays 0 when the entry has no time at its start; the whole text is then rendered as untrusted.
  std::size_t start = 0;
  // The memory writes the time as digits, hyphens, a blank and a colon.
  if (const auto close = entry.find("] "); !entry.empty() && entry.front() == '[' && close != std::string_view::npos &&
                                           entry.substr(1, close - 1).find_first_not_of("0123456789-: ") ==
                                               std::string_view::npos) {
    start = close + 2;
    // The role begins right after "] ", so its length plus two for ": " lands on the first byte of
    // the message.
    if (const auto role = history_entry_role(entry)) start += role->size() + 2;
  }
  std::string out(entry.substr(0, start));
  out += guardrails::render_untrusted_text(entry.substr(start), guardrails::kUntrustedIndent);
  return out;
}

std::string last_user_message(const std::vector<std::string>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto role = history_entry_role(*it);
    // An entry without a role compares unequal too and is passed over, so the role can be
    // dereferenced below.
    if (role != "user") continue;
    // history_entry_role read the role right after the entry's "] ".
    const std::size_t start = it->find("] ") + 2 + role->size() + 2;
    return it->substr(start);
  }
  return {};
}

std::vector<std::string> entries_to_screen(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (history_entry_role(entry) != "user") out.push_back(entry);
  }
  return out;
}

std::string build_memory_context(std::string history, std::vector<std::string> memories,
                                 std::optional<std::string> due_reminders) {
  std::string out;
  if (due_reminders && !due_reminders->empty()) {
    out += *due_reminders;
    out += "\n\n";
  }
  if (!history.empty()) {
    std::string kept;
    bool first = true;
    std::string_view rest = history;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // Only a line that ended in a line feed loses its carriage return; one at the very end of
      // the text is kept.
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Here a single line is dropped and its neighbours stay, while a recalled memory below is
      // left out whole.
      if (should_skip_memory_line(line)) continue;
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (!text::trim(kept).empty()) out += kept;
  }
  if (!memories.empty()) {
    if (!out.empty()) out += "\n\n";
    out += kRelevantMemoryHeader;
    for (const auto& memory : memories) {
      if (should_skip_memory_line(memory)) continue;
      out += "- ";
      out += memory;
      out += '\n';
    }
  }
  return out;
}

}  // namespace qm::services::query
