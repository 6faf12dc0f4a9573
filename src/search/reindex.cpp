#include "search/reindex.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

#include "contacts/statements.h"
#include "contacts/store.h"
#include "core/text.h"
#include "db/pool.h"
#include "db/row_id.h"
#include "db/sqlcipher.h"
#include "dealflow/store.h"
#include "logging/logging.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "search/documents.h"
#include "search/index_state.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::search {

namespace {
constexpr std::string_view kTarget = "quillmote_bot::search";

struct Stores {
  contacts::ContactStore contacts;
  dealflow::DealflowStore deals;
  todo::TodoStore todos;
  tasks::TaskStore tasks;
  reminders::ReminderStore reminders;
  planning::PlanStore plans;
};

Result<Stores> open_stores(const db::StoreFiles& files) {
  auto c = QM_TRY(contacts::ContactStore::open(files.contacts));
  auto d = QM_TRY(dealflow::DealflowStore::open(files.deals));
  auto t = QM_TRY(todo::TodoStore::open(files.todo));
  auto k = QM_TRY(tasks::TaskStore::open(files.tasks));
  auto r = QM_TRY(reminders::ReminderStore::open(files.reminders));
  auto p = QM_TRY(planning::PlanStore::open(files.plans));
  return Stores{std::move(c), std::move(d), std::move(t), std::move(k), std::move(r), std::move(p)};
}

// The indexed tables, the store each belongs to and its kind word.
struct IndexedTable {
  std::string_view table;
  db::Store store;
  std::string_view kind;
};
constexpr IndexedTable kIndexedTables[] = {
    {"contacts", db::Store::Contacts, "contact"}, {"deals", db::Store::Deals, "deal"},
    {"todo_items", db::Store::Todo, "todo"},      {"scheduled_tasks", db::Store::Tasks, "task"},
    {"reminders", db::Store::Reminders, "reminder"}, {"plans", db::Store::Plans, "plan"},
};

// Serialises the read of a record with its index write, so a sync and a
// re-index (or two syncs) never leave an older state behind a newer one.
std::mutex& record_sync_mutex() {
  static std::mutex mu;
  return mu;
}

// The record's document: none when it is gone or merged away, an error when
// it cannot be read.
Result<std::optional<SearchDocument>> document_of(const Stores& s, std::string_view kind, std::int32_t id) {
  using Found = std::optional<SearchDocument>;
  if (kind == "contact") {
    auto c = s.contacts.get_contact(id);
    if (c.ok()) return c->merged_into_id ? Found() : Found(contact_to_search_document(*c));
    if (c.error().message() == contacts::sql::kRecordNotFound) return Found();
    return std::move(c).error();
  }
  if (kind == "deal") {
    auto d = s.deals.get_deal(id);
    if (d.ok()) return Found(deal_to_search_document(*d));
    if (dealflow::is_record_not_found(d.error())) return Found();
    return std::move(d).error();
  }
  if (kind == "todo") {
    auto t = s.todos.get_item(id);
    if (t.ok()) return Found(todo_to_search_document(*t));
    if (todo::is_record_not_found(t.error())) return Found();
    return std::move(t).error();
  }
  if (kind == "task") {
    const auto t = QM_TRY(s.tasks.get_task(id));
    return t ? Found(task_to_search_document(*t)) : Found();
  }
  if (kind == "reminder") {
    const auto r = QM_TRY(s.reminders.find_reminder_row(id));
    return r ? Found(reminder_to_search_document(r->user_id, reminders::map_row(*r))) : Found();
  }
  const auto p = QM_TRY(s.plans.find_plan(id));
  return p ? Found(plan_to_search_document(*p)) : Found();
}

// Before the first id a store can hand out.
constexpr std::int64_t kBeforeFirstId = std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1;

// The ids of a user's rows after `after`, in id order, one page of them; an
// id beyond the stores' 32-bit range is passed over, as the sync passes it.
Result<std::vector<std::int32_t>> ids_after(db::PooledConnection conn, std::string_view table, std::string_view user,
                                            std::int64_t after) {
  // "+user_id": the ids' own order serves the page, where the user's index
  // would sort every row of the user again for each page.
  auto* st = QM_TRY(conn->prepare_cached("SELECT id FROM " + std::string(table) +
                                         " WHERE +user_id = ? AND id > ? AND id <= 2147483647 ORDER BY id LIMIT ?"));
  st->bind(1, user);
  st->bind(2, after);
  st->bind(3, kReindexPageSize);
  std::vector<std::int32_t> ids;
  while (QM_TRY(st->step())) ids.push_back(QM_TRY(db::column_row_id(*st, 0)));
  return ids;
}

// One user's documents, store by store, in batches of at most 512: every
// record, read a page at a time.
class UserDocuments {
 public:
  UserDocuments(const Stores& s, std::string user) : s_(s), user_(std::move(user)) {}

