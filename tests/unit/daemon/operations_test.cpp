// The rules the agent-job, log and stream routes share, the backwards log
// reader, the clock-driven event stream and the reminder stream's marks,
// without a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent_jobs/store.h"
#include "daemon/app_state.h"
#include "daemon/routes/operations.h"
#include "daemon/periodic_stream.h"
#include "reminders/reminder_store.h"
#include "support/temp_dir.h"
#include "unit/scheduler/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::daemon;
using namespace qm::daemon::routes;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

TEST(OperationsRules, SizeParametersAreBoundedAlike) {
  struct Case {
    std::optional<std::uint64_t> value;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 100}, {0, 1}, {1, 1}, {499, 499}, {500, 500}, {1000, 500}, {UINT64_MAX, 500}};
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_size(c.value, 100, 500), c.want) << (c.value ? std::to_string(*c.value) : "absent");
  }
}

TEST(OperationsRules, JobLookupFailuresPickTheirStatus) {
  const std::pair<const char*, int> cases[] = {
      {"runtime error: Job does not belong to user", 403},
      {"runtime error: Record not found", 404},
      {"runtime error: agent job 7 not found", 404},
      {"runtime error: row NotFound", 404},
      {"runtime error: NOT FOUND here", 404},
      {"runtime error: database is locked", 400},
      // ownership wins over a missing row in the same text
      {"does not belong to user; not found", 403},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(agent_job_error_status(text), status) << text;
}

TEST(OperationsRules, UserFiltersOfTheUiEventStreamAndTheAuditLog) {
  auto event = [](std::string type, std::string user) {
    return qm::UiEvent{std::move(type), std::move(user), "", "", nullptr, 0};
  };
  const std::tuple<qm::UiEvent, bool, bool> cases[] = {
      // event, visible on the stream to "alice", visible in the audit log to "alice"
      {event("tool", "alice"), true, true},
      {event("tool", "bob"), false, false},
      {event("tool", "system"), true, true},
      {event("tool", "daemon"), false, true},
      {event("autonomy", "bob"), true, true},
      {event("boot", "bob"), true, true},
      {event("tool", "Alice"), false, false},
      {event("tool", " alice"), false, false},
  };
  for (const auto& [e, stream, audit] : cases) {
    EXPECT_EQ(ui_event_visible_to(e, "alice"), stream) << e.event_type << "/" << e.user_id;
    EXPECT_EQ(audit_line_visible_to(e.to_json(), "alice"), audit) << e.event_type << "/" << e.user_id;
  }
  EXPECT_FALSE(audit_line_visible_to(ordered_json{{"user_id", 5}, {"event_type", "tool"}}, "5"));
  EXPECT_FALSE(audit_line_visible_to(ordered_json::array({"alice"}), "alice"));
}

class LogTail : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    const fs::path p = dir_.path() / "log.jsonl";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::vector<int> numbers(const std::vector<ordered_json>& values) {
    std::vector<int> out;
    for (const auto& v : values) out.push_back(v["n"].get<int>());
    return out;
  }
  static bool any(const ordered_json&) { return true; }
  static std::vector<ordered_json> tail(const std::string& path, std::uint64_t limit,
                                        const std::function<bool(const ordered_json&)>& keep) {
    auto lines = read_json_log_tail(path, limit, keep);
    EXPECT_TRUE(lines.ok()) << lines.error().display();
    return lines.ok() ? std::move(*lines) : std::vector<ordered_json>{};
  }
  qm::test::TempDir dir_;
};

TEST_F(LogTail, KeepsTheLastLinesInFileOrder) {
  std::string text;
  for (int i = 1; i <= 300; ++i) text += R"({"n":)" + std::to_string(i) + "}\n";
  const auto got = tail(write(text).string(), 10, any);
  std::vector<int> want;
  for (int i = 291; i <= 300; ++i) want.push_back(i);
  EXPECT_EQ(numbers(got), want);
  EXPECT_EQ(tail(write(text).string(), 1000, any).size(), 300u);
}

TEST_F(LogTail, SkipsWhatIsNotOneJsonValue) {
  const std::string text =
      "{\"n\":1}\n"
      "{not json\n"
      "\n"
      "{\"n\":2}\r\n"
      "{\"n\":3} {\"n\":4}\n"
      "  {\"n\":5}  \n"
      "{\"n\":6,\"s\":\"\xff\"}\n"
      "{\"n\":7}";  // no line feed after the last line
  EXPECT_EQ(numbers(tail(write(text).string(), 100, any)), (std::vector<int>{1, 2, 5, 7}));
}

