/*
 * Maps status words onto canonical ones and checks moves between them. Both normalisers read one
 * alias table through find_alias, and the transition checks and the listing filter normalise their
 * input first, so they compare canonical words only. There is no mutable state, and the views
 * returned point at string literals, so they outlive the argument.
 */
#include "agent_jobs/fsm.h"

#include <array>
#include <string>

#include "core/text.h"

namespace qm::agent_jobs::fsm {
namespace {

struct Alias {
  std::string_view word;
  std::string_view job;
  std::string_view run;  // empty: no run status
};

// Each canonical word is listed as its own alias, so normalising a canonical job status gives it
// back unchanged.
constexpr std::array<Alias, 13> kAliases{{
    {"queued", "queued", ""},
    {"pending", "queued", ""},
    {"running", "running", "running"},
    {"in_progress", "running", "running"},
    {"in-progress", "running", "running"},
    {"passed", "passed", "passed"},
    {"success", "passed", "passed"},
    {"succeeded", "passed", "passed"},
    {"completed", "passed", "passed"},
    {"failed", "failed", "failed"},
    {"error", "failed", "failed"},
    {"cancelled", "cancelled", "cancelled"},
    {"canceled", "cancelled", "cancelled"},
}};

// The result points into the static table; null means the word is unknown. " Success " is trimmed
// and lowered to "success" and finds the "passed" row.
const Alias* find_alias(std::string_view word) {
  std::string lowered(text::trim(word));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& a : kAliases) {
    if (a.word == lowered) return &a;
  }
  return nullptr;
}

struct Move {
  std::string_view from;
  std::string_view to;
};

// No row starts from "passed" or "cancelled", so those two are final; "failed" can only go back to
// "queued".
constexpr std::array<Move, 6> kJobMoves{{
    {"queued", "running"},
    {"queued", "cancelled"},
    {"running", "passed"},
    {"running", "failed"},
    {"running", "cancelled"},
    {"failed", "queued"},
}};

}  // namespace

std::optional<std::string_view> normalize_job_status(std::string_view word) {
  const Alias* a = find_alias(word);
  if (!a) return std::nullopt;
  return a->job;
}

std::optional<std::string_view> normalize_run_status(std::string_view word) {
  const Alias* a = find_alias(word);
  // "queued" and "pending" are known words but have no run status, so they end here like unknown
  // ones.
  if (!a || a->run.empty()) return std::nullopt;
  return a->run;
}

bool can_transition_job_status(std::string_view from, std::string_view to) {
  const auto f = normalize_job_status(from);
  const auto t = normalize_job_status(to);
  if (!f || !t) return false;
  // Compared after normalising, so "pending" to "queued" is allowed as no move at all.
  if (*f == *t) return true;
  for (const auto& m : kJobMoves) {
    if (m.from == *f && m.to == *t) return true;
  }
  return false;
}

bool can_transition_run_status(std::string_view from, std::string_view to) {
  const auto f = normalize_run_status(from);
  const auto t = normalize_run_status(to);
  if (!f || !t) return false;
  // Both words are canonical run statuses here, so a running run may go to any of them:
  // "in-progress" to "success" passes, "failed" to "running" does not.
  return *f == *t || *f == "running";
}

AgentJobStatusFilter status_filter_from_option(std::optional<std::string_view> text) {
  if (!text) return AgentJobStatusFilter::All;
  const auto word = normalize_job_status(*text);
  // An unknown word widens the listing to every job instead of emptying it.
  if (!word) return AgentJobStatusFilter::All;
  if (*word == "queued") return AgentJobStatusFilter::Queued;
  if (*word == "running") return AgentJobStatusFilter::Running;
  if (*word == "passed") return AgentJobStatusFilter::Passed;
  if (*word == "failed") return AgentJobStatusFilter::Failed;
  // Only "cancelled" is left; a new canonical job status would land here unless it gets its own
  // test above.
  return AgentJobStatusFilter::Cancelled;
}

std::optional<std::string_view> status_filter_word(AgentJobStatusFilter filter) {
  switch (filter) {
    case AgentJobStatusFilter::Queued: return "queued";
    case AgentJobStatusFilter::Running: return "running";
    case AgentJobStatusFilter::Passed: return "passed";
    case AgentJobStatusFilter::Failed: return "failed";
    case AgentJobStatusFilter::Cancelled: return "cancelled";
    case AgentJobStatusFilter::All: break;
  }
  return std::nullopt;
}

}  // namespace qm::agent_jobs::fsm