  Result<std::vector<SearchDocument>> next_batch() {
    std::vector<SearchDocument> batch;
    while (batch.size() < kReindexBatchSize) {
      if (queued_.empty() && !QM_TRY(refill())) break;
      const std::size_t take = std::min(kReindexBatchSize - batch.size(), queued_.size());
      std::move(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(batch));
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return batch;
  }

 private:
  // Reads the next page or store into the queue; false when all is read.
  // Every store is read by id, which a write meanwhile cannot reorder.
  Result<bool> refill() {
    while (stage_ < std::size(kIndexedTables)) {
      const IndexedTable& t = kIndexedTables[stage_];
      const auto ids = QM_TRY(ids_after(QM_TRY(conn_of(t.store)), t.table, user_, after_id_));
      for (const auto id : ids) {
        // A row removed (or a contact merged away) since its id was read has no document.
        if (auto doc = QM_TRY(document_of(s_, t.kind, id))) queued_.push_back(std::move(*doc));
      }
      if (!ids.empty()) after_id_ = ids.back();
      // A full page leaves more of the same store to read; a short one moves
      // to the next store from its start.
      if (static_cast<std::int64_t>(ids.size()) == kReindexPageSize) return true;
      ++stage_;
      after_id_ = kBeforeFirstId;
      if (!queued_.empty()) return true;
    }
    return false;
  }

  Result<db::PooledConnection> conn_of(db::Store store) const {
    switch (store) {
      case db::Store::Contacts: return s_.contacts.conn();
      case db::Store::Deals: return s_.deals.conn();
      case db::Store::Todo: return s_.todos.conn();
      case db::Store::Tasks: return s_.tasks.conn();
      case db::Store::Reminders: return s_.reminders.conn();
      default: return s_.plans.conn();
    }
  }

  const Stores& s_;
  std::string user_;
  std::size_t stage_ = 0;  // into kIndexedTables
  std::int64_t after_id_ = kBeforeFirstId;
  std::vector<SearchDocument> queued_;
};

Result<std::vector<std::string>> distinct_users(db::PooledConnection conn, std::string_view table) {
  auto* st = QM_TRY(conn->prepare_cached("SELECT DISTINCT user_id FROM " + std::string(table) + " LIMIT ?"));
  st->bind(1, kReindexReadLimit);
  std::vector<std::string> out;
  while (QM_TRY(st->step())) out.push_back(st->column_text(0));
  return out;
}

// Whether any of the six stores holds a row of exactly this user.
Result<bool> holds_records(const Stores& s, const std::string& user) {
  for (const auto& t : kIndexedTables) {
    db::PooledConnection conn = QM_TRY([&]() -> Result<db::PooledConnection> {
      switch (t.store) {
        case db::Store::Contacts: return s.contacts.conn();
        case db::Store::Deals: return s.deals.conn();
        case db::Store::Todo: return s.todos.conn();
        case db::Store::Tasks: return s.tasks.conn();
        case db::Store::Reminders: return s.reminders.conn();
        default: return s.plans.conn();
      }
    }());
    auto* st = QM_TRY(conn->prepare_cached("SELECT 1 FROM " + std::string(t.table) + " WHERE user_id = ? LIMIT 1"));
    st->bind(1, user);
    if (QM_TRY(st->step())) return true;
  }
  return false;
}

}  // namespace

std::mutex& reindex_run_mutex() {
  static std::mutex mu;
  return mu;
}

Result<std::vector<std::string>> list_search_users(const db::StoreFiles& files) {
  const Stores s = QM_TRY(open_stores(files));
  std::set<std::string> users;
  auto add = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      if (!text::trim(id).empty()) users.insert(id);
  };
  add(QM_TRY(s.contacts.list_user_ids(kReindexReadLimit)));
  add(QM_TRY(s.deals.list_user_ids(kReindexReadLimit)));
  add(QM_TRY(distinct_users(QM_TRY(s.todos.conn()), "todo_items")));
  add(QM_TRY(distinct_users(QM_TRY(s.tasks.conn()), "scheduled_tasks")));
  add(QM_TRY(distinct_users(QM_TRY(s.reminders.conn()), "reminders")));
  add(QM_TRY(distinct_users(QM_TRY(s.plans.conn()), "plans")));
  return std::vector<std::string>(users.begin(), users.end());
}