TEST_F(LogTail, KeepsMemberOrderAndFiltersBeforeTheLimit) {
  std::string text;
  for (int i = 1; i <= 40; ++i) {
    text += std::string(R"({"z":0,"user_id":")") + (i % 4 == 0 ? "alice" : "bob") + R"(","n":)" + std::to_string(i) + "}\n";
  }
  auto alice = [](const ordered_json& v) { return v["user_id"] == "alice"; };
  const auto got = tail(write(text).string(), 3, alice);
  EXPECT_EQ(numbers(got), (std::vector<int>{32, 36, 40}));
  EXPECT_EQ(got[0].dump(), R"({"z":0,"user_id":"alice","n":32})");
}

TEST_F(LogTail, LinesAcrossReadBlocksComeOutWhole) {
  // Lines of varying length, far more than one block, with a long one too.
  std::string text;
  std::vector<int> want;
  for (int i = 1; i <= 2000; ++i) {
    const std::string pad(static_cast<std::size_t>((i * 37) % 300) + (i == 1500 ? 200000 : 0), 'x');
    text += R"({"n":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}\n";
    if (i > 500) want.push_back(i);
  }
  EXPECT_EQ(numbers(tail(write(text).string(), 1500, any)), want);
  want.insert(want.begin(), 500);
  for (int i = 499; i >= 1; --i) want.insert(want.begin(), i);
  EXPECT_EQ(numbers(tail(write(text).string(), 5000, any)), want);
}

TEST_F(LogTail, ReadsOnIntoThePreviousFileAndStopsAtTheAnswerSize) {
  const fs::path log = dir_.path() / "ui.log";
  {
    std::ofstream(log.string() + ".1") << R"({"n":1})" "\n" R"({"n":2})" "\n";
    std::ofstream(log) << R"({"n":3})" "\n";
  }
  EXPECT_EQ(numbers(tail(log.string(), 10, any)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(numbers(tail(log.string(), 2, any)), (std::vector<int>{2, 3}));

  // 64 KiB lines: the newest that fit the answer size, whatever the limit.
  std::string text;
  const std::string pad(64 * 1024 - 20, 'p');
  for (int i = 1; i <= 200; ++i) text += R"({"n":)" + std::to_string(i) + R"(,"p":")" + pad + "\"}\n";
  const auto got = tail(write(text).string(), 2000, any);
  const std::size_t fits = kMaxLogTailAnswerBytes / (pad.size() + 16);
  ASSERT_EQ(got.size(), fits);
  EXPECT_EQ(got.back()["n"], 200);
  EXPECT_EQ(got.front()["n"], 200 - static_cast<int>(fits) + 1);
}

TEST_F(LogTail, AMissingOrEmptyFileHasNoLines) {
  EXPECT_TRUE(tail((dir_.path() / "absent.log").string(), 10, any).empty());
  EXPECT_TRUE(tail(write("").string(), 10, any).empty());
}

// A directory where the log or its previous file belongs is a fault, not an empty log.
TEST_F(LogTail, ADirectoryInPlaceOfTheLogIsAnErrorNamingIt) {
  const fs::path log = dir_.path() / "dir.log";
  for (const fs::path& in_the_way : {log, fs::path(log.string() + ".1")}) {
    fs::remove_all(log);
    fs::remove_all(log.string() + ".1");
    if (in_the_way != log) std::ofstream(log) << R"({"n":1})" "\n";
    fs::create_directories(in_the_way);
    auto lines = read_json_log_tail(log.string(), 10, any);
    ASSERT_FALSE(lines.ok()) << in_the_way;
    EXPECT_NE(lines.error().message().find(in_the_way.string() + ": not a regular file"), std::string::npos)
        << lines.error().message();
  }
}

// Waits for the stream to have text and takes it.
std::string next_chunk(http::EventStream& stream, std::chrono::milliseconds limit = 5s) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  stream.on_ready([&] {
    std::lock_guard lock(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait_for(lock, limit, [&] { return ready; });
  lock.unlock();
  const auto poll = stream.poll();
  return poll.text;
}

TEST(PeriodicEventStream, TicksAtOnceThenByPeriodAndSettlesWhatItSent) {
  struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, bool>> settled;
  };
  auto log = std::make_shared<Log>();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  const auto started = std::chrono::steady_clock::now();
  auto stream = PeriodicEventStream::start(100ms, [ticks, log]() -> PeriodicEventStream::Batch {
    const int n = ++*ticks;
    return {"data: " + std::to_string(n) + "\n\n", [n, log](bool written) {
              std::lock_guard lock(log->m);
              log->settled.emplace_back(n, written);
              log->cv.notify_all();
            }};
  });
  EXPECT_EQ(next_chunk(*stream), "data: 1\n\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90ms);  // the first tick does not wait a period
  stream->written();
  const std::string second = next_chunk(*stream);
  EXPECT_EQ(second.rfind("data: 2\n\n", 0), 0u) << second;
  stream.reset();  // the second chunk was handed out but never written
  std::unique_lock lock(log->m);
  ASSERT_TRUE(log->cv.wait_for(lock, 5s, [&] { return log->settled.size() >= 2; }));
  auto has = [&](std::pair<int, bool> want) {
    return std::find(log->settled.begin(), log->settled.end(), want) != log->settled.end();
  };
  EXPECT_TRUE(has({1, true}));
  EXPECT_TRUE(has({2, false}));
  EXPECT_FALSE(has({1, false}));
  EXPECT_FALSE(has({2, true}));
  lock.unlock();
  const int after = ticks->load();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(ticks->load(), after + 1);  // a tick under way may finish; no further ones
}

TEST(PeriodicEventStream, ALateOrLongTickIsNotMadeUpByAQuickerOne) {
  constexpr auto kPeriod = 200ms;
  struct Case {
    const char* name;
    bool workers_busy;  // the first tick can only start once they are free
    std::chrono::milliseconds first_tick_takes;
  } cases[] = {{"first tick late", true, 0ms}, {"first tick long", false, 150ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Log {
      std::mutex m;
      std::condition_variable cv;
      std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> ticks;
    };
    auto log = std::make_shared<Log>();
    if (c.workers_busy) {
      for (int i = 0; i < 2; ++i) post_to_stream_workers([] { std::this_thread::sleep_for(300ms); });
    }
    auto stream = PeriodicEventStream::start(kPeriod, [log, takes = c.first_tick_takes]() -> PeriodicEventStream::Batch {
      const auto began = std::chrono::steady_clock::now();
      std::lock_guard lock(log->m);
      if (log->ticks.empty()) std::this_thread::sleep_for(takes);
      log->ticks.emplace_back(began, std::chrono::steady_clock::now());
      log->cv.notify_all();
      return {};
    });
    std::unique_lock lock(log->m);
    ASSERT_TRUE(log->cv.wait_for(lock, 10s, [&] { return log->ticks.size() >= 3; }));
    for (std::size_t i = 1; i < log->ticks.size(); ++i) {
      EXPECT_GE(log->ticks[i].first - log->ticks[i - 1].second, kPeriod) << "tick " << i;
    }
    lock.unlock();
    stream.reset();
  }
}

// What a stream holds unwritten is counted where the server says, from the
// tick that makes it until it is written. A reader that does not take its
// snapshots is held the latest one only; batches that are not snapshots pile
// up as before; a batch without room is not kept and is settled unwritten.
TEST(PeriodicEventStream, AnUnreadStreamHoldsItsLatestSnapshotCountedAgainstItsCharge) {
  struct Case {
    const char* name;
    bool latest;
    std::size_t room;     // what the charge lets it hold
    std::size_t at_most;  // batches in the one chunk taken after a while
    std::size_t at_least;
  } cases[] = {{"snapshots replace the unsent one", true, 1u << 20, 1, 1},
               {"other batches pile up", false, 1u << 20, 1000, 3},
               {"no room: nothing made until there is", true, 10, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = std::make_shared<std::atomic<std::size_t>>(0);
    auto unwritten = std::make_shared<std::atomic<int>>(0);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const std::string text = "data: " + std::string(100, 's') + "\n\n";
    auto stream = PeriodicEventStream::start(10ms, [=]() -> PeriodicEventStream::Batch {
      ++*ticks;
      return {text, [unwritten](bool written) { *unwritten += written ? 0 : 1; }, c.latest};
    });
    auto room = std::make_shared<std::atomic<std::size_t>>(c.room);
    http::EventStream::Charge charge;
    charge.take = [counted, room](std::size_t n) {
      if (*counted + n > *room) return false;
      *counted += n;
      return true;
    };
    charge.give = [counted](std::size_t n) { *counted -= n; };
    ASSERT_TRUE(stream->charge_to(charge));
    if (c.room < text.size()) {
      // Once a tick's text found no room, no more are made until there is.
      std::this_thread::sleep_for(150ms);
      EXPECT_LE(ticks->load(), 2);
      EXPECT_EQ(counted->load(), 0u);
      EXPECT_GT(unwritten->load(), 0);
      EXPECT_EQ(stream->poll().text.size(), 0u);
      *room = text.size();
    }
    for (const auto until = std::chrono::steady_clock::now() + 5s; ticks->load() < 8;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(counted->load(), c.at_most * text.size());
    const auto poll = stream->poll();
    EXPECT_LE(poll.text.size(), c.at_most * text.size());
    EXPECT_GE(poll.text.size(), c.at_least * text.size());
    EXPECT_EQ(poll.text.size() % text.size(), 0u);
    EXPECT_GE(counted->load(), poll.text.size());  // what was taken is counted until written
    if (c.latest) EXPECT_GT(unwritten->load(), 0);  // replaced or refused: settled unwritten
    stream->written();
    stream.reset();
    EXPECT_EQ(counted->load(), 0u);
  }
}

// A snapshot that replaces an unread one is held at its own size: a buffer
// kept from the one before would grow to twice its capacity for a snapshot a
// byte longer, and only the text is counted.
TEST(PeriodicEventStream, AReplacingSnapshotHoldsNoMoreThanItsText) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stream = PeriodicEventStream::start(5ms, [ticks]() -> PeriodicEventStream::Batch {
    const int n = ++*ticks;
    return {"data: " + std::string(100000 + n, 's') + "\n\n", nullptr, true};
  });
  for (const auto until = std::chrono::steady_clock::now() + 5s; ticks->load() < 4;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  const auto poll = stream->poll();
  ASSERT_GT(poll.text.size(), 100000u);
  EXPECT_LT(poll.text.capacity(), poll.text.size() + 64);
}

// The route's own stream, on a store of its own: what it sends is marked
// before the text can leave, and what never left is opened again.
class ReminderStreamRoute : public qm::test::SchedulingStoreTest {
 protected:
  void SetUp() override {
    auto opened = qm::reminders::ReminderStore::open(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store = std::make_shared<qm::reminders::ReminderStore>(std::move(opened).value());
  }
  std::size_t due(const std::string& user) {
    return store->peek_due_reminders(user, qm::agent_jobs::now_ts(), 0).value().size();
  }
  std::size_t events(const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) ++n;
    return n;
  }
  std::shared_ptr<qm::reminders::ReminderStore> store;
};

TEST_F(ReminderStreamRoute, MarksWhatItTakesAndOpensAgainWhatWasNeverWritten) {
  const std::int64_t now = qm::agent_jobs::now_ts();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(store->create_reminder("u", "r" + std::to_string(i), now - 60 + i).ok());
  ASSERT_TRUE(store->create_reminder("v", "not u's", now - 60).ok());
  AppState state;
  state.reminder_store = store;
  auto response = reminder_stream(state, {}, ReminderStreamQuery{"u"});
  ASSERT_TRUE(response.stream);

  const std::string first = next_chunk(*response.stream);
  EXPECT_EQ(events(first), 10u) << first;
  EXPECT_EQ(due("u"), 2u);  // marked before it was even written
  response.stream->written();

  const std::string second = next_chunk(*response.stream);
  EXPECT_EQ(events(second), 2u) << second;
  EXPECT_EQ(due("u"), 0u);
  response.stream.reset();  // handed out, never written

  const auto until = std::chrono::steady_clock::now() + 5s;
  while (due("u") != 2u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(due("u"), 2u);
  const auto done = store->list_reminders("u", qm::reminders::ReminderStatus::Completed, 0).value();
  ASSERT_EQ(done.size(), 10u);  // the written ones stay delivered
  EXPECT_EQ(done.front().title, "r0");
  EXPECT_EQ(due("v"), 1u);
}

}  // namespace
