/*
 * Walks a JSON document along dotted paths. parse_path splits the text into segments, which
 * find_value follows to read and assign_value follows to write. Both enter a list through
 * list_element, so they agree on which indices exist. They differ at a missing key: reading gives
 * up with nullptr, writing makes the key.
 */
#include "config_tool/document_path.h"

#include <charconv>

namespace qm::config_tool {
namespace {

// A list index: digits only, within the list.
template <class J>
J* list_element(J& list, const std::string& segment) {
  std::size_t index = 0;
  const char* end = segment.data() + segment.size();
  // from_chars on an unsigned type takes no sign and stops at the first character that is no
  // digit. So "-1" fails outright, "1x" stops before the end, and a number too large for size_t
  // sets ec. Leading zeros pass: "007" is entry 7.
  const auto [at, ec] = std::from_chars(segment.data(), end, index);
  if (segment.empty() || ec != std::errc() || at != end || index >= list.size()) return nullptr;
  return &list[index];
}

std::string kind_of(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::string: return "a text";
    case OJson::value_t::boolean: return "a flag";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
    case OJson::value_t::number_float: return "a number";
    case OJson::value_t::array: return "a list";
    default: return "a value";
  }
}

}  // namespace

bool is_list_index(std::string_view segment) {
  return !segment.empty() && segment.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    // The dot goes before every segment but the first, so no segments give an empty text.
    if (!out.empty()) out += '.';
    out += s;
  }
  return out;
}

std::string DocumentPath::text() const { return join_path(segments); }

Result<DocumentPath> parse_path(std::string_view text) {
  DocumentPath path;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view segment = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Catches an empty text, a leading dot, a doubled one as in "a..b", and a trailing one: for
    // "a." the next start equals the length, where substr still answers with an empty view.
    if (segment.empty()) {
      return Error::config("invalid path \"" + std::string(text) +
                           "\": write the keys joined by dots, such as openai.base_url");
    }
    path.segments.emplace_back(segment);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return path;
}

const OJson* find_value(const OJson& document, const DocumentPath& path) {
  const OJson* node = &document;
  for (const auto& segment : path.segments) {
    if (node->is_object()) {
      const auto it = node->find(segment);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      node = list_element(*node, segment);
      if (node == nullptr) return nullptr;
    } else {
      return nullptr;
    }
  }
  return node;
}

Result<void> assign_value(OJson& document, const DocumentPath& path, OJson value) {
  // Worked on a copy, so a path that fails half-way changes nothing.
  OJson changed = document;
  OJson* node = &changed;
  std::vector<std::string> walked;
  for (const auto& segment : path.segments) {
    // Holds for the document itself too: assigning "a.b" to a null document makes both objects.
    if (node->is_null()) {
      // A number names an entry of a list, which cannot be made here.
      if (is_list_index(segment)) {
        return Error::config(path.text() + ": there is no list at " + join_path(walked) +
                             "; set the whole list, as in [{...}]");
      }
      *node = OJson::object();
    }
    if (node->is_object()) {
      // A missing key is inserted here as null, which the next round turns into an object. At the
      // last segment the null is overwritten by the value. With "a.b" on {}, the steps are
      // {"a":null}, {"a":{"b":null}}, then the value.
      node = &(*node)[segment];
    } else if (node->is_array()) {
      OJson* element = list_element(*node, segment);
      if (element == nullptr) {
        return Error::config(path.text() + ": the list " + join_path(walked) + " has " +
                             std::to_string(node->size()) + " entries; \"" + segment +
                             "\" is none of their indices (0 is the first)");
      }
      node = element;
    } else {
      return Error::config(path.text() + ": " + join_path(walked) + " holds " + kind_of(*node) +
                           ", which has no member \"" + segment + "\"");
    }
    walked.push_back(segment);
  }
  *node = std::move(value);
  // Reached only after every segment was entered; each error above returns with the caller's
  // document untouched.
  document = std::move(changed);
  return {};
}

}  // namespace qm::config_tool
