// Re-indexing from the six stores, the user listing, and the store sync that
// keeps documents in step with every committed store write.
#include "search/reindex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "contacts/statements.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "search/index_state.h"
#include "search_env.h"
#include "support/temp_dir.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::search {
namespace {

// Every store in one file.
db::StoreFiles all_in(const std::string& file) { return db::store_files(nullptr, file); }

std::int32_t add_contact(const contacts::ContactStore& store, const std::string& user, const std::string& name,
                         std::int64_t updated_at = 1) {
  auto c = store.conn();
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return 0;
  contacts::NewContact row;
  row.user_id = user;
  row.full_name = name;
  row.created_at = 1;
  row.updated_at = updated_at;
  auto id = contacts::sql::insert_contact(**c, row);
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.ok() ? *id : 0;
}

class Reindex : public ::testing::Test {
 protected:
  void SetUp() override {
    path = test::search_env().test_db();
    index = IndexManager::open_or_create(tmp.path() / "xapian").value();
  }
  void TearDown() override { uninstall_store_sync(); }

  std::uint64_t count(const std::string& user, const std::string& text = "", std::vector<std::string> kinds = {}) {
    UnifiedSearchQuery q;
    q.user_id = user;
    q.query = text;
    q.entity_types = std::move(kinds);
    q.limit = 200;
    auto found = index->unified_search(q);
    EXPECT_TRUE(found.ok()) << found.error().message();
    return found.ok() ? found->total : 0;
  }

  test::TempDir tmp;
  std::string path;
  std::shared_ptr<IndexManager> index;
};

TEST_F(Reindex, ListsEveryOwnerOnceSortedAndUntrimmed) {
  auto contacts = contacts::ContactStore::open(path).value();
  auto todos = todo::TodoStore::open(path).value();
  auto reminders = reminders::ReminderStore::open(path).value();
  auto tasks = tasks::TaskStore::open(path).value();
  auto plans = planning::PlanStore::open(path).value();
  add_contact(contacts, "bob", "B");
  add_contact(contacts, "   ", "blank owner");
  (void)todos.create_item("bob", "t", std::nullopt, std::nullopt).value();
  (void)reminders.create_reminder(" carol ", "r", 100).value();
  (void)tasks.create_task("alice", "n", "p", 100, std::nullopt).value();
  (void)plans.create_plan("dave", "p", "g", std::nullopt, "draft").value();
  EXPECT_EQ(list_search_users(all_in(path)).value(), (std::vector<std::string>{" carol ", "alice", "bob", "dave"}));

  const std::string empty_db = test::search_env().db_path("ListsEveryOwner-empty.db");
  EXPECT_TRUE(list_search_users(all_in(empty_db)).value().empty());
  EXPECT_EQ(reindex_users(*index, all_in(empty_db), {}).value(), 0u);
}

TEST_F(Reindex, RebuildsEveryKindAndPagesContactsPastAFullPage) {
  auto contacts = contacts::ContactStore::open(path).value();
  auto deals = dealflow::DealflowStore::open(path).value();
  auto todos = todo::TodoStore::open(path).value();
  auto tasks = tasks::TaskStore::open(path).value();
  auto reminders = reminders::ReminderStore::open(path).value();
  auto plans = planning::PlanStore::open(path).value();
  // 200 contacts of one change time: a full first page, so the second is read;
  // ties are broken by id, so none is read twice or skipped.
  for (int i = 0; i < 200; ++i) add_contact(contacts, "u", "Person " + std::to_string(i), 5);
  const auto merged = add_contact(contacts, "u", "Merged away");
  {
    auto c = contacts.conn().value();
    ASSERT_TRUE(contacts::sql::merge_contacts(*c, "u", 1, merged, 9).ok());
  }
  auto won = deals.create_deal("u", "Big deal", {}).value();
  ASSERT_TRUE(deals.move_deal_stage(won.id, "closed_lost").ok());
  auto item = todos.create_item("u", "Finish report", std::nullopt, std::nullopt).value();
  ASSERT_TRUE(todos.set_completed(item.id, true).ok());
  auto task = tasks.create_task("u", "Weekly digest", "summarise", 100, 60).value();
  ASSERT_TRUE(tasks.set_enabled(task.id, false).ok());
  (void)reminders.create_reminder("u", "Dentist visit", 100).value();
  (void)plans.create_plan("u", "Launch plan", "ship it", std::nullopt, "draft").value();
  (void)todos.create_item("other", "Not mine", std::nullopt, std::nullopt).value();

  // A stale document of the user goes away.
  ASSERT_TRUE(index->upsert_document(SearchDocument{"todo:u:99999", "u", "todo", "stale"}).ok());
  EXPECT_EQ(reindex_single_user(*index, all_in(path), "u").value(), 205u);
  EXPECT_EQ(count("u"), 205u);
  EXPECT_EQ(count("u", "stale"), 0u);
  EXPECT_EQ(count("u", "merged"), 0u);
  EXPECT_EQ(count("u", "", {"contact"}), 200u);
  for (const char* kind : {"deal", "todo", "task", "reminder", "plan"}) EXPECT_EQ(count("u", "", {kind}), 1u) << kind;
  EXPECT_EQ(count("u", "closed_lost"), 1u);
  EXPECT_EQ(count("u", "completed"), 1u);
  EXPECT_EQ(count("u", "disabled"), 1u);
  EXPECT_EQ(count("other"), 0u) << "only the named user";

  // A user without records keeps nothing.
  EXPECT_EQ(reindex_single_user(*index, all_in(path), "nobody").value(), 0u);
}

// `times` copies of a row (all its columns but the id) for `user`.
void copy_row(db::Connection& c, const std::string& table, std::int64_t id, const std::string& user, int times) {
  auto info = c.prepare("PRAGMA table_info(" + table + ")");
  ASSERT_TRUE(info.ok());
  std::string columns, values;
  while (info->step().value_or(false)) {
    const std::string name = info->column_text(1);
    if (name == "id") continue;
    columns += (columns.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + (name == "user_id" ? std::string("?2") : name);
  }
  auto copy = c.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) INSERT INTO " +
                        table + " (" + columns + ") SELECT " + values + " FROM " + table + ", n WHERE id = ?1");
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  copy->bind(1, id).bind(2, user).bind(3, static_cast<std::int64_t>(times));
  ASSERT_TRUE(copy->run().ok());
}

