/*
 * Tables of words and expected answers pin the status rules that jobs and runs share. Lenient
 * words are first turned into canonical ones, the transition checks then judge the pair, and the
 * list filter reads its option the same way. The tests make plain calls without a database, so
 * each row stands alone and a new word or move needs just one more row.
 */
#include <gtest/gtest.h>

#include "agent_jobs/fsm.h"

namespace qm::agent_jobs::fsm {
namespace {

// Case, outer white space and the choice of hyphen or underscore don't matter, but near misses
// such as "queue" get no answer instead of a default. A run has no queued state, so "pending"
// gives "queued" for a job and nothing for a run.
TEST(AgentJobFsm, NormalisesLenientWords) {
  struct Case {
    const char* word;
    std::optional<std::string_view> job;
    std::optional<std::string_view> run;
  };
  // The literal with the accented letter is split before "D" because a hex escape takes as many
  // hex digits as follow, and D is one.
  const Case cases[] = {
      {" QUEUED ", "queued", std::nullopt}, {"pending", "queued", std::nullopt},
      {"In-Progress", "running", "running"}, {"in_progress", "running", "running"},
      {"Succeeded", "passed", "passed"},     {"completed", "passed", "passed"},
      {"success", "passed", "passed"},       {"\tERROR\n", "failed", "failed"},
      {"CANCELED", "cancelled", "cancelled"}, {"cancelled", "cancelled", "cancelled"},
      {"", std::nullopt, std::nullopt},      {"   ", std::nullopt, std::nullopt},
      {"queue", std::nullopt, std::nullopt}, {"done", std::nullopt, std::nullopt},
      {"ok", std::nullopt, std::nullopt},    {"QUEU\xc3\x89" "D", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_job_status(c.word), c.job) << c.word;
    EXPECT_EQ(normalize_run_status(c.word), c.run) << c.word;
  }
}

// Both words are normalised before the check, so "pending" to "in_progress" counts as queued to
// running. Staying in a known state is allowed, yet "nonsense" to itself is not, so equal words
// alone don't pass. A failed job can go back to queued but not straight to running.
TEST(AgentJobFsm, JobTransitions) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"queued", "queued", true},      {"pending", "in_progress", true}, {"queued", "cancelled", true},
      {"queued", "passed", false},     {"queued", "failed", false},      {"running", "passed", true},
      {"running", "failed", true},     {"running", "canceled", true},    {"running", "queued", false},
      {"running", "done", false},      {"failed", "pending", true},      {"failed", "running", false},
      {"failed", "failed", true},      {"passed", "queued", false},      {"passed", "passed", true},
      {"cancelled", "queued", false},  {"cancelled", "running", false},  {"nonsense", "nonsense", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_transition_job_status(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

// "queued" is no run state, so a move out of it is refused. "passed" to "completed" is allowed
// because both mean passed.
TEST(AgentJobFsm, RunTransitions) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"queued", "running", false}, {"pending", "running", false}, {"running", "error", true},
      {"running", "passed", true},  {"running", "cancelled", true}, {"running", "running", true},
      {"passed", "failed", false},  {"failed", "failed", true},     {"cancelled", "passed", false},
      {"passed", "completed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_transition_run_status(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(AgentJobFsm, ListFilter) {
  // No option, an empty one and an unknown word all widen the list to All; a misspelt filter is
  // not an error.
  EXPECT_EQ(status_filter_from_option(std::nullopt), AgentJobStatusFilter::All);
  EXPECT_EQ(status_filter_from_option("all"), AgentJobStatusFilter::All);
  EXPECT_EQ(status_filter_from_option(""), AgentJobStatusFilter::All);
  EXPECT_EQ(status_filter_from_option("misspelt"), AgentJobStatusFilter::All);
  EXPECT_EQ(status_filter_from_option("pending"), AgentJobStatusFilter::Queued);
  EXPECT_EQ(status_filter_from_option("completed"), AgentJobStatusFilter::Passed);
  EXPECT_EQ(status_filter_from_option("error"), AgentJobStatusFilter::Failed);
  EXPECT_EQ(status_filter_from_option("Canceled"), AgentJobStatusFilter::Cancelled);
  EXPECT_EQ(status_filter_word(AgentJobStatusFilter::Running), "running");
  // All has no status word, so a caller must handle the empty result.
  EXPECT_EQ(status_filter_word(AgentJobStatusFilter::All), std::nullopt);
}

}  // namespace
}  // namespace qm::agent_jobs::fsm
