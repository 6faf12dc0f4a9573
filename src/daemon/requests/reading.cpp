// The parts of reading outside the body parser: the content-type test, the
// buffering refusals and the table of all records.
#include <algorithm>
#include <cassert>

#include "daemon/requests/reading.h"
#include "daemon/requests/schema.h"

namespace qm::daemon {
namespace {

// RFC 7230 tchar.
bool is_token(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// std::equal is given no end for `b`, so the size test must come first to keep it from reading
// past `b`.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Parameters after the first ";": name=token or name="quoted", separated by
// ";" with optional spaces before a name or after a quoted value.
bool valid_parameters(std::string_view s, std::size_t start) {
  // `i` scans while `start` marks where the current name or value begins, so `i > start` means it
  // has at least one character. Text that ends in ";" or in spaces after it passes, as the loop
  // then finds nothing left.
  std::size_t i = start;
  while (start < s.size()) {
    // name
    for (;;) {
      if (i >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      // Moving `start` along with `i` lets only leading spaces through: in "a =b" the space comes
      // at i > start and fails the token test.
      if (c == ' ' && i == start) {
        start = ++i;
        goto next_parameter;
      }
      if (c == '=' && i > start) break;
      if (!is_token(c)) return false;
      ++i;
    }
    start = ++i;
    // value
    {
      bool quoted = false;
      for (;;) {
        if (i >= s.size()) {
          if (quoted) return false;
          start = s.size();
          break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (quoted) {
          if (c == '"' && i > start) {
            ++i;
            break;
          }
          if (c < 32 || c == 127) return false;
        } else if (c == '"' && i == start) {
          quoted = true;
          start = i + 1;
        } else if (c == ';' && i > start) {
          start = ++i;
          goto next_parameter;
        } else if (!is_token(c)) {
          return false;
        }
        ++i;
      }
      // `i` now stands just past the closing quote. Only spaces may come before the next ";" or
      // the end, so a="b" ;c=d passes and a="b"c does not.
      if (quoted) {
        for (;; ++i) {
          if (i >= s.size()) {
            start = s.size();
            break;
          }
          if (s[i] == ';') {
            start = ++i;
            break;
          }
          if (s[i] != ' ') return false;
        }
      }
    }
  next_parameter:;
  }
  return true;
}

bool is_json_media_type(std::string_view s) {
  // valid_parameters refuses only control characters inside quotes, so this pass is what keeps
  // bytes from 128 up out of a quoted value.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c >= 127)) return false;
  }
  std::size_t i = 0;
  while (i < s.size() && is_token(s[i])) ++i;
  if (i == 0 || i >= s.size() || s[i] != '/') return false;
  const std::string_view type = s.substr(0, i);
  const std::size_t sub_start = ++i;
  std::size_t plus = std::string_view::npos;
  std::size_t sub_end = s.size();
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A later "+" overwrites `plus`, so the suffix starts after the last one: in
    // "application/vnd.api+json" `sub_start` is 12, `plus` 19 and `sub_end` 24, leaving "json". A
    // "+" that opens the subtype counts as a plain token character.
    if (c == '+' && i > sub_start) {
      plus = i;
    } else if (c == ';' && i > sub_start) {
      sub_end = i;
      if (!valid_parameters(s, i + 1)) return false;
      break;
    } else if (!is_token(c)) {
      return false;
    }
  }
  const std::string_view subtype = s.substr(sub_start, sub_end - sub_start);
  const std::string_view suffix =
      plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1, sub_end - plus - 1);
  return equals_ignore_case(type, "application") &&
         (equals_ignore_case(subtype, "json") || equals_ignore_case(suffix, "json"));
}

// A function-local static, because Registrar objects in other source files call in during static
// initialisation, when a namespace-scope vector here might not be constructed yet.
std::vector<const Schema*>& registry() {
  static std::vector<const Schema*> records;
  return records;
}

}  // namespace

std::optional<Refusal> check_content_type(std::optional<std::string_view> content_type) {
  if (content_type && is_json_media_type(*content_type)) return std::nullopt;
  return Refusal{415, "Expected request with `Content-Type: application/json`"};
}

Refusal body_too_large() { return Refusal{413, "Failed to buffer the request body: length limit exceeded"}; }

Refusal body_not_received(std::string_view transport_error) {
  return Refusal{400, "Failed to buffer the request body: " + std::string(transport_error)};
}

// The span views the registry's own storage, which a later registration may reallocate, so take it
// once static initialisation is over.
std::span<const Schema* const> all_records() { return registry(); }

// Gives null for an unknown name; names match exactly, case included.
const Schema* find_record(std::string_view name) {
  for (const Schema* s : registry()) {
    if (s->name == name) return s;
  }
  return nullptr;
}

namespace detail {

std::string length_text(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Keeps the bare pointer without owning it, so the schema must outlive every use of the registry;
// QM_RECORD passes a function-local static.
void register_record(const Schema* schema) {
#ifndef NDEBUG
  for (const Field& f : schema->fields) {
    // Query strings carry only texts, integers and flags.
    assert(schema->source != Source::query || f.kind == Kind::text || f.kind == Kind::int64 ||
           f.kind == Kind::int32 || f.kind == Kind::uint64 || f.kind == Kind::flag);
  }
#endif
  registry().push_back(schema);
}

}  // namespace detail
}  // namespace qm::daemon
