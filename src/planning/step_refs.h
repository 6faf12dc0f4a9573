// Step references ("plan_step:<plan id>:<position from 0>"), the aliases by
// which a plan's steps may be named, and the rewriting of a plan's dependency
// edges from its loosely written step dependencies.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "planning/plan_store.h"

namespace qm::planning {

std::string step_ref(std::int32_t plan_id, std::uint64_t position);

// Text helpers shared with the planning tool's step normaliser.
std::string ascii_lower(std::string_view s);
// Digits with an optional leading "+", within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s);
// For each marker ("depends on:", "dependencies:", "blocked by:", "requires:",
// "dependency refs:", "dependency_refs:"), in that order, the text after its
// first occurrence (ASCII case ignored) up to the next line feed.
std::vector<std::string_view> dependency_marker_segments(std::string_view text);
// Pieces between ",", ";" and "|", untrimmed; empty ones kept.
std::vector<std::string_view> split_ref_separators(std::string_view s);

// Lower-cased alias -> step reference; a later step takes a contested alias.
using StepAliasMap = std::unordered_map<std::string, std::string>;

// Exact alias, else (4 bytes or more) the longest alias containing or
// contained in the key; ties go to the smallest alias so runs agree.
std::optional<std::string> resolve_step_alias(const StepAliasMap& aliases, const std::string& key);
// Every byte but an ASCII letter or digit splits words; the words joined by
// single spaces ("set up ci/cd!" gives "set up ci cd").
std::string word_form(std::string_view lowered);

// steps: the plan's steps array (anything else gives an empty map).
StepAliasMap build_step_alias_map(std::int32_t plan_id, const nlohmann::json& steps);

// One step's references from its dependency keys and "depends on:"-style
// phrases, resolved through the aliases; sorted, without duplicates.
std::vector<std::string> parse_step_dependency_refs_with_aliases(std::int32_t plan_id, const nlohmann::json& step,
                                                                 const StepAliasMap& aliases);

// The edges the steps give, every one stamped with `now`; none unless steps
// is a non-empty array.
std::vector<NewPlanStepDependency> plan_step_dependency_edges(std::string_view user_id, std::int32_t plan_id,
                                                              const nlohmann::json* steps, std::int64_t now);

// Replaces every edge of the plan by those of its current steps, on the
// caller's connection (inside the caller's transaction, if any).
Result<void> sync_plan_step_dependencies(db::Connection& conn, std::string_view user_id, std::int32_t plan_id,
                                         const nlohmann::json* steps);

}  // namespace qm::planning
