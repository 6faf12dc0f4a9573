// The planning tool's reading of steps: the normaliser that turns whatever
// shape the model sent into one array of canonical step objects, the title
// and reference readers, and the notes of the to-do item made from a step.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include "core/text.h"
#include "core/json_int.h"
#include "planning/step_refs.h"
#include "tools/planning_tool.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using planning::ascii_lower;

constexpr const char* kNotAnArray = "steps must be an array";
constexpr const char* kNoTitle = "each step must include title/description/name/text";

// Only a to z change, so the bytes of non-ASCII UTF-8 text pass through and the locale has no
// effect.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The value of the first of the keys the object has, whatever that value is.
const json* first_present(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (std::string_view key : keys) {
    // Presence alone decides, so a null or ill-typed value still hides later aliases:
    // {"description": null, "details": "x"} gives the null, and normalize_step then writes no
    // description. The pointer leads into obj and is valid only as long as obj is.
    if (auto it = obj.find(key); it != obj.end()) return &*it;
  }
  return nullptr;
}

// Null for a value that is not a string, which lets callers go on to another key where
// first_present would have stopped.
const json* string_at(const json& obj, std::string_view key) {
  const json* v = first_present(obj, {key});
  return v && v->is_string() ? v : nullptr;
}

// A JSON integer (no fraction or exponent) within the signed 64-bit range.
std::optional<std::int64_t> integer_value(const json* v) { return v ? json_int64(*v) : std::nullopt; }

