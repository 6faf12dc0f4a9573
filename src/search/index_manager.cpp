#include "search/index_manager.h"

#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "core/file_read.h"
#include "core/hashing.h"
#include "core/set_aside.h"
#include "core/text.h"
#include "logging/logging.h"
#include "search/index_internal.h"

namespace qm::search {
namespace fs = std::filesystem;

namespace {

// Xapian's limit on one term, in bytes.
constexpr std::size_t kMaxTermBytes = 245;
constexpr std::size_t kReaderCap = 8;
constexpr std::string_view kLog = "quillmote_bot::search";
// How long a change waits in the writer at most when no search asks for it.
constexpr std::chrono::milliseconds kCommitDelay{1000};

// Only this process writes here and the files hold plain text of encrypted
// records: everything under the index directory is owner-only.
void make_owner_only(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code fe;
    if (entry.is_regular_file(fe))
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, fe);
  }
}

std::string trim_copy(std::string_view s) { return std::string(text::trim(s)); }

// Commits are not synced (a killed process loses nothing the kernel holds);
// while this file is there the index holds commits that are not on disk yet.
// It names the boot they were made in: after another boot the index may be
// torn, so it starts empty and the start-up re-index fills it from the stores.
constexpr const char* kUnsyncedMarker = "unsynced";

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return trim_copy(id);
}

std::string errno_text(int err) { return std::strerror(err); }

Result<void> sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error::runtime(errno_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::runtime(errno_text(err));
  return {};
}

Result<void> write_marker(const fs::path& dir, const std::string& boot_id) {
  const fs::path at = dir / kUnsyncedMarker;
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::runtime(errno_text(errno));
  const std::string line = boot_id + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written) return Error::runtime(errno_text(err));
  return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

// True when the index may hold commits a restart of the system lost.
// A marker that is there but cannot be read (a directory, a FIFO) says
// nothing of the boot, so the index is taken as torn.
bool torn_by_restart(const fs::path& dir) {
  const auto marker = file_read::read_regular_file(dir / kUnsyncedMarker, 4096);
  if (marker && !*marker) return false;
  if (!marker) return true;
  const std::string& text = **marker;
  const std::string id = text.substr(0, text.find('\n'));
  const std::string now = current_boot_id();
  return now.empty() || trim_copy(id) != now;
}

nlohmann::json stored_fields(const SearchDocument& d) {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"doc_id", d.doc_id},         {"user_id", d.user_id},     {"entity_type", d.entity_type},
                        {"title", d.title},           {"subtitle", opt(d.subtitle)}, {"body", opt(d.body)},
                        {"tags", d.tags},             {"status", opt(d.status)},  {"owner", opt(d.owner)},
                        {"priority", opt(d.priority)}, {"updated_at", d.updated_at}, {"created_at", d.created_at},
                        {"due_at", opt(d.due_at)},    {"origin_ref", opt(d.origin_ref)}, {"raw_id", d.raw_id}};
}

Xapian::Document build_document(const SearchDocument& d) {
  Xapian::Document doc;
  doc.add_boolean_term(exact_term("doc_id", d.doc_id));
  doc.add_boolean_term(exact_term("user_id", d.user_id));
  doc.add_boolean_term(exact_term("entity_type", d.entity_type));
  doc.add_boolean_term(user_kind_term(d.user_id, d.entity_type));
  Xapian::TermGenerator tg;
  tg.set_document(doc);
  tg.index_text(d.title, 1, kTitlePrefix);
  doc.add_value(kSlotUpdatedAt, Xapian::sortable_serialise(static_cast<double>(d.updated_at)));
  doc.add_value(kSlotCreatedAt, Xapian::sortable_serialise(static_cast<double>(d.created_at)));
  doc.add_value(kSlotRawId, Xapian::sortable_serialise(static_cast<double>(d.raw_id)));
  if (d.subtitle) {
    tg.increase_termpos();
    tg.index_text(*d.subtitle, 1, kSubtitlePrefix);
  }
  if (d.body) {
    tg.increase_termpos();
    tg.index_text(*d.body, 1, kBodyPrefix);
  }
  nlohmann::json stored = stored_fields(d);
  nlohmann::json kept_tags = nlohmann::json::array();
  for (const auto& tag : d.tags) {
    if (text::trim(tag).empty()) continue;
    doc.add_boolean_term(exact_term("tags", tag));
    kept_tags.push_back(tag);
  }
  stored["tags"] = std::move(kept_tags);
  if (d.status) doc.add_boolean_term(exact_term("status", *d.status));
  if (d.owner) doc.add_boolean_term(exact_term("owner", *d.owner));
  if (d.priority) doc.add_boolean_term(exact_term("priority", *d.priority));
  if (d.due_at) doc.add_value(kSlotDueAt, Xapian::sortable_serialise(static_cast<double>(*d.due_at)));
  if (d.origin_ref) doc.add_boolean_term(exact_term("origin_ref", *d.origin_ref));
  doc.set_data(stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return doc;
}

}  // namespace

