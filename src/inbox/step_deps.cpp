#include "inbox/step_deps.h"

#include <algorithm>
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

constexpr std::array<std::string_view, 11> kDependencyFields = {
    "dependency_refs", "dependencyRefs", "depends_on",   "dependsOn",     "dependencies", "blocked_by",
    "blockedBy",       "requires",       "prerequisite", "prerequisites", "after"};
constexpr std::array<std::string_view, 6> kObjectRefFields = {"origin_ref", "ref", "id", "step_index", "index", "step"};
constexpr std::array<std::string_view, 4> kOtherKinds = {"task:", "todo:", "plan:", "reminder:"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class Gatherer {
 public:
  Gatherer(std::int32_t plan_id, const StepAliasMap& aliases) : plan_id_(plan_id), aliases_(aliases) {}

  void push_value(const json& v) {
    if (v.is_object()) {
      for (std::string_view key : kObjectRefFields) {
        if (auto it = v.find(key); it != v.end()) return push_value(*it);
      }
    } else if (v.is_array()) {
      for (const json& e : v) push_value(e);
    } else if (v.is_number_unsigned()) {
      out_.push_back(step_ref(plan_id_, v.get<std::uint64_t>()));
    } else if (v.is_number_integer()) {
      if (v.get<std::int64_t>() >= 0) out_.push_back(step_ref(plan_id_, static_cast<std::uint64_t>(v.get<std::int64_t>())));
    } else if (v.is_string()) {
      push_text(v.get_ref<const std::string&>());
    }
  }

  void push_labels(std::string_view text) {
    static const guardrails::Regex kDependsOn(
        R"((?i)(?:depends\s*on|dependencies|blocked\s*by|requires|dependency[_\s-]*refs?)\s*:\s*([^\n\r]+))");
    kDependsOn.for_each_match(text, [&](const std::vector<std::string_view>& groups) {
      if (groups.size() > 1) {
        for (std::string_view piece : planning::split_ref_separators(groups[1])) push_text(piece);
      }
      return true;
    });
  }

  std::vector<std::string> take() {
    std::sort(out_.begin(), out_.end());
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return std::move(out_);
  }

 private:
  void push_text(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty()) return;
    std::string l = ascii_lower(t);
    if (starts_with(l, "plan_step:")) return out_.push_back(std::move(l));
    for (std::string_view kind : kOtherKinds) {
      if (starts_with(l, kind)) return out_.push_back(std::move(l));
    }
    // A list is cut first: matched whole, the fuzzy alias search would pick
    // just one of the names it holds.
    if (t.find_first_of(",|;") != std::string_view::npos) {
      for (std::string_view piece : planning::split_ref_separators(t)) push_text(piece);
      return;
    }
    if (auto ref = planning::resolve_step_alias(aliases_, l)) return out_.push_back(std::move(*ref));
    if (auto n = planning::parse_unsigned_decimal(t)) return out_.push_back(step_ref(plan_id_, *n));
    if (l.size() < 5) return out_.push_back(std::move(l));
    if (starts_with(l, "step ")) {
      if (auto n = planning::parse_unsigned_decimal(text::trim(std::string_view(l).substr(5)))) {
        out_.push_back(step_ref(plan_id_, *n));
      }
      return;
    }
    out_.push_back(std::move(l));
  }

  std::int32_t plan_id_;
  const StepAliasMap& aliases_;
  std::vector<std::string> out_;
};

}  // namespace

StepAliasMap build_plan_step_alias_map(std::int32_t plan_id, const json& steps) {
  StepAliasMap map;
  if (!steps.is_array()) return map;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    const std::string ref = step_ref(plan_id, i);
    auto put = [&](std::string alias) {
      if (!alias.empty()) map.insert_or_assign(std::move(alias), ref);
    };
    put(std::to_string(i));
    put("step " + std::to_string(i));
    put("step " + std::to_string(i + 1));
    for (std::string_view key : {"id", "ref", "key", "code", "step_id"}) {
      if (const json* v = string_field(step, key)) put(ascii_lower(text::trim(v->get_ref<const std::string&>())));
    }
    if (auto title = parse_plan_step_title(step)) {
      std::string lowered = ascii_lower(*title);
      std::string words = planning::word_form(lowered);
      put(std::move(lowered));
      put(std::move(words));
    }
  }
  return map;
}

std::vector<std::string> parse_plan_step_dependency_refs(std::int32_t plan_id, const json& step,
                                                         const StepAliasMap& aliases) {
  Gatherer refs(plan_id, aliases);
  if (step.is_object()) {
    for (std::string_view key : kDependencyFields) {
      if (auto it = step.find(key); it != step.end()) refs.push_value(*it);
    }
  }
  if (auto title = parse_plan_step_title(step)) refs.push_labels(*title);
  if (const json* description = string_field(step, "description")) {
    refs.push_labels(description->get_ref<const std::string&>());
  }
  return refs.take();
}

}  // namespace qm::inbox