Result<std::uint64_t> reindex_users(IndexManager& index, const db::StoreFiles& files,
                                    const std::vector<std::string>& users) {
  const Stores s = QM_TRY(open_stores(files));
  std::uint64_t written = 0;
  for (const auto& user : users) {
    std::lock_guard lock(record_sync_mutex());
    auto replace = [&] {
      UserDocuments docs(s, user);
      return index.replace_user_documents(user, [&] { return docs.next_batch(); });
    };
    auto done = replace();
    // The index no longer read and has just been rebuilt: the user goes into the fresh one.
    if (!done.ok() && is_unreadable_index(done.error())) done = replace();
    written += QM_TRY(std::move(done));
  }
  return written;
}

Result<std::uint64_t> reindex_single_user(IndexManager& index, const db::StoreFiles& files, const std::string& user_id) {
  return reindex_users(index, files, {user_id});
}

Result<EveryoneReindexed> reindex_everyone(IndexManager& index, const db::StoreFiles& files) {
  const std::uint64_t covered = repair_marks_so_far();
  const auto users = QM_TRY(list_search_users(files));
  EveryoneReindexed done;
  done.users = users.size();
  done.documents = QM_TRY(reindex_users(index, files, users));
  // Opened before the lock, as for a sync; under it no store write reaches
  // the index meanwhile, so a user whose first record comes now is kept.
  const Stores s = QM_TRY(open_stores(files));
  {
    std::lock_guard lock(record_sync_mutex());
    done.removed = QM_TRY(index.remove_users_unless([&](const std::string& user) { return holds_records(s, user); }));
  }
  note_everyone_reindexed(covered);
  return done;
}

void run_search_bootstrap(db::StoreFiles files, std::shared_ptr<IndexManager> index) {
  std::lock_guard run(reindex_run_mutex());
  auto done = reindex_everyone(*index, files);
  if (!done.ok()) {
    logging::warn(kTarget, "Search bootstrap reindex failed", {{"error", done.error().display()}});
    set_search_index_state(SearchIndexState::Degraded);
    return;
  }
  logging::info(kTarget, "Search bootstrap reindex completed",
                {{"users", std::to_string(done->users)},
                 {"documents", std::to_string(done->documents)},
                 {"users_removed", std::to_string(done->removed)}});
  set_search_index_state(SearchIndexState::Ready);
}

Result<void> sync_changed_rows(IndexManager& index, const db::StoreFiles& files,
                               const std::vector<ChangedRows>& changes, RepairTargets* stale) {
  RepairTargets unused;
  RepairTargets& touched = stale ? *stale : unused;
  // A read that fails leaves the owner unknown: everyone may be stale.
  const auto unknown_owner = [&](Error e) -> Error {
    touched.everyone = true;
    return e;
  };
  // Opened before the lock: a first open may itself write (bootstraps).
  std::optional<Stores> stores;
  auto opened = open_stores(files);
  if (!opened.ok()) return unknown_owner(opened.error());
  stores.emplace(std::move(opened).value());
  std::lock_guard lock(record_sync_mutex());
  std::vector<RecordUpdate> updates;
  std::unordered_set<std::string> seen;
  // Row by row, each with the file it changed in.
  std::vector<std::pair<std::string, db::RowChange>> rows;
  for (const auto& c : changes)
    for (const auto& r : c.rows) rows.emplace_back(c.file, r);
  for (const auto& [changed_file, row] : rows) {
    const IndexedTable* indexed = nullptr;
    for (const auto& t : kIndexedTables)
      if (row.table == t.table) indexed = &t;
    // A table counts only in the file its store lives in.
    if (!indexed || !db::same_file(changed_file, files.of(indexed->store))) continue;
    const std::string_view kind = indexed->kind;
    RecordUpdate u;
    u.origin_ref = std::string(kind) + ":" + std::to_string(row.rowid);
    if (!seen.insert(u.origin_ref).second) continue;
    // No store hands out such an id; a narrowed one would index another row.
    const auto narrow = db::row_id(row.rowid);
    if (!narrow.ok()) continue;
    const std::int32_t id = *narrow;
    auto doc = document_of(*stores, kind, id);
    if (!doc.ok()) return unknown_owner(doc.error());
    u.document = std::move(doc).value();
    updates.push_back(std::move(u));
  }
  auto applied = index.apply_record_updates(updates);
  if (applied.ok()) return applied;
  // The documents kept are those of the records' owners, and of whoever the
  // index says owned a record that is gone.
  for (const auto& u : updates) {
    if (u.document) {
      touched.users.insert(u.document->user_id);
      continue;
    }
    auto owners = index.owners_of(u.origin_ref);
    if (!owners.ok()) {
      touched.everyone = true;
      continue;
    }
    touched.users.insert(owners->begin(), owners->end());
  }
  return applied;
}