fs::path default_index_dir_from_db_path(const std::string& db_path) {
  // "." stands in when the path has no directory part (empty, a bare name, a root).
  const fs::path db(db_path);
  fs::path parent = db.parent_path();
  if (parent.empty() || parent == db) parent = ".";
  return parent / "search" / "xapian";
}

std::string exact_term(std::string_view field, std::string_view value) {
  std::string upper;
  for (char c : field)
    if (c != '_') upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  std::string term = "XE" + upper + ":";
  if (term.size() + value.size() <= kMaxTermBytes) return term.append(value);
  return "XH" + upper + ":" + hashing::sha256_hex(value);
}

std::string user_kind_term(std::string_view user, std::string_view kind) {
  return exact_term("user_kind", std::to_string(kind.size()) + ":" + std::string(kind) + std::string(user));
}

namespace {
// The users owning the documents that carry `term`, as the database shows them.
void add_owners(const Xapian::Database& db, const std::string& term, std::set<std::string>& out) {
  for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) {
    const auto stored = nlohmann::json::parse(db.get_document(*it).get_data(), nullptr, false);
    auto user = stored.is_object() ? stored.find("user_id") : stored.end();
    if (stored.is_object() && user != stored.end() && user->is_string()) out.insert(user->get<std::string>());
  }
}
}  // namespace

IndexManager::Impl::Lease::~Lease() {
  if (!db) return;
  std::lock_guard lock(impl->readers_mu);
  if (gen < impl->reader_floor.load()) return;  // reads an index set aside since
  if (impl->readers.size() < kReaderCap) impl->readers.emplace_back(std::move(db), gen);
}

Result<IndexManager::Impl::Lease> IndexManager::Impl::lease(bool fresh) {
  std::unique_ptr<Xapian::Database> db;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(readers_mu);
    if (!readers.empty()) {
      db = std::move(readers.back().first);
      gen = readers.back().second;
      readers.pop_back();
    }
  }
  const std::uint64_t now = generation.load();
  if (db && gen < reader_floor.load()) db.reset();
  try {
    if (!db) {
      db = std::make_unique<Xapian::Database>(dir.string());
    } else if (fresh || gen != now) {
      db->reopen();
    }
  } catch (const Xapian::Error& e) {
    // A reader whose reopen failed is not kept.
    if (set_aside_on_open(e)) return unreadable_index("reader reload", e.get_msg());
    return failed("reader reload", e.get_msg());
  }
  return Lease(this, std::move(db), now);
}

namespace {
// Why the index at `dir` does not open as start-up would open it; none
// when it opens (or only another writer's lock stands in the way).
std::optional<std::string> fails_to_open(const fs::path& dir) {
  try {
    Xapian::Database probe(dir.string());
  } catch (const Xapian::Error& e) {
    if (set_aside_on_open(e)) return e.get_msg();
  }
  return std::nullopt;
}
}  // namespace

Result<void> IndexManager::Impl::open_writer() {
  try {
    writer = std::make_unique<Xapian::WritableDatabase>(dir.string(), Xapian::DB_CREATE_OR_OPEN | Xapian::DB_NO_SYNC);
    committed_rev = writer->get_revision();
  } catch (const Xapian::Error& e) {
    if (set_aside_on_open(e)) return rebuild(e.get_msg());
    return failed("reopen index", e.get_msg());
  }
  return {};
}