// Zero and negative numbers count as absent, so 0 story points leave the field out of the step.
std::optional<std::int64_t> positive_integer(const json* v) {
  auto n = integer_value(v);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

std::optional<std::string> nonblank_trimmed(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Falls back to "human" for anything unknown: " AI " gives "agent", "bob" gives "human".
std::string owner_word(const json* v) {
  if (!v || !v->is_string()) return "human";
  const std::string w = ascii_lower(text::trim(v->get_ref<const std::string&>()));
  return w == "ai" || w == "assistant" || w == "agent" ? "agent" : "human";
}

// There is no branch for "p2" because it ends at "normal", as does every unrecognised word.
std::string priority_word(const json* v) {
  if (!v || !v->is_string()) return "normal";
  const std::string w = ascii_lower(text::trim(v->get_ref<const std::string&>()));
  if (w == "p0" || w == "urgent") return "urgent";
  if (w == "p1" || w == "high") return "high";
  if (w == "p3" || w == "low") return "low";
  return "normal";
}

// Has no fallback, unlike owner and priority: " xl " gives "XL", while "huge" gives nothing and
// the size is left out.
std::optional<std::string> size_word(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string w = ascii_upper(text::trim(v->get_ref<const std::string&>()));
  for (std::string_view s : {"XS", "S", "M", "L", "XL", "XXL"}) {
    if (w == s) return w;
  }
  return std::nullopt;
}

// Appends skip texts already present, so first appearance decides the order.
void push_unique(std::vector<std::string>& out, std::string ref) {
  // The comparison is exact, so text has to be lower-cased before it gets here for "A1" and "a1"
  // to count as one.
  if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
}

// Raw references, as the model wrote them: nothing is resolved here.
struct RawRefs {
  std::vector<std::string> out;

  void push_ref(const json& value) {
    const json* v = &value;
    // Each round goes one object deeper by the first key present, until a non-object is reached:
    // {"step": {"id": 3}} ends at 3. An object with none of these keys adds nothing.
    while (v->is_object()) {
      v = first_present(*v, {"origin_ref", "id", "step_index", "index", "step"});
      if (!v) return;
    }
    if (v->is_number()) {
      // The number's JSON text is stored, so 2 and the string "2" end up as one reference.
      push_unique(out, v->dump());
    } else if (v->is_string()) {
      push_piece(v->get_ref<const std::string&>(), true);
    } else if (v->is_array()) {
      // Elements are read one by one, so an array may mix numbers, strings, objects and further
      // arrays; booleans and nulls add nothing.
      for (const json& e : *v) push_ref(e);
    }
  }

  void push_refs_from_text(std::string_view text) {
    for (std::string_view segment : planning::dependency_marker_segments(text)) {
      // The segment is cut here already, so the parts go in with split off.
      for (std::string_view part : planning::split_ref_separators(segment)) push_piece(part, false);
    }
  }

 private:
  void push_piece(std::string_view raw, bool split) {
    std::string_view t = text::trim(raw);
    if (t.empty()) return;
    // Splitting happens at most once: the parts come back with split false, so the recursion stops
    // after one level whatever a part still contains.
    if (split && t.find_first_of(",|;") != std::string_view::npos) {
      for (std::string_view part : planning::split_ref_separators(t)) push_piece(part, false);
      return;
    }
    push_unique(out, ascii_lower(t));
  }
};

// All of these keys are read and their references merged, unlike the aliases given to
// first_present, where one key wins. Their order here sets the order of the references.
constexpr std::array<std::string_view, 11> kRawDependencyKeys = {
    "dependency_refs", "dependencyRefs", "depends_on",   "dependsOn",     "dependencies", "blocked_by",
    "blockedBy",       "requires",       "prerequisite", "prerequisites", "after"};

// References under explicit keys come first, then those found in the step's prose; a repeat keeps
// its first place.
std::vector<std::string> collect_dependency_refs_raw(const json& step) {
  RawRefs refs;
  if (step.is_object()) {
    for (std::string_view key : kRawDependencyKeys) {
      if (auto it = step.find(key); it != step.end()) refs.push_ref(*it);
    }
    for (std::string_view key : {"title", "description", "text", "step", "name"}) {
      if (const json* v = string_at(step, key)) refs.push_refs_from_text(v->get_ref<const std::string&>());
    }
  } else if (step.is_string()) {
    refs.push_refs_from_text(step.get_ref<const std::string&>());
  }
  return std::move(refs.out);
}

// Only the title is compulsory, and a step that is neither text nor an object has none, so it
// fails here. Owner and priority are always filled in, while other unusable fields are left out.
// For example, {"title": " Ship ", "priority": "P1", "points": 3} becomes title "Ship", owner
// "human", priority "high" and story_points 3.
Result<json> normalize_step(const json& step) {
  auto title = PlanningTool::parse_step_title(step);
  if (!title) return Error::runtime(kNoTitle);
  json out = json::object();
  out["title"] = *title;
  if (step.is_string()) {
    out["owner"] = "human";
    out["priority"] = "normal";
  } else if (step.is_object()) {
    if (auto id = nonblank_trimmed(first_present(step, {"id"}))) out["id"] = *id;
    if (auto d = nonblank_trimmed(first_present(step, {"description", "details"}))) out["description"] = *d;
    out["owner"] = owner_word(first_present(step, {"owner"}));
    out["priority"] = priority_word(first_present(step, {"priority"}));
    if (auto d = nonblank_trimmed(first_present(step, {"due_date", "due", "deadline"}))) out["due_date"] = *d;
    if (const json* v = first_present(step, {"due_at", "dueAt"}); v && (v->is_number() || v->is_string())) {
      // Kept in the type it came in, because step_notes labels a text due_at and an integer one
      // differently.
      out["due_at"] = *v;
    }
    if (auto s = size_word(first_present(step, {"t_shirt_size", "size"}))) out["t_shirt_size"] = *s;
    if (auto n = positive_integer(first_present(step, {"story_points", "points"}))) out["story_points"] = *n;
    for (std::string_view key :
         {"estimate_optimistic_minutes", "estimate_likely_minutes", "estimate_pessimistic_minutes"}) {
      if (auto n = positive_integer(first_present(step, {key}))) out[std::string(key)] = *n;
    }
  }
  // The references stay unresolved since no plan id is known here; parse_step_dependency_refs
  // resolves them once there is one.
  std::vector<std::string> refs = collect_dependency_refs_raw(step);
  if (!refs.empty()) out["dependency_refs"] = refs;
  return out;
}

}  // namespace

// Absent or null input succeeds with an empty optional, which differs from an empty array: that
// one succeeds with an empty array. A shape that cannot be read as steps is an error.
Result<std::optional<json>> PlanningTool::normalize_steps_input(const json* raw) {
  if (!raw || raw->is_null()) return std::optional<json>();
  const json* list = nullptr;
  // Declared outside the branches because `list` may point at it until the loop below is done.
  json single = json::array();
  if (raw->is_string()) {
    single.push_back(*raw);
    list = &single;
  } else if (raw->is_array()) {
    list = raw;
  } else if (raw->is_object()) {
    // A wrapper is tested before a single step, so an object with both a "steps" array and a
    // "title" is read as the list and its title is dropped. If the first wrapper key present holds
    // no array, the object can still count as one step.
    const json* wrapped = first_present(*raw, {"steps", "items", "plan_steps", "planSteps"});
    if (wrapped && wrapped->is_array()) {
      list = wrapped;
    } else if (first_present(*raw, {"title", "description", "text", "name", "step"})) {
      single.push_back(*raw);
      list = &single;
    }
  }
  if (!list) return Error::runtime(kNotAnArray);
  json out = json::array();
  // One step without a title fails the whole input; no partial list is returned.
  for (const json& step : *list) out.push_back(QM_TRY(normalize_step(step)));
  return std::optional<json>(std::move(out));
}

std::optional<std::string> PlanningTool::parse_step_title(const json& step) {
  if (step.is_string()) return nonblank_trimmed(&step);
  for (std::string_view key : {"title", "description", "name", "text", "step"}) {
    // Reading each key through string_at lets a blank or ill-typed one fall through to the next:
    // {"title": "  ", "name": "Pack"} gives "Pack".
    if (auto t = nonblank_trimmed(string_at(step, key))) return t;
  }
  return std::nullopt;
}

// Resolves references against plan_id, so that a bare step number becomes a full step reference.
// It reads only explicit keys and leaves prose alone; normalize_step has already gathered
// references from prose into dependency_refs.
std::vector<std::string> PlanningTool::parse_step_dependency_refs(const json& step, std::int32_t plan_id) {
  std::vector<std::string> out;
  // A lambda cannot call itself by name, so it is passed in as `self` for the recursion into
  // arrays.
  auto push_ref = [&](auto&& self, const json& value) -> void {
    const json* v = &value;
    while (v->is_object()) {
      v = first_present(*v, {"origin_ref", "id", "step_index"});
      if (!v) return;
    }
    if (v->is_number()) {
      // nlohmann stores parsed non-negative integers as unsigned but values built from signed C++
      // integers as signed, so both kinds are handled. Negative and fractional numbers are
      // dropped.
      if (v->is_number_unsigned()) {
        push_unique(out, planning::step_ref(plan_id, v->get<std::uint64_t>()));
      } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        push_unique(out, planning::step_ref(plan_id, static_cast<std::uint64_t>(v->get<std::int64_t>())));
      }
    } else if (v->is_string()) {
      std::string_view t = text::trim(v->get_ref<const std::string&>());
      if (t.empty()) return;
      for (std::string_view prefix : {"plan_step:", "todo:", "task:", "reminder:"}) {
        // Text with one of these prefixes already names its target, so plan_id is not applied to
        // it.
        if (t.substr(0, prefix.size()) == prefix) return push_unique(out, ascii_lower(t));
      }
      // A decimal string is a step number of this plan, so "3" and the number 3 give the same
      // reference and push_unique keeps one.
      if (auto n = planning::parse_unsigned_decimal(t)) return push_unique(out, planning::step_ref(plan_id, *n));
      push_unique(out, ascii_lower(t));
    } else if (v->is_array()) {
      for (const json& e : *v) self(self, e);
    }
  };
  if (!step.is_object()) return out;
  for (std::string_view key : {"dependency_refs", "depends_on", "dependencies", "blocked_by", "requires"}) {
    if (auto it = step.find(key); it != step.end()) push_ref(push_ref, *it);
  }
  return out;
}