namespace {

// Store changes heard while an index update runs wait and go into the next
// one together: one pass over the changed rows and one index change for all
// of them. Each caller returns once its own changes are in the index.
class SyncQueue {
 public:
  using Flush = std::function<void(std::vector<ChangedRows>)>;
  void submit(std::vector<ChangedRows> mine, const Flush& flush) {
    Pending me{std::move(mine)};
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    if (leading_) me.cv.wait(lock, [&] { return me.done || me.lead; });
    if (me.done) return;
    leading_ = true;
    const std::vector<Pending*> group(queue_.begin(), queue_.end());
    queue_.clear();
    lock.unlock();
    std::vector<ChangedRows> all;
    for (Pending* p : group)
      for (auto& c : p->changes) all.push_back(std::move(c));
    flush(std::move(all));
    lock.lock();
    for (Pending* p : group) {
      p->done = true;
      if (p != &me) p->cv.notify_one();
    }
    // The next leader is the first that queued meanwhile.
    if (queue_.empty()) {
      leading_ = false;
    } else {
      queue_.front()->lead = true;
      queue_.front()->cv.notify_one();
    }
  }

 private:
  struct Pending {
    std::vector<ChangedRows> changes;
    bool done = false;
    bool lead = false;
    std::condition_variable cv;
  };
  std::mutex mu_;
  std::deque<Pending*> queue_;
  bool leading_ = false;
};

// The running sync's repairs and its index; one per installed sync.
struct InstalledSync {
  std::shared_ptr<RepairWorker> worker;
  std::weak_ptr<IndexManager> index;
};
std::mutex& installed_mutex() {
  static std::mutex mu;
  return mu;
}
InstalledSync& installed() {
  static InstalledSync sync;
  return sync;
}

}  // namespace

void install_store_sync(std::shared_ptr<IndexManager> index, StoreFilesSource files, RepairSettings repair) {
  auto worker = std::make_shared<RepairWorker>(index, files, repair);
  {
    std::lock_guard lock(installed_mutex());
    installed() = InstalledSync{worker, index};
  }
  // Changes the index took and a later commit lost are repaired like a
  // failed update.
  index->set_lost_changes_handler([worker = std::weak_ptr<RepairWorker>(worker)](const RepairTargets& lost) {
    if (auto w = worker.lock()) w->mark(lost);
  });
  std::vector<std::string> tables;
  for (const auto& t : kIndexedTables) tables.emplace_back(t.table);
  auto queue = std::make_shared<SyncQueue>();
  SyncQueue::Flush flush = [index, files, worker = std::weak_ptr<RepairWorker>(worker)](std::vector<ChangedRows> changes) {
    RepairTargets stale;
    auto done = sync_changed_rows(*index, files(), changes, &stale);
    if (done.ok()) return;
    logging::warn(kTarget, "Search index update after a store change failed; repairing in the background",
                  {{"error", done.error().display()}});
    if (auto w = worker.lock()) w->mark(stale);
  };
  db::set_change_listener(std::move(tables), [queue, flush = std::move(flush)](const std::string& path,
                                                                               const std::vector<db::RowChange>& rows) {
    // A store opened during a sync may write (its bootstrap); those changes
    // wait on this thread until the running sync is done.
    thread_local bool syncing = false;
    thread_local std::vector<ChangedRows> deferred;
    if (syncing) {
      deferred.push_back(ChangedRows{path, rows});
      return;
    }
    syncing = true;
    // Whoever leads reads rows of any store file and is waited for by write
    // groups reporting their changes: it must not wait for a group itself,
    // as it would for this thread's own deferred writes.
    db::DeferredWrites::settle_current();
    std::vector<ChangedRows> changes{ChangedRows{path, rows}};
    while (!changes.empty()) {
      queue->submit(std::move(changes), flush);
      changes = std::exchange(deferred, {});
    }
    syncing = false;
  });
}

namespace {
std::shared_ptr<RepairWorker> installed_worker() {
  std::lock_guard lock(installed_mutex());
  return installed().worker;
}
}  // namespace

std::uint64_t repair_marks_so_far() {
  const auto worker = installed_worker();
  return worker ? worker->marks_so_far() : 0;
}

void note_everyone_reindexed(std::uint64_t covered) {
  if (const auto worker = installed_worker()) worker->everyone_reindexed(covered);
}

void uninstall_store_sync() {
  db::clear_change_listener();
  InstalledSync sync;
  {
    std::lock_guard lock(installed_mutex());
    sync = std::exchange(installed(), {});
  }
  if (auto index = sync.index.lock()) index->set_lost_changes_handler(nullptr);
  // The worker goes here, outside the lock: its destructor waits for a running attempt.
}

}  // namespace qm::search