void IndexManager::Impl::after_commit() {
  committed_rev = writer->get_revision();
  {
    std::lock_guard lock(pending_mu);
    pending = {};
  }
  generation.fetch_add(1);
  make_owner_only(dir);
}

// The engine closes a writer whose commit failed; the next write opens it
// again, so a passing fault does not stop every later update.
void IndexManager::Impl::drop_writer() {
  writer.reset();
  generation.fetch_add(1);
}

// What was pending is gone with the writer's state: its users are repaired.
void IndexManager::Impl::lose_pending(std::string_view why) {
  RepairTargets lost;
  std::function<void(const RepairTargets&)> handler;
  {
    std::lock_guard lock(pending_mu);
    lost = std::exchange(pending, {});
    handler = on_lost;
  }
  if (lost.empty()) return;
  logging::warn(kLog, "Search index changes could not be committed; repairing their users in the background",
                {{"error", std::string(why)}, {"users", lost.everyone ? std::string("*") : std::to_string(lost.users.size())}});
  if (handler) handler(lost);
}

Result<void> IndexManager::Impl::commit_pending() {
  std::lock_guard lock(writer_mu);
  {
    std::lock_guard p(pending_mu);
    if (pending.empty()) return {};
  }
  if (!writer) {
    lose_pending("the writer is closed");
    return failed("commit", "the writer is closed");
  }
  try {
    writer->commit();
  } catch (const Xapian::Error& e) {
    drop_writer();
    lose_pending(e.get_msg());
    return failed("commit", e.get_msg());
  }
  after_commit();
  return {};
}

void IndexManager::Impl::settle(std::string_view user) {
  {
    std::lock_guard lock(pending_mu);
    if (pending.empty()) return;
    if (!user.empty() && !pending.everyone && pending.users.count(std::string(user)) == 0) return;
  }
  (void)commit_pending();
}

void IndexManager::Impl::run_committer() {
  std::unique_lock lock(pending_mu);
  for (;;) {
    commit_due.wait(lock, [&] { return stopping || !pending.empty(); });
    if (stopping) return;
    commit_due.wait_for(lock, kCommitDelay, [&] { return stopping; });
    if (stopping) return;
    lock.unlock();
    (void)commit_pending();
    lock.lock();
  }
}

Result<void> IndexManager::Impl::write(
    std::string_view step, bool now,
    const std::function<bool(Xapian::WritableDatabase&, RepairTargets& touched)>& body) {
  std::lock_guard lock(writer_mu);
  if (poisoned) return Error::runtime("search writer mutex poisoned");
  if (!writer) QM_TRY(open_writer());
  if (!unsynced) {
    if (auto marked = write_marker(dir, current_boot_id()); !marked) return failed(step, marked.error().message());
    unsynced = true;
  }
  RepairTargets touched;
  try {
    // A flushed transaction commits what is pending first; an unflushed one
    // only keeps its own changes together.
    writer->begin_transaction(now);
    bool keep = true;
    try {
      keep = body(*writer, touched);
    } catch (...) {
      try {
        writer->cancel_transaction();
      } catch (const Xapian::Error&) {
      }
      throw;
    }
    if (keep) {
      writer->commit_transaction();
    } else {
      writer->cancel_transaction();
    }
  } catch (const Xapian::Error& e) {
    drop_writer();
    lose_pending(e.get_msg());
    // A write can fail because the index under it is gone (its directory
    // replaced or removed): the index is then read as start-up would.
    const auto unusable = unreadable(e) ? std::optional<std::string>(e.get_msg()) : fails_to_open(dir);
    if (unusable) {
      QM_TRY(rebuild(*unusable));
      return unreadable_index(step, *unusable);
    }
    return failed(step, e.get_msg());
  } catch (...) {
    poisoned = true;
    lose_pending("an unexpected failure inside a write");
    return Error::runtime("search writer mutex poisoned");
  }
  // The engine commits by itself when its buffer is full.
  if (now || writer->get_revision() != committed_rev) {
    after_commit();
    return {};
  }
  bool first = false;
  {
    std::lock_guard p(pending_mu);
    first = pending.empty();
    pending.users.insert(touched.users.begin(), touched.users.end());
    pending.everyone = pending.everyone || touched.everyone;
  }
  // The committer waits for the first pending change only.
  if (first) commit_due.notify_one();
  return {};
}

