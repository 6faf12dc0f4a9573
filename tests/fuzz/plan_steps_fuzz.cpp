// Loosely written plan steps: the planning tool's normaliser and the readers
// the inbox and the dependency edges use. The input is a JSON steps value
// (else one step written as text). A normalised list has one object per step;
// references name steps of the plan, sorted and without repeats. The text is
// also read as an inbox item's origin reference.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "inbox/item.h"
#include "inbox/step_deps.h"
#include "inbox/step_fields.h"
#include "planning/step_refs.h"
#include "tools/planning_tool.h"

namespace {

using nlohmann::json;
constexpr std::int32_t kPlan = 7;

void check_refs(const std::vector<std::string>& refs) {
  QM_FUZZ_CHECK(std::is_sorted(refs.begin(), refs.end()));
  QM_FUZZ_CHECK(std::adjacent_find(refs.begin(), refs.end()) == refs.end());
}

void read_step(const json& step, const qm::planning::StepAliasMap& aliases, std::uint64_t position) {
  const auto title = qm::inbox::parse_plan_step_title(step);
  const std::string text = title.value_or("");
  (void)qm::inbox::parse_plan_priority_from_text(text);
  (void)qm::inbox::parse_plan_owner_from_text(text);
  (void)qm::inbox::parse_plan_step_t_shirt_size(step, text);
  if (const auto points = qm::inbox::parse_plan_step_story_points(step, text)) QM_FUZZ_CHECK(*points > 0);
  if (const auto minutes = qm::inbox::parse_time_estimate_minutes_from_text(text)) QM_FUZZ_CHECK(*minutes > 0);
  check_refs(qm::inbox::parse_plan_step_dependency_refs(kPlan, step, aliases));
  check_refs(qm::planning::parse_step_dependency_refs_with_aliases(kPlan, step, aliases));
  (void)qm::tools::PlanningTool::parse_step_title(step);
  (void)qm::tools::PlanningTool::parse_step_dependency_refs(step, kPlan);
  (void)qm::tools::PlanningTool::step_notes(step, kPlan, position);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const auto text = qm::fuzz::as_text(data, size);
  json steps = json::parse(text, nullptr, false);
  if (steps.is_discarded()) steps = json::array({std::string(text)});

  const auto normalised = qm::tools::PlanningTool::normalize_steps_input(&steps);
  if (normalised.ok() && normalised.value()) {
    const json& list = *normalised.value();
    QM_FUZZ_CHECK(list.is_array());
    for (const json& step : list) QM_FUZZ_CHECK(step.is_object());
    if (steps.is_array()) QM_FUZZ_CHECK(list.size() == steps.size());
  }

  const auto aliases = qm::inbox::build_plan_step_alias_map(kPlan, steps);
  (void)qm::planning::build_step_alias_map(kPlan, steps);
  if (steps.is_array()) {
    std::uint64_t position = 0;
    for (const json& step : steps) read_step(step, aliases, position++);
  } else {
    read_step(steps, aliases, 0);
  }
  (void)qm::planning::plan_step_dependency_edges("u1", kPlan, &steps, 1773576000);
  (void)qm::inbox::extract_plan_step_ref_from_details(std::string(text));
  // A transition's reference, as a client sends it: a record's own ref reads back as that record.
  if (const auto ref = qm::inbox::parse_origin_ref(text)) {
    QM_FUZZ_CHECK(ref->id >= 0);
    if (ref->source == "todo") QM_FUZZ_CHECK(text != qm::inbox::todo_ref(ref->id + 1));
    if (ref->source == "plan") QM_FUZZ_CHECK(qm::inbox::plan_id_of_ref(text) == ref->id);
  }
  for (const std::int32_t id : {0, 7, 2147483647}) {
    for (const std::string& own : {qm::inbox::reminder_ref(id), qm::inbox::todo_ref(id), qm::inbox::task_ref(id),
                                   qm::inbox::plan_ref(id)}) {
      const auto back = qm::inbox::parse_origin_ref(own);
      QM_FUZZ_CHECK(back && back->id == id);
    }
  }
  return 0;
}