// Builds one line of labelled parts joined by " | ". Owner and priority are copied as they stand,
// so their canonical words depend on normalize_step having run before.
std::string PlanningTool::step_notes(const json& step, std::int32_t plan_id, std::uint64_t step_position) {
  std::vector<std::string> parts;
  parts.push_back("PlanStepRef: " + planning::step_ref(plan_id, step_position));
  const auto refs = parse_step_dependency_refs(step, plan_id);
  if (!refs.empty()) {
    std::string joined = refs.front();
    for (std::size_t i = 1; i < refs.size(); ++i) joined += ", " + refs[i];
    parts.push_back("Depends On: " + joined);
  }
  if (const json* v = string_at(step, "owner")) parts.push_back("Owner: " + v->get<std::string>());
  if (const json* v = string_at(step, "priority")) parts.push_back("Priority: " + v->get<std::string>());
  if (const json* v = first_present(step, {"t_shirt_size", "size"}); v && v->is_string()) {
    parts.push_back("T-Shirt Size: " + ascii_upper(v->get_ref<const std::string&>()));
  }
  if (auto n = positive_integer(first_present(step, {"story_points", "points"}))) {
    parts.push_back("Story Points: " + std::to_string(*n));
  }
  // Each due key is skipped unless it holds a usable value.
  if (const json* v = string_at(step, "due_date")) {
    parts.push_back("Due Date: " + v->get<std::string>());
  } else if (const json* v = string_at(step, "due")) {
    parts.push_back("Due Date: " + v->get<std::string>());
  } else if (const json* v = string_at(step, "due_at")) {
    parts.push_back("Due Date: " + v->get<std::string>());
  } else if (auto n = integer_value(first_present(step, {"due_at"}))) {
    // Reached only if none of the text forms above was found, so at most one due part is written.
    parts.push_back("Due At: " + std::to_string(*n));
  }
  // A likely estimate of 0 or less writes no estimate at all.
  if (auto likely = integer_value(first_present(step, {"estimate_likely_minutes", "likely_minutes"}))) {
    // An integer here settles the estimate even when it is 0, so the free-text estimate below is
    // not consulted.
    if (*likely >= 1) parts.push_back("Time Estimate: " + std::to_string(*likely) + " minutes");
  } else if (const json* v = first_present(step, {"time_estimate", "estimate"}); v && v->is_string()) {
    parts.push_back("Time Estimate: " + v->get<std::string>());
  }
  if (auto n = positive_integer(first_present(step, {"estimate_optimistic_minutes"}))) {
    parts.push_back("Estimate Optimistic Minutes: " + std::to_string(*n));
  }
  if (auto n = positive_integer(first_present(step, {"estimate_pessimistic_minutes"}))) {
    parts.push_back("Estimate Pessimistic Minutes: " + std::to_string(*n));
  }
  // The PlanStepRef part is added unconditionally, so front() always exists; a step with nothing
  // else yields that part alone, without a separator.
  std::string notes = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) notes += " | " + parts[i];
  return notes;
}

}  // namespace qm::tools
