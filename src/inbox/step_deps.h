// A plan step's dependency references as the inbox shows them: the names a
// plan's steps go by (the alias map) and one step's references gathered
// from its dependency fields and "Depends on:"-style lines, resolved to
// plan-step references ("plan_step:<plan>:<position>"), sorted, no repeats.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "planning/step_refs.h"

namespace qm::inbox {

using planning::StepAliasMap;

// Per step, in order (a later insert takes a shared alias): its position,
// "step <position>", "step <position + 1>", its non-blank "id", "ref", "key",
// "code", "step_id" strings lower-cased, its title lower-cased and the
// title's word form.
StepAliasMap build_plan_step_alias_map(std::int32_t plan_id, const nlohmann::json& steps);

// A list of names is cut at ",", "|" and ";" before any piece is matched, so
// "step 1, step 2" names both steps.
std::vector<std::string> parse_plan_step_dependency_refs(std::int32_t plan_id, const nlohmann::json& step,
                                                         const StepAliasMap& aliases);

}  // namespace qm::inbox