Result<void> IndexManager::Impl::sync_to_disk() {
  std::lock_guard lock(writer_mu);
  if (!unsynced) return {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code fe;
    if (entry.is_regular_file(fe) && entry.path().filename() != kUnsyncedMarker)
      QM_TRY(sync_path(entry.path(), O_RDONLY));
  }
  if (ec) return Error::runtime(ec.message());
  const int dir_flags = O_RDONLY | O_DIRECTORY;
  QM_TRY(sync_path(dir, dir_flags));
  if (::unlink((dir / kUnsyncedMarker).c_str()) != 0 && errno != ENOENT) return Error::runtime(errno_text(errno));
  unsynced = false;
  return sync_path(dir, dir_flags);
}

IndexManager::IndexManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->committer = std::thread([impl = impl_.get()] { impl->run_committer(); });
}

IndexManager::~IndexManager() {
  {
    std::lock_guard lock(impl_->pending_mu);
    impl_->stopping = true;
  }
  impl_->commit_due.notify_all();
  if (impl_->committer.joinable()) impl_->committer.join();
  (void)impl_->commit_pending();
  (void)impl_->sync_to_disk();
}

Result<void> IndexManager::sync_to_disk() {
  QM_TRY(impl_->commit_pending());
  auto synced = impl_->sync_to_disk();
  if (!synced) return failed("sync", synced.error().message());
  return {};
}

void IndexManager::set_lost_changes_handler(std::function<void(const RepairTargets&)> handler) {
  std::lock_guard lock(impl_->pending_mu);
  impl_->on_lost = std::move(handler);
}

namespace {

// The index at `dir`, opened or created. `in_use`: another process holds its
// writer, which no fault of the index explains.
Result<std::unique_ptr<IndexManager::Impl>> open_index(const fs::path& dir, bool& in_use) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed("create dir", ec.message());
  if (!fs::is_directory(dir, ec)) return failed("create dir", std::make_error_code(std::errc::not_a_directory).message());
  if (dir.has_parent_path()) {
    std::error_code pe;
    fs::permissions(dir.parent_path(), fs::perms::owner_all, fs::perm_options::replace, pe);
  }
  auto impl = std::make_unique<IndexManager::Impl>();
  impl->dir = dir;
  if (torn_by_restart(dir)) {
    logging::warn(kLog, "Search index held unsynced changes when the system restarted; starting it empty",
                  {{"path", dir.string()}});
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code re;
      fs::remove_all(entry.path(), re);
      if (re) return failed("open index", re.message());
    }
    if (ec) return failed("open index", ec.message());
  }
  // A marker of this boot stays: the commits it covers are still unsynced.
  impl->unsynced = fs::exists(dir / kUnsyncedMarker, ec);
  // Xapian's glass format keeps this file in every index it made.
  const bool exists = fs::exists(dir / "iamglass", ec);
  try {
    impl->writer = std::make_unique<Xapian::WritableDatabase>(
        dir.string(), (exists ? Xapian::DB_OPEN : Xapian::DB_CREATE_OR_OPEN) | Xapian::DB_NO_SYNC);
    impl->committed_rev = impl->writer->get_revision();
  } catch (const Xapian::DatabaseLockError& e) {
    in_use = true;
    return failed(exists ? "open index" : "create index", e.get_msg());
  } catch (const Xapian::Error& e) {
    return failed(exists ? "open index" : "create index", e.get_msg());
  }
  try {
    auto first = std::make_unique<Xapian::Database>(dir.string());
    impl->readers.emplace_back(std::move(first), 0);
  } catch (const Xapian::Error& e) {
    return failed("reader init", e.get_msg());
  }
  make_owner_only(dir);
  return impl;
}

