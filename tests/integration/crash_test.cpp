// SIGKILL in the middle of a stream of writes, ten times over one database:
// jobs over HTTP, contacts and to-dos over the CRM routes, and to-dos and
// contacts written by chat turns (each turn also records its model usage).
// After every kill the file passes SQLite's and SQLCipher's integrity checks,
// every write the daemon acknowledged is there, the daemon starts again
// without recovering anything, and once its start-up re-index is done every
// acknowledged record is found by the unified search.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/text.h"
#include "db/key.h"
#include "db/sqlcipher.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::FakeReply;
using qm::test::ModelRequest;

constexpr const char* kUser = "crash-user";
constexpr int kCycles = 10;

// One POST that may fail (the daemon dies under it): the status, 0 when the
// transfer broke.
long post(int port, const std::string& path, const json& body) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const std::string text = body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, (std::string("x-api-key: ") + qm::test::kDaemonToken).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// Tool observations of chat turns that did not report success.
std::mutex failed_tools_mu;
std::vector<std::string> failed_tools;

// The chat turn's last message names what to write; the tool's observation ends the turn.
FakeReply writing_model() {
  return FakeReply([](const ModelRequest& r) {
    const auto& messages = r.json["messages"];
    const json last = messages.is_array() && !messages.empty() ? messages.back() : json::object();
    const std::string text = last.value("content", json("")).is_string() ? last.value("content", "") : "";
    if (text.find("Continue the ReAct loop") != std::string::npos) {
      // The turn answers whatever its tool did: a failed write is kept to be
      // shown beside a missing record.
      if (text.find("\"status\": \"success\"") == std::string::npos) {
        std::lock_guard lock(failed_tools_mu);
        const auto at = text.rfind("OBSERVATION");
        if (failed_tools.size() < 5) failed_tools.push_back(text.substr(at == std::string::npos ? 0 : at, 1500));
      }
      return FakeReply::text("Done.").render(r);
    }
    // The history of earlier turns comes first: the turn's own request is the last one.
    const auto asked = text.rfind("Please write ");
    if (asked == std::string::npos) return FakeReply::text("Done.").render(r);
    const auto at = asked + std::string_view("Please write ").size();
    const std::string name = text.substr(at, text.find_first_of(" \n\"", at) - at);
    for (const char* kind : {"todo-", "contact-"}) {
      if (name.rfind(kind, 0) != 0) continue;
      if (std::string(kind) == "todo-") {
        return FakeReply::tool_calls({{"", "todo", json{{"action", "create"}, {"title", name}}.dump()}}).render(r);
      }
      return FakeReply::tool_calls(
                 {{"", "contacts",
                   json{{"action", "create"}, {"user_id", kUser}, {"full_name", name}, {"email", name + "@example.com"}}
                       .dump()}})
          .render(r);
    }
    return FakeReply::text("Done.").render(r);
  });
}

// The search index state, from the daemon's search health.
std::string search_state(int port) {
  const auto r = qm::test::call(port, "GET", "/search/health");
  if (r.status != 200) return "";
  const json health = json::parse(r.body, nullptr, false);
  return health.is_object() ? health.value("state", "") : "";
}

// Every title the unified search finds for the user, page by page (nothing
// writes meanwhile, so the pages do not shift).
std::vector<std::string> searchable_titles(int port, std::uint64_t* total) {
  std::vector<std::string> titles;
  const std::vector<std::string> headers{std::string("authorization: Bearer ") + qm::test::kDaemonToken,
                                         "content-type: application/json"};
  for (std::uint64_t offset = 0;; offset += 200) {
    const json body{{"user_id", kUser}, {"query", ""}, {"limit", 200}, {"offset", offset}};
    const auto r = qm::test::call(port, "POST", "/search/unified", headers, false, body.dump());
    const json answer = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !answer.is_object()) {
      ADD_FAILURE() << "search answered " << r.status << ": " << r.body;
      return titles;
    }
    *total = answer.value("total", std::uint64_t{0});
    for (const auto& hit : answer["hits"]) titles.push_back(hit.value("title", ""));
    if (answer["hits"].empty()) return titles;
  }
}

struct Acknowledged {
  std::mutex mu;
  std::vector<std::string> jobs, todos, contacts;
  // Written through the CRM routes (contacts, linked to-dos).
  std::vector<std::string> crm_contacts, crm_todos;
  std::size_t turns = 0;
  std::map<long, int> refused;  // answers other than 200, by status
  std::vector<long long> turn_ms;  // how long each answered chat turn took
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    model_.set_default(qm::test::ModelEndpoint::ChatCompletions, writing_model());
    db_ = (dir_.path() / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(qm::test::store_model_config(dir_.path(), db_, model_.base_url(), [](qm::config::Config& c) {
      c.llm->rate_limits->requests_per_minute = 100000u;
      c.llm->rate_limits->tokens_per_minute = 100000000u;
      c.llm->rate_limits->concurrent_requests = 64u;
    }));
  }

