/*
 * Works out which steps and items a plan step depends on. The alias map is built from the whole
 * plan first and then passed in for each step, where a gatherer collects references from the
 * dependency fields, the title and the description. Labelled lines are cut into pieces, and
 * push_text decides what each piece names.
 */
#include "inbox/step_deps.h"

#include <array>
#include <string_view>

#include "core/text.h"
#include "guardrails/regex.h"
#include "inbox/step_fields.h"

namespace qm::inbox {

using nlohmann::json;
using planning::ascii_lower;
using planning::step_ref;

namespace {

constexpr std::array<std::string_view, 6> kObjectRefFields = {"origin_ref", "ref", "id", "step_index", "index", "step"};
constexpr std::array<std::string_view, 4> kOtherKinds = {"task:", "todo:", "plan:", "reminder:"};

// substr stops at the end of `s`, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class Gatherer final : public planning::StepRefGatherer {
 public:
  // Keeps only a reference to the map, which must outlive the gatherer.
  Gatherer(std::int32_t plan_id, const StepAliasMap& aliases)
      : StepRefGatherer(plan_id, kObjectRefFields), aliases_(aliases) {}

  void push_labels(std::string_view text) {
    // The capture runs to the end of the line: "Depends on: step 1, step 2" yields "step 1, step
    // 2", which is then split in two.
    static const guardrails::Regex kDependsOn(
        R"((?i)(?:depends\s*on|dependencies|blocked\s*by|requires|dependency[_\s-]*refs?)\s*:\s*([^\n\r]+))");
    kDependsOn.for_each_match(text, [&](const std::vector<std::string_view>& groups) {
      if (groups.size() > 1) {
        for (std::string_view piece : planning::split_ref_separators(groups[1])) push_text(piece);
      }
      return true;
    });
  }

 private:
  // The first form that fits decides, so the order of the tests matters: explicit reference, list,
  // alias, number, "step N", and last the lower-cased text itself.
  void push_text(std::string_view raw) override {
    const std::string_view t = text::trim(raw);
    if (t.empty()) return;
    std::string l = ascii_lower(t);
    if (starts_with(l, "plan_step:")) return add(std::move(l));
    for (std::string_view kind : kOtherKinds) {
      if (starts_with(l, kind)) return add(std::move(l));
    }
    // A list is cut first: matched whole, the fuzzy alias search would pick
    // just one of the names it holds.
    if (t.find_first_of(",|;") != std::string_view::npos) {
      for (std::string_view piece : planning::split_ref_separators(t)) push_text(piece);
      return;
    }
    // Aliases go before numbers, so a step whose id is "12" can be found by it before 12 is taken
    // as a position.
    if (auto ref = planning::resolve_step_alias(aliases_, l)) return add(std::move(*ref));
    if (auto n = planning::parse_unsigned_decimal(t)) return add_position(*n);
    // "step " alone has five characters, so anything shorter cannot be that form and is kept as it
    // is.
    if (l.size() < 5) return add(std::move(l));
    if (starts_with(l, "step ")) {
      if (auto n = planning::parse_unsigned_decimal(text::trim(std::string_view(l).substr(5)))) add_position(*n);
      // Leaves even when no number follows: an unresolved "step two" adds nothing.
      return;
    }
    add(std::move(l));
  }

  const StepAliasMap& aliases_;
};

}  // namespace

StepAliasMap build_plan_step_alias_map(std::int32_t plan_id, const json& steps) {
  StepAliasMap map;
  // Anything but an array gives an empty map.
  if (!steps.is_array()) return map;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    planning::put_step_key_aliases(map, plan_id, i, step);
    if (auto title = parse_plan_step_title(step)) {
      const std::string ref = step_ref(plan_id, i);
      std::string lowered = ascii_lower(*title);
      // Taken before `lowered` is moved into the map below.
      std::string words = planning::word_form(lowered);
      if (!lowered.empty()) map.insert_or_assign(std::move(lowered), ref);
      if (!words.empty()) map.insert_or_assign(std::move(words), ref);
    }
  }
  return map;
}

std::vector<std::string> parse_plan_step_dependency_refs(std::int32_t plan_id, const json& step,
                                                         const StepAliasMap& aliases) {
  Gatherer refs(plan_id, aliases);
  if (step.is_object()) {
    for (std::string_view key : planning::kStepDependencyKeys) {
      if (auto it = step.find(key); it != step.end()) refs.push_value(*it);
    }
  }
  // The title may itself come from the description, which is then searched twice; the result still
  // holds each reference once.
  if (auto title = parse_plan_step_title(step)) refs.push_labels(*title);
  if (const json* description = string_field(step, "description")) {
    refs.push_labels(description->get_ref<const std::string&>());
  }
  return refs.take();
}

}  // namespace qm::inbox