// What stands where the index belongs and keeps it from opening: the
// directory `search` when it is not a directory, else the index directory
// itself (damaged, or not a directory). None when nothing is there.
std::optional<fs::path> in_the_way(const fs::path& dir) {
  std::error_code ec;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && fs::exists(fs::symlink_status(parent, ec)) && !fs::is_directory(parent, ec)) return parent;
  if (fs::exists(fs::symlink_status(dir, ec))) return dir;
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<IndexManager>> IndexManager::open_or_create(const fs::path& dir) {
  bool in_use = false;
  auto impl = QM_TRY(open_index(dir, in_use));
  return std::shared_ptr<IndexManager>(new IndexManager(std::move(impl)));
}

Result<std::shared_ptr<IndexManager>> IndexManager::open_or_recover(const fs::path& dir) {
  bool in_use = false;
  auto first = open_index(dir, in_use);
  if (first.ok()) return std::shared_ptr<IndexManager>(new IndexManager(std::move(first).value()));
  const auto damaged = in_the_way(dir);
  if (in_use || !damaged) return first.error();
  // Nothing is lost by starting afresh: every document is rebuilt from the
  // stores by the start-up re-index. The old index stays for inspection.
  auto moved = set_aside::move_aside(*damaged);
  if (!moved) return Error::runtime("search set aside failed: " + moved.error().message());
  logging::warn(kLog, "Set aside a search index that could not be opened; a fresh one is created and re-indexed",
                {{"path", text::to_utf8_lossy(damaged->string())},
                 {"backup_path", text::to_utf8_lossy(moved->string())},
                 {"error", first.error().display()}});
  in_use = false;
  auto fresh = QM_TRY(open_index(dir, in_use));
  return std::shared_ptr<IndexManager>(new IndexManager(std::move(fresh)));
}

Result<void> IndexManager::Impl::rebuild(std::string_view why) {
  writer.reset();
  {
    std::lock_guard lock(readers_mu);
    readers.clear();
    reader_floor.store(generation.fetch_add(1) + 1);
  }
  const auto damaged = in_the_way(dir);
  if (damaged) {
    auto moved = set_aside::move_aside(*damaged);
    if (!moved) return Error::runtime("search set aside failed: " + moved.error().message());
    logging::warn(kLog, "Set aside a search index that no longer reads; a fresh one is created and re-indexed",
                  {{"path", text::to_utf8_lossy(damaged->string())},
                   {"backup_path", text::to_utf8_lossy(moved->string())},
                   {"error", std::string(why)}});
  }
  bool in_use = false;
  auto fresh = QM_TRY(open_index(dir, in_use));
  writer = std::move(fresh->writer);
  committed_rev = fresh->committed_rev;
  unsynced = fresh->unsynced;
  {
    std::lock_guard lock(readers_mu);
    for (auto& [db, gen] : fresh->readers) readers.emplace_back(std::move(db), generation.load());
  }
  // Everything the old index held must be written again.
  {
    std::lock_guard lock(pending_mu);
    pending.everyone = true;
  }
  lose_pending(why);
  return {};
}

bool is_unreadable_index(const Error& error) { return error.message().find(kUnreadableIndex) != std::string::npos; }

const fs::path& IndexManager::path() const { return impl_->dir; }

SearchStats IndexManager::stats() const {
  SearchStats out;
  out.index_path = text::to_utf8_lossy(impl_->dir.string());
  impl_->settle({});
  auto docs = impl_->read("stats", [](const Xapian::Database& db) -> Result<std::uint64_t> { return db.get_doccount(); });
  if (docs.ok()) out.num_docs = *docs;
  return out;
}

namespace {
using Touched = RepairTargets;

void replace(Xapian::WritableDatabase& w, const SearchDocument& doc) {
  w.delete_document(exact_term("doc_id", doc.doc_id));
  w.add_document(build_document(doc));
}
}  // namespace

Result<void> IndexManager::upsert_document(const SearchDocument& doc) {
  return impl_->write("commit", true, [&](Xapian::WritableDatabase& w, Touched&) {
    replace(w, doc);
    return true;
  });
}