// Every record of a user is indexed however many there are: past what one
// list read would hand out, and past a full page with another user's rows
// between the user's own.
TEST_F(Reindex, EveryRecordOfAUserIsIndexedWhateverTheirNumber) {
  auto contacts = contacts::ContactStore::open(path).value();
  auto deals = dealflow::DealflowStore::open(path).value();
  auto todos = todo::TodoStore::open(path).value();
  auto tasks = tasks::TaskStore::open(path).value();
  auto reminders = reminders::ReminderStore::open(path).value();
  auto plans = planning::PlanStore::open(path).value();
  const auto contact = add_contact(contacts, "u", "Many Copies");
  const auto deal = deals.create_deal("u", "Copied deal", {}).value();
  const auto item = todos.create_item("u", "Inventory item", std::nullopt, std::nullopt).value();
  const auto task = tasks.create_task("u", "Nightly task", "run", 100, 60).value();
  const auto rem = reminders.create_reminder("u", "Call back", 100).value();
  const auto plan = plans.create_plan("u", "Quarter plan", "g", std::nullopt, "draft").value();
  struct Case {
    const char* kind;
    std::string table;
    std::int64_t first;
    int copies;  // of the user's row, in two runs with another user's between
  };
  const Case cases[] = {{"contact", "contacts", contact, 250},
                        {"deal", "deals", deal.id, 250},
                        {"todo", "todo_items", item.id, 10'000 + 200},
                        {"task", "scheduled_tasks", task.id, 200},
                        {"reminder", "reminders", rem.id, 200},
                        {"plan", "plans", plan.id, 399}};
  {
    auto c = todos.conn().value();
    ASSERT_TRUE(c->exec("BEGIN").ok());
    for (const auto& k : cases) {
      copy_row(*c, k.table, k.first, "u", k.copies / 2);
      copy_row(*c, k.table, k.first, "other", 150);
      copy_row(*c, k.table, k.first, "u", k.copies - k.copies / 2);
    }
    ASSERT_TRUE(c->exec("COMMIT").ok());
  }
  // A gap in the ids changes nothing; an id another writer put below zero
  // counts, one beyond the stores' 32-bit range (either side) is passed over.
  ASSERT_TRUE(todos.delete_item(item.id + 300).value());
  {
    auto c = todos.conn().value();
    ASSERT_TRUE(c->exec("INSERT INTO todo_items (id, user_id, title, position, created_at, updated_at) VALUES "
                        "(-7, 'u', 'Below zero', 0, 1, 1), (-5000000000, 'u', 'Too low', 0, 1, 1), "
                        "(5000000000, 'u', 'Too high', 0, 1, 1)")
                    .ok());
  }

  std::uint64_t all = 0;
  for (const auto& k : cases) all += 1 + k.copies;
  EXPECT_EQ(reindex_single_user(*index, all_in(path), "u").value(), all);
  for (const auto& k : cases) EXPECT_EQ(count("u", "", {k.kind}), 1u + k.copies) << k.kind;
  EXPECT_EQ(count("u", "below"), 1u);
  EXPECT_EQ(count("u", "too"), 0u);
  EXPECT_EQ(count("other"), 0u) << "only the named user";
}

TEST_F(Reindex, StoreWritesKeepDocumentsInStepWhateverTheirPath) {
  install_store_sync(index, [f = all_in(path)] { return f; });
  auto contacts = contacts::ContactStore::open(path).value();
  auto deals = dealflow::DealflowStore::open(path).value();
  auto todos = todo::TodoStore::open(path).value();
  auto tasks = tasks::TaskStore::open(path).value();
  auto reminders = reminders::ReminderStore::open(path).value();
  auto plans = planning::PlanStore::open(path).value();

  const auto contact = add_contact(contacts, "u", "Grace Hopper");
  auto deal = deals.create_deal("u", "Compiler contract", {}).value();
  auto item = todos.create_item("u", "Write compiler", std::nullopt, std::nullopt).value();
  auto task = tasks.create_task("u", "Nightly build", "run it", 100, 60).value();
  auto rem = reminders.create_reminder("u", "Conference call", 100).value();
  auto plan = plans.create_plan("u", "Navy plan", "g", std::nullopt, "draft").value();
  for (const char* word : {"grace", "contract", "compiler", "nightly", "conference", "navy"})
    EXPECT_GE(count("u", word), 1u) << word;
  EXPECT_EQ(count("u"), 6u);

  // Updates.
  ASSERT_TRUE(todos.set_completed(item.id, true).ok());
  EXPECT_EQ(count("u", "completed", {"todo"}), 1u);
  ASSERT_TRUE(deals.move_deal_stage(deal.id, "qualified").ok());
  EXPECT_EQ(count("u", "qualified"), 1u);
  ASSERT_TRUE(reminders.complete_reminder("u", rem.id).value());
  EXPECT_EQ(count("u", "completed", {"reminder"}), 1u);
  {
    auto c = contacts.conn().value();
    contacts::sql::ContactChange change;
    change.company = "Navy";
    change.updated_at = 5;
    ASSERT_TRUE(contacts::sql::update_contact(*c, contact, change).ok());
  }
  EXPECT_EQ(count("u", "Navy", {"contact"}), 1u);

  // A rolled-back write changes nothing.
  {
    auto c = todos.conn().value();
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(c->exec("UPDATE todo_items SET title = 'Rolled back' WHERE id = " + std::to_string(item.id)).ok());
    ASSERT_TRUE(c->exec("ROLLBACK").ok());
  }
  EXPECT_EQ(count("u", "rolled"), 0u);
  EXPECT_EQ(count("u", "compiler", {"todo"}), 1u);

  // Deletes.
  ASSERT_TRUE(todos.delete_item(item.id).value());
  ASSERT_TRUE(tasks.delete_task(task.id).value());
  ASSERT_TRUE(reminders.delete_reminder("u", rem.id).value());
  ASSERT_TRUE(plans.delete_plan("u", plan.id).value());
  ASSERT_TRUE(deals.delete_deal("u", deal.id).value());
  EXPECT_EQ(count("u"), 1u);
  EXPECT_EQ(count("u", "grace"), 1u);

  // Stores on another file are not indexed.
  auto elsewhere = todo::TodoStore::open(test::search_env().db_path("elsewhere.db")).value();
  (void)elsewhere.create_item("u", "Elsewhere item", std::nullopt, std::nullopt).value();
  EXPECT_EQ(count("u", "elsewhere"), 0u);
}

// Writers on many threads at once: changes heard while an update runs go into
// the next one together, and still each record is found as soon as its
// create returns, by a search of its own user.
TEST_F(Reindex, ConcurrentWritesAreEachFoundOnceTheirCallReturns) {
  install_store_sync(index, [f = all_in(path)] { return f; });
  auto todos = todo::TodoStore::open(path).value();
  auto contacts = contacts::ContactStore::open(path).value();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // The database outlives one run of the test; the index does not.
  static int run = 0;
  const std::string prefix = "writer" + std::to_string(++run) + "-";
  std::atomic<int> missing{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string user = prefix + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        const std::string word = "item" + std::to_string(t) + "x" + std::to_string(i);
        if (i % 2) {
          add_contact(contacts, user, word);
        } else {
          auto made = todos.create_item(user, word, std::nullopt, std::nullopt);
          EXPECT_TRUE(made.ok()) << made.error().message();
        }
        if (count(user, word) != 1) ++missing;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(missing.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count(prefix + std::to_string(t)), static_cast<std::uint64_t>(kEach));
}

// A re-index of everyone leaves nothing of users no store holds a record
// of (a store's file changed or was set aside), long ids kept as hashes
// included, and keeps everyone the stores hold, whoever is listed.
TEST_F(Reindex, EveryoneReindexedLeavesNothingNoStoreHolds) {
  auto todos = todo::TodoStore::open(path).value();
  const std::string long_kept(300, 'k'), long_gone(300, 'g');
  for (const std::string& user : {std::string("kept"), long_kept})
    (void)todos.create_item(user, "Held item", std::nullopt, std::nullopt).value();
  for (const std::string& user : {std::string("gone"), long_gone, std::string("kept")}) {
    ASSERT_TRUE(index->upsert_document({"todo:" + user + ":900", user, "todo", "Stray item"}).ok());
  }
  const auto done = reindex_everyone(*index, all_in(path));
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done->users, 2u);
  EXPECT_EQ(done->documents, 2u);
  EXPECT_EQ(done->removed, 2u);
  for (const std::string& user : {std::string("gone"), long_gone}) EXPECT_EQ(count(user), 0u) << user.substr(0, 4);
  for (const std::string& user : {std::string("kept"), long_kept}) {
    EXPECT_EQ(count(user, "held"), 1u) << user.substr(0, 4);
    EXPECT_EQ(count(user, "stray"), 0u) << user.substr(0, 4);
  }
  // A store that does not read: nothing is removed.
  db::StoreFiles broken = all_in(path);
  broken.plans = (tmp.path() / "no-dir" / "x" / "plans.db").string();
  std::filesystem::create_directories(tmp.path() / "no-dir");
  std::ofstream(tmp.path() / "no-dir" / "x") << "a file where a directory belongs";
  EXPECT_FALSE(reindex_everyone(*index, broken).ok());
  EXPECT_EQ(count("kept", "held"), 1u);
}

TEST_F(Reindex, BootstrapMovesTheStateToReady) {
  auto todos = todo::TodoStore::open(path).value();
  (void)todos.create_item("u", "Boot item", std::nullopt, std::nullopt).value();
  set_search_index_state(SearchIndexState::Bootstrapping);
  run_search_bootstrap(all_in(path), index);
  EXPECT_EQ(search_index_state(), SearchIndexState::Ready);
  EXPECT_EQ(count("u", "boot"), 1u);
}

TEST_F(Reindex, EachStoreIsReadAndWatchedInItsOwnFile) {
  // To-do items and contacts in files of their own, the rest in the daemon's.
  db::StoreFiles files = all_in(path);
  files.todo = test::search_env().db_path("EachStore-todo.db");
  files.contacts = test::search_env().db_path("EachStore-contacts.db");
  auto todos = todo::TodoStore::open(files.todo).value();
  auto contacts = contacts::ContactStore::open(files.contacts).value();
  auto plans = planning::PlanStore::open(path).value();
  (void)todos.create_item("t-owner", "Filed item", std::nullopt, std::nullopt).value();
  add_contact(contacts, "c-owner", "Filed Contact");
  (void)plans.create_plan("p-owner", "Filed plan", "g", std::nullopt, "draft").value();
  EXPECT_EQ(list_search_users(files).value(), (std::vector<std::string>{"c-owner", "p-owner", "t-owner"}));
  EXPECT_EQ(reindex_users(*index, files, {"c-owner", "p-owner", "t-owner"}).value(), 3u);
  EXPECT_EQ(count("t-owner", "filed"), 1u);

  install_store_sync(index, [files] { return files; });
  (void)todos.create_item("u", "Watched item", std::nullopt, std::nullopt).value();
  add_contact(contacts, "u", "Watched Contact");
  EXPECT_EQ(count("u", "watched"), 2u);
  // A to-do table in another store's file is not where to-do items live.
  auto strays = todo::TodoStore::open(path).value();
  (void)strays.create_item("u", "Stray item", std::nullopt, std::nullopt).value();
  EXPECT_EQ(count("u", "stray"), 0u);
}

// Polls until `done` holds; the background repair takes its own time.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A failed update is repaired in the background; the index answers searches
// from its last commit meanwhile and reads "degraded" until the repair has
// caught up.
TEST_F(Reindex, AFailedUpdateReadsDegradedUntilItsRepairCatchesUp) {
  auto todos = todo::TodoStore::open(path).value();
  (void)todos.create_item("other", "Standing item", std::nullopt, std::nullopt).value();
  ASSERT_TRUE(reindex_users(*index, all_in(path), {"other"}).ok());
  set_search_index_state(SearchIndexState::Ready);
  install_store_sync(index, [f = all_in(path)] { return f; }, RepairSettings{50, std::chrono::milliseconds(5)});
  std::int32_t gone = 0;
  {
    const test::CommitBlock block(index->path());
    // The store writes stand though their documents cannot be written.
    gone = todos.create_item("u", "Doomed item", std::nullopt, std::nullopt).value().id;
    (void)todos.create_item("u", "Repaired item", std::nullopt, std::nullopt).value();
    ASSERT_TRUE(todos.delete_item(gone).value());
    EXPECT_EQ(count("u"), 0u);
    EXPECT_EQ(count("other", "standing"), 1u);
    EXPECT_EQ(search_index_state(), SearchIndexState::Degraded);
  }
  EXPECT_TRUE(eventually([&] { return count("u", "repaired") == 1; }));
  EXPECT_EQ(count("u"), 1u);
  EXPECT_EQ(count("other"), 1u);
  EXPECT_TRUE(eventually([] { return search_index_state() == SearchIndexState::Ready; }));
}

TEST_F(Reindex, ARepairIsBoundedAndAnUnknownOwnerRepairsEveryone) {
  auto todos = todo::TodoStore::open(path).value();
  (void)todos.create_item("a", "First item", std::nullopt, std::nullopt).value();
  (void)todos.create_item("b", "Second item", std::nullopt, std::nullopt).value();
  set_search_index_state(SearchIndexState::Ready);
  {
    RepairWorker worker(index, [f = all_in(path)] { return f; }, RepairSettings{2, std::chrono::milliseconds(1)});
    {
      const test::CommitBlock block(index->path());
      worker.mark({{"a"}, false});
      EXPECT_TRUE(eventually([&] { return worker.pending() == 0; }));  // given up
    }
    // Given up on: degraded until every user is re-indexed.
    EXPECT_EQ(search_index_state(), SearchIndexState::Degraded);
    worker.mark({{"b"}, false});
    EXPECT_TRUE(eventually([&] { return worker.pending() == 0; }));
    EXPECT_EQ(search_index_state(), SearchIndexState::Degraded);
    worker.everyone_reindexed();
    EXPECT_EQ(search_index_state(), SearchIndexState::Ready);
  }
  EXPECT_EQ(count("a"), 0u);

  {
    // Repairs still waiting when a re-index of everyone began are covered by
    // it; one marked after it began is not.
    RepairWorker waiting(index, [f = all_in(path)] { return f; }, RepairSettings{1000, std::chrono::milliseconds(20)});
    const test::CommitBlock block(index->path());
    waiting.mark({{"a"}, false});
    waiting.mark({{}, true});
    const std::uint64_t covered = waiting.marks_so_far();
    waiting.mark({{"b"}, false});
    EXPECT_EQ(waiting.pending(), 3u);
    waiting.everyone_reindexed(covered);
    EXPECT_EQ(waiting.pending(), 1u);
    EXPECT_EQ(search_index_state(), SearchIndexState::Degraded);
  }
  EXPECT_EQ(search_index_state(), SearchIndexState::Ready);

  RepairWorker worker(index, [f = all_in(path)] { return f; }, RepairSettings{2, std::chrono::milliseconds(1)});
  worker.mark({{}, true});
  EXPECT_TRUE(eventually([&] { return count("a") == 1 && count("b") == 1; }));
  EXPECT_TRUE(eventually([&] { return worker.pending() == 0; }));
}

}  // namespace
}  // namespace qm::search