  // Runs the writers until the daemon dies under them.
  void write_until_killed(qm::test::Daemon& daemon, int port, int cycle, std::chrono::milliseconds kill_after) {
    std::atomic<bool> stop{false};
    auto writer = [&](const std::string& kind) {
      for (int n = 0; !stop; ++n) {
        // One word for the search to find whole: letters and digits only.
        const std::string name = kind.rfind("crm", 0) == 0 ? kind + std::to_string(cycle) + "x" + std::to_string(n)
                                                           : kind + "-" + std::to_string(cycle) + "-" + std::to_string(n);
        long status;
        const auto sent = std::chrono::steady_clock::now();
        if (kind == "job") {
          status = post(port, "/agent/jobs", {{"user_id", kUser}, {"title", name}, {"scheduled_at", 4102444800}});
        } else if (kind == "crmcontact") {
          status = post(port, "/crm/contacts/create", {{"user_id", kUser}, {"full_name", name}, {"notes", "crash notes"}});
        } else if (kind == "crmtodo") {
          status = post(port, "/crm/todos", {{"user_id", kUser}, {"title", name}});
        } else {
          status = post(port, "/process_text", {{"user_id", kUser}, {"text", "Please write " + name + " now"}});
        }
        const bool turn = kind == "todo" || kind == "contact";
        if (turn && status == 200) {
          std::lock_guard lock(acked_.mu);
          acked_.turn_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - sent).count());
        }
        if (status != 200) {
          if (status != 0) {
            std::lock_guard lock(acked_.mu);
            ++acked_.refused[status];
          }
          continue;
        }
        std::lock_guard lock(acked_.mu);
        auto& list = kind == "job"          ? acked_.jobs
                     : kind == "todo"       ? acked_.todos
                     : kind == "contact"    ? acked_.contacts
                     : kind == "crmcontact" ? acked_.crm_contacts
                                            : acked_.crm_todos;
        list.push_back(name);
        if (turn) ++acked_.turns;
      }
    };
    std::vector<std::thread> writers;
    for (const char* kind : {"job", "job", "todo", "contact", "crmcontact", "crmcontact", "crmtodo"})
      writers.emplace_back(writer, kind);
    std::this_thread::sleep_for(kill_after);
    daemon.signal(SIGKILL);
    // A thread inside a sync dies only once the disk answers, and until the
    // process is gone it holds the file's locks: the checks need it gone.
    const bool gone = daemon.exit_status(120s).has_value();
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(gone) << "the daemon outlived SIGKILL by 120 s";
  }

  // The checks on the file while no daemon has it open.
  void check_file(int cycle) {
    SCOPED_TRACE("after kill " + std::to_string(cycle));
    qm::test::ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", dir_.path().c_str());
    qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
    // Start-up recovery asks this when the configuration cannot be read: a
    // file the kill left sound must not be called damaged (and moved aside).
    const auto damaged = qm::db::sqlcipher_pages_damaged(db_);
    ASSERT_TRUE(damaged.ok()) << damaged.error().display();
    EXPECT_FALSE(*damaged);
    auto key = qm::db::get_sqlcipher_key();
    ASSERT_TRUE(key.ok()) << key.error().display();
    auto conn = qm::db::try_open_with_key(db_, *key);
    ASSERT_TRUE(conn.ok()) << conn.error().display();

    {
      auto integrity = conn->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(integrity.ok());
      ASSERT_TRUE(integrity->step().value_or(false));
      EXPECT_EQ(integrity->column_text(0), "ok");
    }
    // The cipher's page check reads the main file only, which a checkpoint cut
    // short may leave behind its log (the pages are read from the log), so the
    // log is folded in first.
    auto checkpoint = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.ok());
    const auto stepped = checkpoint->step();
    ASSERT_TRUE(stepped.ok() && *stepped) << (stepped.ok() ? "no row" : stepped.error().display());
    EXPECT_EQ(checkpoint->column_int64(0), 0) << "the checkpoint was blocked";
    auto pages = conn->prepare("PRAGMA cipher_integrity_check");
    ASSERT_TRUE(pages.ok());
    EXPECT_FALSE(pages->step().value_or(true)) << "damaged page: " << pages->column_text(0);

    const auto present = [&](const char* sql, const std::string& value) {
      auto st = conn->prepare(sql);
      if (!st.ok()) return false;
      st->bind(1, value);
      return st->step().value_or(false) && st->column_int64(0) > 0;
    };
    std::lock_guard lock(acked_.mu);
    for (const auto& t : acked_.jobs) EXPECT_TRUE(present("SELECT count(*) FROM agent_jobs WHERE title = ?", t)) << t;
    for (const auto& t : acked_.todos) EXPECT_TRUE(present("SELECT count(*) FROM todo_items WHERE title = ?", t)) << t;
    for (const auto& t : acked_.contacts) {
      EXPECT_TRUE(present("SELECT count(*) FROM contacts WHERE full_name = ?", t)) << t;
    }
    for (const auto& t : acked_.crm_contacts) {
      EXPECT_TRUE(present("SELECT count(*) FROM contacts WHERE full_name = ?", t)) << t;
    }
    for (const auto& t : acked_.crm_todos) {
      EXPECT_TRUE(present("SELECT count(*) FROM todo_items WHERE title = ?", t)) << t;
    }
    if (HasFailure()) {
      std::lock_guard failed(failed_tools_mu);
      for (const auto& text : failed_tools) ADD_FAILURE() << "a turn's tool did not succeed: " << text;
    }
    auto usage = conn->prepare("SELECT count(*) FROM llm_usage_events WHERE user_id = ?");
    ASSERT_TRUE(usage.ok());
    usage->bind(1, std::string(kUser));
    ASSERT_TRUE(usage->step().value_or(false));
    // A turn with a tool call asks the model twice.
    EXPECT_GE(static_cast<std::size_t>(usage->column_int64(0)), 2 * acked_.turns);
  }

  // On the daemon started after a kill, before anything writes: its start-up
  // re-index runs to the end, the index was neither found torn nor started
  // empty, and every record acknowledged so far is found by the unified search.
  void check_search(qm::test::Daemon& daemon, int port, int cycle) {
    SCOPED_TRACE("search after kill " + std::to_string(cycle));
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string state;
    while (std::chrono::steady_clock::now() < until && (state = search_state(port)) != "ready") {
      ASSERT_NE(state, "degraded") << daemon.log();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(state, "ready") << daemon.log();
    EXPECT_EQ(daemon.log().find("starting it empty"), std::string::npos) << daemon.log();
    std::uint64_t total = 0;
    const auto titles = searchable_titles(port, &total);
    EXPECT_EQ(titles.size(), total);
    const std::set<std::string> found(titles.begin(), titles.end());
    std::lock_guard lock(acked_.mu);
    for (const auto* list : {&acked_.todos, &acked_.contacts, &acked_.crm_contacts, &acked_.crm_todos})
      for (const auto& name : *list) EXPECT_TRUE(found.count(name)) << name << " is not found by the search";
  }

  qm::test::TempDir dir_;
  qm::test::FakeModelServer model_;
  std::string db_;
  Acknowledged acked_;
};

