/*
 * Turns loosely written step dependencies into edge rows. A plan's steps are first read into one
 * alias map; each step's dependency keys and marker phrases are then fed to a collector, which
 * resolves texts through that map and turns plain integers straight into positions. The collected
 * references become edges, and the sync step deletes the plan's stored edges before inserting the
 * new ones. The map must be complete before a step is resolved, because a step may name one that
 * comes after it.
 */
#include "planning/step_refs.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text.h"

namespace qm::planning {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kTextAliasFields = {"title", "name", "description", "text", "step"};
// Has no "name": a step's name serves as an alias, but it is not searched for phrases such as
// "depends on:".
constexpr std::array<std::string_view, 4> kMarkerTextFields = {"title", "description", "text", "step"};
constexpr std::array<std::string_view, 5> kObjectRefKeys = {"origin_ref", "id", "step_index", "index", "step"};
// Compared with text that is already lower-cased, so an entry with a capital would never match.
constexpr std::array<std::string_view, 5> kRecordPrefixes = {"plan_step:", "todo:", "task:", "reminder:", "plan:"};

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The pointer leads into `obj` and lasts only as long as it does; null stands for a non-object, an
// absent key or a non-string value.
const json* string_field(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

// A JSON integer of 0 or more, written without fraction or exponent.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers as separate kinds, so a 2 built from a
  // signed int passes here, not above; 2.0 is a float and gives nothing.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Resolves texts by alias for the shared walk. It keeps a reference to the alias map, which must
// outlive it, while the key span given to the base points at a constant of static lifetime.
class RefCollector final : public StepRefGatherer {
 public:
  RefCollector(std::int32_t plan_id, const StepAliasMap& aliases)
      : StepRefGatherer(plan_id, kObjectRefKeys), aliases_(aliases) {}

 private:
  void push_text(std::string_view raw) override {
    const std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return;
    std::string lowered = ascii_lower(trimmed);
    for (std::string_view prefix : kRecordPrefixes) {
      // A text that already looks like a record reference skips the aliases, so a step title
      // resembling it can't redirect it.
      if (lowered.rfind(prefix, 0) == 0) return add(std::move(lowered));
    }
    if (auto ref = resolve_step_alias(aliases_, lowered)) return add(std::move(*ref));
    // Separators count only once the whole text has matched no alias. "0,2" is too short for a
    // substring match, so it splits into "0" and "2", which resolve on their own; pieces hold no
    // separator, so the recursion ends one level down.
    if (trimmed.find_first_of(",|;") != std::string_view::npos) {
      for (std::string_view piece : split_ref_separators(trimmed)) push_text(piece);
      return;
    }
    // Reached by numbers that are no alias: "+1" gives position 1, and "7" in a plan of three
    // steps gives position 7, as the step count isn't consulted.
    if (auto n = parse_unsigned_decimal(trimmed)) return add_position(*n);
    // An unresolved text is kept in lower case, so an edge's target can be free text instead of a
    // step reference.
    add(std::move(lowered));
  }

  const StepAliasMap& aliases_;
};

}  // namespace

std::string word_form(std::string_view lowered) {
  std::string out;
  bool pending_space = false;
  for (unsigned char c : lowered) {
    if (is_ascii_alnum(c)) {
      // The space is written only when another word follows, so neither end gets one: "(set-up)!"
      // gives "set up".
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.push_back(static_cast<char>(c));
    } else {
      pending_space = true;
    }
  }
  return out;
}

std::optional<std::string> resolve_step_alias(const StepAliasMap& aliases, const std::string& t) {
  if (auto it = aliases.find(t); it != aliases.end()) return it->second;
  // Short keys must match exactly; otherwise "1" would be found inside "step 1", "step 10" and
  // many a title.
  if (t.size() < 4) return std::nullopt;
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& entry : aliases) {
    const std::string& alias = entry.first;
    if (alias.find(t) == std::string::npos && t.find(alias) == std::string::npos) continue;
    // The map has no fixed order, so the choice rests on length and then text alone. With "run
    // tests" and "write unit tests" as aliases, the key "tests" takes the second.
    if (!best || alias.size() > best->first.size() || (alias.size() == best->first.size() && alias < best->first)) {
      best = &entry;
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::string step_ref_prefix(std::int32_t plan_id) { return "plan_step:" + std::to_string(plan_id) + ":"; }

std::string step_ref(std::int32_t plan_id, std::uint64_t position) {
  return step_ref_prefix(plan_id) + std::to_string(position);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
  // std::from_chars accepts no plus sign, so one is removed first; "++1" still fails the digit
  // check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches overflow: 18446744073709551615 parses, one more gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> dependency_marker_segments(std::string_view text) {
  static constexpr std::array<std::string_view, 6> markers = {
      "depends on:", "dependencies:", "blocked by:", "requires:", "dependency refs:", "dependency_refs:"};
  // Lower-casing ASCII keeps every byte offset, so positions found here are valid in `text`. The
  // segments are views of `text`, not of this local copy, and may overlap: "blocked by: a
  // requires: b" gives " a requires: b" and " b".
  const std::string lowered = ascii_lower(text);
  std::vector<std::string_view> out;
  for (std::string_view marker : markers) {
    const std::size_t at = lowered.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t start = at + marker.size();
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return out;
}

std::vector<std::string_view> split_ref_separators(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find_first_of(",;|", start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty, so an empty input gives one empty piece and "a," gives
      // "a" and "".
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

void put_step_key_aliases(StepAliasMap& map, std::int32_t plan_id, std::size_t position, const json& step) {
  const std::string ref = step_ref(plan_id, position);
  auto put = [&](std::string alias) {
    // An empty alias is contained in every key, so storing one would let any text of four bytes or
    // more resolve to this step.
    if (!alias.empty()) map.insert_or_assign(std::move(alias), ref);
  };
  put(std::to_string(position));
  put("step " + std::to_string(position));
  // Counting from 1 yields to counting from 0 when steps are added in rising order. In a plan of
  // three, "step 1" first points to position 0 and is then taken over by position 1; "step 3"
  // stays with position 2, as no later step claims it.
  put("step " + std::to_string(position + 1));
  for (std::string_view key : {"id", "ref", "key", "code", "step_id"}) {
    if (const json* v = string_field(step, key)) put(ascii_lower(text::trim(v->get_ref<const std::string&>())));
  }
}

// Nested objects are followed down, so {"id": {"index": 2}} gives position 2. The first key
// present decides even if its value is null, which then adds nothing, as do booleans, negative
// numbers and fractions. Numbers bypass the aliases; the text "1" doesn't.
void StepRefGatherer::push_value(const json& value) {
  const json* v = &value;
  while (v->is_object()) {
    const json* next = nullptr;
    for (std::string_view key : object_keys_) {
      if (auto it = v->find(key); it != v->end()) {
        next = &*it;
        break;
      }
    }
    if (!next) return;
    v = next;
  }
  if (v->is_array()) {
    for (const json& e : *v) push_value(e);
  } else if (v->is_number()) {
    if (auto n = non_negative_integer(*v)) add_position(*n);
  } else if (v->is_string()) {
    push_text(v->get_ref<const std::string&>());
  }
}

std::vector<std::string> StepRefGatherer::take() {
  // std::unique drops only neighbouring repeats, hence the sort. The list is moved out, so this is
  // the last call on a gatherer.
  std::sort(out_.begin(), out_.end());
  out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
  return std::move(out_);
}

StepAliasMap build_step_alias_map(std::int32_t plan_id, const json& steps) {
  StepAliasMap map;
  if (!steps.is_array()) return map;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    const std::string ref = step_ref(plan_id, i);
    auto put = [&](std::string alias) {
      if (!alias.empty()) map.insert_or_assign(std::move(alias), ref);
    };
    put_step_key_aliases(map, plan_id, i, step);
    for (std::string_view key : kTextAliasFields) {
      const json* v = string_field(step, key);
      if (!v) continue;
      std::string lowered = ascii_lower(text::trim(v->get_ref<const std::string&>()));
      // Must be computed before `lowered` is moved away on the next line. A text without ASCII
      // letters or digits gives an empty form, which `put` drops.
      std::string simple = word_form(lowered);
      put(std::move(lowered));
      put(std::move(simple));
    }
  }
  return map;
}

std::vector<std::string> parse_step_dependency_refs_with_aliases(std::int32_t plan_id, const json& step,
                                                                 const StepAliasMap& aliases) {
  if (!step.is_object()) return {};
  RefCollector refs(plan_id, aliases);
  for (std::string_view key : kStepDependencyKeys) {
    if (auto it = step.find(key); it != step.end()) refs.push_value(*it);
  }
  for (std::string_view key : kMarkerTextFields) {
    const json* v = string_field(step, key);
    if (!v) continue;
    for (std::string_view segment : dependency_marker_segments(v->get_ref<const std::string&>())) {
      // Phrases are split before any alias is tried, unlike texts under the dependency keys.
      // Wrapping each piece as a JSON string takes it through the public entry to the collector's
      // text rule, which trims it and ignores blanks.
      for (std::string_view piece : split_ref_separators(segment)) refs.push_value(json(std::string(piece)));
    }
  }
  return refs.take();
}

std::vector<NewPlanStepDependency> plan_step_dependency_edges(std::string_view user_id, std::int32_t plan_id,
                                                              const json* steps, std::int64_t now) {
  std::vector<NewPlanStepDependency> edges;
  // A null pointer counts as no steps, so a sync with it leaves the plan without edges.
  if (!steps || !steps->is_array() || steps->empty()) return edges;
  const StepAliasMap aliases = build_step_alias_map(plan_id, *steps);
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const std::string self = step_ref(plan_id, i);
    for (std::string& dep : parse_step_dependency_refs_with_aliases(plan_id, (*steps)[i], aliases)) {
      edges.push_back({plan_id, std::string(user_id), self, std::move(dep), now, now});
    }
  }
  return edges;
}

// The delete goes by plan id alone; `user_id` is only written to the new rows. An error returns at
// once, so without a surrounding transaction a failed insert leaves the old edges gone and just
// part of the new ones stored.
Result<void> sync_plan_step_dependencies(db::Connection& conn, std::string_view user_id, std::int32_t plan_id,
                                         const json* steps) {
  {
    db::Statement* del = QM_TRY(conn.prepare_cached("DELETE FROM plan_step_dependencies WHERE plan_id = ?"));
    del->bind(1, plan_id);
    QM_TRY(del->run());
  }
  const auto edges = plan_step_dependency_edges(user_id, plan_id, steps, now_ts());
  if (edges.empty()) return {};
  db::Statement* ins = QM_TRY(conn.prepare_cached(
      "INSERT OR IGNORE INTO plan_step_dependencies (plan_id, user_id, step_ref, depends_on_ref, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?)"));
  for (const auto& e : edges) {
    // One cached statement serves all rows, and SQLite wants a statement that has run to be reset
    // before values are bound again.
    ins->reset();
    ins->bind_all(e.plan_id, e.user_id, e.step_ref, e.depends_on_ref, e.created_at, e.updated_at);
    QM_TRY(ins->run());
  }
  return {};
}

}  // namespace qm::planning
