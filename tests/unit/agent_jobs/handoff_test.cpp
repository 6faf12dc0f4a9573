/*
 * The tests follow a chat text from the decision to run it in the background to the job stored for
 * it. The automatic rule judges the text by itself, the chat route adds the explicit prefixes and
 * gives the reason, and the enqueue step writes a job with its first event. The first two steps
 * need no database; the last is checked by opening the same file again.
 */
#include <gtest/gtest.h>

#include "agent_jobs/handoff.h"
#include "jobs_env.h"

namespace qm::agent_jobs {
namespace {

using test::ok;

// A text needs a sign of size as well as an accounting term. A count of 5 is enough and 4 is not,
// while 1000 is not taken as a count: that text is handed off only once 80 more characters bring
// it to 124. Texts that already start with a background command, in either case, are left alone.
TEST(BackgroundHandoff, RulePicksLargeRecordWork) {
  const std::string long_deals =
      "please review every deal in the pipeline and start a summary for each owner so that we can plan the quarter "
      "together next week";
  const std::string long_no_accounting =
      "please review every deal in the pipeline, list each one by owner, then email me the totals by tomorrow noon";
  struct Case {
    std::string text;
    bool handed_off;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"create 5 contacts and log the ar balance", true},
      {"create 4 contacts and log the ar balance", false},
      {"CREATE 5 contacts and log the AR balance", true},
      {"/bg create 5 contacts and log the ar balance", false},
      {"/Background create 5 contacts and log the ar balance", false},
      {"create 1000 contacts and log the ar balance", false},
      {"create 1000 contacts and log the ar balance " + std::string(80, 'x'), true},
      {long_deals, true},
      {long_no_accounting, false},
      {"create 50 invoices", false},  // no accounting term
      {"generate 12 vendors for accounts payable", true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_auto_background_handoff(c.text), c.handed_off) << c.text;
  // These keep the negative row honest: it must be refused for its missing term, not for being
  // short. The search covers letters inside words too, since "ar" also sits in "start" and
  // "quarter" in the text that is handed off.
  ASSERT_GE(long_no_accounting.size(), 100u);
  ASSERT_EQ(long_no_accounting.find("ar"), std::string::npos);
  ASSERT_EQ(long_no_accounting.find("ap"), std::string::npos);

  // A count from the caller's parser is enough by itself: 2 hands the text off with no accounting
  // term, though a written 4 does not. The prefix still rules it out.
  const SeedCountParser seeds = [](std::string_view t) -> std::optional<std::uint32_t> {
    if (t.find("seed") != std::string_view::npos) return 2u;
    return std::nullopt;
  };
  EXPECT_TRUE(should_auto_background_handoff("seed 2 things", seeds));
  EXPECT_FALSE(should_auto_background_handoff("/bg seed 2 things", seeds));
}

// The prefix must be lower case here, but needs no space after it, so "/bgimport" runs "import". A
// prefix with nothing behind it gives no handoff.
TEST(BackgroundHandoff, ChatRoutePrefixes) {
  struct Case {
    const char* text;
    std::optional<std::string> runs;
    const char* reason;
  };
  const Case cases[] = {
      {"  /bg import my leads ", "import my leads", "background_prefix"},
      {"/bgimport", "import", "background_prefix"},
      {"/background   tidy up", "tidy up", "background_prefix"},
      {"/background", std::nullopt, ""},
      {"/bg    ", std::nullopt, ""},
      {"/BG import", std::nullopt, ""},
      {"hello there", std::nullopt, ""},
      {" create 5 contacts and log the ar balance ", "create 5 contacts and log the ar balance", "auto_long_task"},
  };
  for (const auto& c : cases) {
    const auto h = background_handoff_for(c.text);
    // Stops the test on a mismatch, so the expected text is not read below when the row has none.
    ASSERT_EQ(h.has_value(), c.runs.has_value()) << c.text;
    if (h) {
      EXPECT_EQ(h->text, *c.runs);
      EXPECT_EQ(h->reason, c.reason);
    }
  }
}

TEST(BackgroundHandoff, EnqueueQueuesTheJobWithItsFirstEvent) {
  const std::string db = test::jobs_env().db_path("handoff.db");
  const std::string text = std::string(70, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9 tail";
  const auto id = ok(enqueue_process_text_background_job(db, "u", text, std::nullopt, kHandoffReasonPrefix));
  const auto store = ok(agent_jobs::AgentJobStore::open(db));
  const auto job = ok(store.get_job(id));
  // The title is cut after 72 characters, not bytes: 70 letters and two accented ones make 74
  // bytes. A cut at byte 72 would also fall between characters here, but would keep just one
  // accented letter.
  EXPECT_EQ(job.title, std::string(70, 'a') + "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(job.priority, 100);
  EXPECT_FALSE(job.scheduled_at);
  EXPECT_EQ(job.payload_json, R"({"mode":"background_prefix","prompt":null,"source":"process_text_background_handoff","text":")" +
                                  text + R"("})");
  const auto events = ok(store.list_events(id, 10));
  // The first event is there as soon as the job is, before any run exists, hence the empty run id.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "queued from /process_text background handoff");
  EXPECT_EQ(events[0].event_json, R"({"mode":"background_prefix","source":"process_text"})");
  EXPECT_FALSE(events[0].run_id);

  // Blank text is still queued; only the title falls back to a fixed one.
  const auto blank = ok(enqueue_process_text_background_job(db, "u", "   ", std::string("p"), kHandoffReasonAuto));
  EXPECT_EQ(ok(store.get_job(blank)).title, "Background task");
  EXPECT_EQ(background_handoff_reply(7), "Accepted background job 7. Open Jobs to monitor progress.");
}

}  // namespace
}  // namespace qm::agent_jobs