TEST_F(CrashTest, AcknowledgedWritesSurviveSigkill) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment(500, 5000);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    qm::test::Daemon daemon(dir_.path(), db_, "daemon-" + std::to_string(cycle) + ".log");
    const int port = daemon.wait_for_port(30s).value_or(0);
    ASSERT_NE(port, 0) << "start " << cycle << ":\n" << daemon.log();
    // A clean start: nothing found unreadable and moved aside ("Archived …",
    // "… by archiving …").
    EXPECT_EQ(qm::text::ascii_lower(daemon.log()).find("archiv"), std::string::npos) << daemon.log();
    if (cycle > 0) check_search(daemon, port, cycle - 1);
    write_until_killed(daemon, port, cycle, std::chrono::milliseconds(moment(rng)));
    if (HasFailure()) break;
    check_file(cycle);
    if (HasFailure()) break;
  }
  if (!HasFailure()) {
    qm::test::Daemon daemon(dir_.path(), db_, "daemon-last.log");
    const int port = daemon.wait_for_port(30s).value_or(0);
    ASSERT_NE(port, 0) << daemon.log();
    check_search(daemon, port, kCycles - 1);
  }
  std::lock_guard lock(acked_.mu);
  std::printf("acknowledged before the kills: %zu jobs, %zu to-dos, %zu contacts; over the CRM routes %zu contacts, "
              "%zu to-dos\n",
              acked_.jobs.size(), acked_.todos.size(), acked_.contacts.size(), acked_.crm_contacts.size(),
              acked_.crm_todos.size());
  if (!acked_.turn_ms.empty()) {
    std::sort(acked_.turn_ms.begin(), acked_.turn_ms.end());
    std::printf("answered chat turns: median %lld ms\n", acked_.turn_ms[acked_.turn_ms.size() / 2]);
  }
  for (const auto& [status, n] : acked_.refused) std::printf("answered %ld: %d times\n", status, n);
  EXPECT_GT(acked_.jobs.size(), 0u);
  EXPECT_GT(acked_.todos.size(), 0u);
  EXPECT_GT(acked_.contacts.size(), 0u);
  EXPECT_GT(acked_.crm_contacts.size(), 0u);
  EXPECT_GT(acked_.crm_todos.size(), 0u);
}

}  // namespace