Result<void> IndexManager::upsert_documents(const std::vector<SearchDocument>& docs) {
  if (docs.empty()) return {};
  return impl_->write("commit", true, [&](Xapian::WritableDatabase& w, Touched&) {
    for (const auto& doc : docs) replace(w, doc);
    return true;
  });
}

Result<void> IndexManager::delete_document(std::string_view doc_id) {
  return impl_->write("delete commit", true, [&](Xapian::WritableDatabase& w, Touched&) {
    w.delete_document(exact_term("doc_id", doc_id));
    return true;
  });
}

Result<void> IndexManager::delete_user_documents(std::string_view user_id) {
  return impl_->write("user-delete commit", true, [&](Xapian::WritableDatabase& w, Touched&) {
    w.delete_document(exact_term("user_id", user_id));
    return true;
  });
}

Result<void> IndexManager::apply_record_updates(const std::vector<RecordUpdate>& updates) {
  if (updates.empty()) return {};
  return impl_->write("commit", false, [&](Xapian::WritableDatabase& w, Touched& touched) {
    for (const auto& u : updates) {
      // The writer shows its own pending changes: whoever owns the record's
      // document now, committed or not.
      const std::string ref = exact_term("origin_ref", u.origin_ref);
      add_owners(w, ref, touched.users);
      w.delete_document(ref);
      if (u.document) {
        touched.users.insert(u.document->user_id);
        replace(w, *u.document);
      }
    }
    return true;
  });
}

Result<std::vector<std::string>> IndexManager::owners_of(std::string_view origin_ref) const {
  impl_->settle({});
  return impl_->read("owner lookup", [&](const Xapian::Database& db) -> Result<std::vector<std::string>> {
    std::set<std::string> owners;
    add_owners(db, exact_term("origin_ref", origin_ref), owners);
    return std::vector<std::string>(owners.begin(), owners.end());
  });
}

Result<std::size_t> IndexManager::remove_users_unless(
    const std::function<Result<bool>(const std::string& user_id)>& held) {
  std::size_t removed = 0;
  std::optional<Error> held_error;
  auto done = impl_->write("user-delete commit", true, [&](Xapian::WritableDatabase& w, Touched&) {
    // Each user's term with the user it stands for; a long id is kept as its
    // hash, so its owner is read from a document that carries it.
    std::vector<std::pair<std::string, std::string>> users;
    for (const std::string& prefix : std::array<std::string, 2>{exact_term("user_id", ""), "XHUSERID:"}) {
      const bool hashed = prefix.rfind("XH", 0) == 0;
      for (auto t = w.allterms_begin(prefix); t != w.allterms_end(prefix); ++t) {
        const std::string term = *t;
        if (!hashed) {
          users.emplace_back(term, term.substr(prefix.size()));
          continue;
        }
        std::set<std::string> owners;
        add_owners(w, term, owners);
        if (!owners.empty()) users.emplace_back(term, *owners.begin());
      }
    }
    for (const auto& [term, user] : users) {
      auto kept = held(user);
      if (!kept.ok()) {
        held_error = kept.error();
        return false;
      }
      if (*kept) continue;
      w.delete_document(term);
      ++removed;
    }
    return true;
  });
  if (held_error) return *held_error;
  if (!done.ok()) return done.error();
  return removed;
}

Result<std::size_t> IndexManager::replace_user_documents(
    std::string_view user_id, const std::function<Result<std::vector<SearchDocument>>()>& next_batch) {
  std::size_t written = 0;
  std::optional<Error> read_error;
  auto done = impl_->write("commit", true, [&](Xapian::WritableDatabase& w, Touched&) {
    w.delete_document(exact_term("user_id", user_id));
    for (;;) {
      auto batch = next_batch();
      if (!batch.ok()) {
        read_error = batch.error();
        return false;
      }
      if (batch->empty()) return true;
      for (const auto& doc : *batch) replace(w, doc);
      written += batch->size();
    }
  });
  if (read_error) return *read_error;
  if (!done.ok()) return done.error();
  return written;
}

}  // namespace qm::search
