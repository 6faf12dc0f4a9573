// Step references ("plan_step:<plan id>:<position from 0>"), the aliases by
// which a plan's steps may be named, and the rewriting of a plan's dependency
// edges from its loosely written step dependencies.
#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "planning/plan_store.h"

namespace qm::planning {

std::string step_ref(std::int32_t plan_id, std::uint64_t position);
// What every step reference of the plan begins with ("plan_step:<id>:").
std::string step_ref_prefix(std::int32_t plan_id);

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

// The names every reader of a plan gives step `position`, in this order (a
// later insert takes a shared alias): the position, "step <position>",
// "step <position + 1>", and its non-blank "id", "ref", "key", "code" and
// "step_id" texts, trimmed and lower-cased.
void put_step_key_aliases(StepAliasMap& map, std::int32_t plan_id, std::size_t position, const nlohmann::json& step);

// The keys a step's dependencies are read from, in order.
inline constexpr std::array<std::string_view, 11> kStepDependencyKeys = {
    "dependency_refs", "dependencyRefs", "depends_on",   "dependsOn",     "dependencies", "blocked_by",
    "blockedBy",       "requires",       "prerequisite", "prerequisites", "after"};

// The walk over one dependency value that every reader shares: an object is
// followed by the first of `object_keys` it holds, an array element by
// element, an integer of 0 or more names that position's step; a text goes to
// the reader's own rule. take() gives the references sorted, without repeats.
class StepRefGatherer {
 public:
  void push_value(const nlohmann::json& value);
  std::vector<std::string> take();

 protected:
  StepRefGatherer(std::int32_t plan_id, std::span<const std::string_view> object_keys)
      : plan_id_(plan_id), object_keys_(object_keys) {}
  ~StepRefGatherer() = default;
  virtual void push_text(std::string_view raw) = 0;
  void add(std::string ref) { out_.push_back(std::move(ref)); }
  void add_position(std::uint64_t position) { out_.push_back(step_ref(plan_id_, position)); }

 private:
  std::int32_t plan_id_;
  std::span<const std::string_view> object_keys_;
  std::vector<std::string> out_;
};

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
