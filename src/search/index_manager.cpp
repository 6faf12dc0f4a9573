#include "search/index_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <xapian.h>

#include "core/hashing.h"
#include "core/json_text.h"
#include "core/text.h"

namespace qm::search {
namespace fs = std::filesystem;

namespace {

// Xapian's limit on one term, in bytes.
constexpr std::size_t kMaxTermBytes = 245;
constexpr std::size_t kReaderCap = 8;

// Tokenized fields: words lower-cased, with positions.
constexpr const char* kTitlePrefix = "S";
constexpr const char* kSubtitlePrefix = "XA";
constexpr const char* kBodyPrefix = "XB";

// Integer fields also live in value slots (the engine's column storage).
enum Slot : Xapian::valueno { kSlotUpdatedAt = 0, kSlotCreatedAt = 1, kSlotDueAt = 2, kSlotRawId = 3 };

Error failed(std::string_view step, std::string_view why) {
  return Error::runtime("search " + std::string(step) + " failed: " + std::string(why));
}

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

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::exchange(cur, {}));
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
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

std::optional<std::string> json_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::int64_t> json_i64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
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

struct IndexManager::Impl {
  fs::path dir;
  std::mutex writer_mu;
  bool poisoned = false;
  std::unique_ptr<Xapian::WritableDatabase> writer;
  // Readers not in use, each with the commit generation it last reopened at.
  mutable std::mutex readers_mu;
  mutable std::vector<std::pair<std::unique_ptr<Xapian::Database>, std::uint64_t>> readers;
  std::atomic<std::uint64_t> generation{0};

  // A reader at the last committed state; back into the set when done.
  struct Lease {
    const Impl* impl;
    std::unique_ptr<Xapian::Database> db;
    std::uint64_t gen;
    Lease(const Impl* i, std::unique_ptr<Xapian::Database> d, std::uint64_t g) : impl(i), db(std::move(d)), gen(g) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (!db) return;
      std::lock_guard lock(impl->readers_mu);
      if (impl->readers.size() < kReaderCap) impl->readers.emplace_back(std::move(db), gen);
    }
  };

  Result<Lease> lease() const {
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
    try {
      if (!db) {
        db = std::make_unique<Xapian::Database>(dir.string());
      } else if (gen != now) {
        db->reopen();
      }
    } catch (const Xapian::Error& e) {
      return failed("reader reload", e.get_msg());
    }
    return Lease(this, std::move(db), now);
  }

  Result<void> open_writer() {
    try {
      writer = std::make_unique<Xapian::WritableDatabase>(dir.string(), Xapian::DB_CREATE_OR_OPEN);
    } catch (const Xapian::Error& e) {
      return failed("reopen index", e.get_msg());
    }
    return {};
  }

  // Runs one write under the writer lock as one engine transaction, and moves
  // the readers on. A body returning false writes nothing. A failed write
  // leaves nothing half-applied; the engine closes a writer whose commit
  // failed, so the next write opens it again and a passing fault does not
  // stop every later update.
  template <class F>
  Result<void> write(std::string_view commit_step, F&& body) {
    std::lock_guard lock(writer_mu);
    if (poisoned) return Error::runtime("search writer mutex poisoned");
    if (!writer) QM_TRY(open_writer());
    try {
      writer->begin_transaction(true);
      bool keep = true;
      try {
        if constexpr (std::is_same_v<decltype(body(*writer)), bool>) {
          keep = body(*writer);
        } else {
          body(*writer);
        }
      } catch (...) {
        try {
          writer->cancel_transaction();
        } catch (const Xapian::Error&) {
        }
        throw;
      }
      if (!keep) {
        writer->cancel_transaction();
        return {};
      }
      writer->commit_transaction();
    } catch (const Xapian::Error& e) {
      writer.reset();
      return failed(commit_step, e.get_msg());
    } catch (...) {
      poisoned = true;
      return Error::runtime("search writer mutex poisoned");
    }
    generation.fetch_add(1);
    make_owner_only(dir);
    return {};
  }
};

IndexManager::IndexManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IndexManager::~IndexManager() = default;

Result<std::shared_ptr<IndexManager>> IndexManager::open_or_create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed("create dir", ec.message());
  if (!fs::is_directory(dir, ec)) return failed("create dir", std::make_error_code(std::errc::not_a_directory).message());
  if (dir.has_parent_path()) {
    std::error_code pe;
    fs::permissions(dir.parent_path(), fs::perms::owner_all, fs::perm_options::replace, pe);
  }
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  // Xapian's glass format keeps this file in every index it made.
  const bool exists = fs::exists(dir / "iamglass", ec);
  try {
    impl->writer = std::make_unique<Xapian::WritableDatabase>(
        dir.string(), exists ? Xapian::DB_OPEN : Xapian::DB_CREATE_OR_OPEN);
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
  return std::shared_ptr<IndexManager>(new IndexManager(std::move(impl)));
}

const fs::path& IndexManager::path() const { return impl_->dir; }

SearchStats IndexManager::stats() const {
  SearchStats out;
  out.index_path = text::to_utf8_lossy(impl_->dir.string());
  auto lease = impl_->lease();
  if (lease.ok()) {
    try {
      out.num_docs = lease->db->get_doccount();
    } catch (const Xapian::Error&) {
    }
  }
  return out;
}

Result<void> IndexManager::upsert_document(const SearchDocument& doc) {
  return impl_->write("commit", [&](Xapian::WritableDatabase& w) {
    w.delete_document(exact_term("doc_id", doc.doc_id));
    w.add_document(build_document(doc));
  });
}

Result<void> IndexManager::upsert_documents(const std::vector<SearchDocument>& docs) {
  if (docs.empty()) return {};
  return impl_->write("commit", [&](Xapian::WritableDatabase& w) {
    for (const auto& doc : docs) {
      w.delete_document(exact_term("doc_id", doc.doc_id));
      w.add_document(build_document(doc));
    }
  });
}

Result<void> IndexManager::delete_document(std::string_view doc_id) {
  return impl_->write("delete commit",
                      [&](Xapian::WritableDatabase& w) { w.delete_document(exact_term("doc_id", doc_id)); });
}

Result<void> IndexManager::delete_user_documents(std::string_view user_id) {
  return impl_->write("user-delete commit",
                      [&](Xapian::WritableDatabase& w) { w.delete_document(exact_term("user_id", user_id)); });
}

Result<void> IndexManager::apply_record_updates(const std::vector<RecordUpdate>& updates) {
  if (updates.empty()) return {};
  return impl_->write("commit", [&](Xapian::WritableDatabase& w) {
    for (const auto& u : updates) {
      w.delete_document(exact_term("origin_ref", u.origin_ref));
      if (u.document) {
        w.delete_document(exact_term("doc_id", u.document->doc_id));
        w.add_document(build_document(*u.document));
      }
    }
  });
}

Result<std::vector<std::string>> IndexManager::owners_of(std::string_view origin_ref) const {
  auto lease = QM_TRY(impl_->lease());
  std::vector<std::string> owners;
  try {
    const std::string term = exact_term("origin_ref", origin_ref);
    for (auto it = lease.db->postlist_begin(term); it != lease.db->postlist_end(term); ++it) {
      const auto stored = nlohmann::json::parse(lease.db->get_document(*it).get_data(), nullptr, false);
      if (auto user = json_text(stored, "user_id")) owners.push_back(std::move(*user));
    }
  } catch (const Xapian::Error& e) {
    return failed("owner lookup", e.get_msg());
  }
  return owners;
}

Result<std::size_t> IndexManager::replace_user_documents(
    std::string_view user_id, const std::function<Result<std::vector<SearchDocument>>()>& next_batch) {
  std::size_t written = 0;
  std::optional<Error> read_error;
  auto done = impl_->write("commit", [&](Xapian::WritableDatabase& w) {
    w.delete_document(exact_term("user_id", user_id));
    for (;;) {
      auto batch = next_batch();
      if (!batch.ok()) {
        read_error = batch.error();
        return false;
      }
      if (batch->empty()) return true;
      for (const auto& doc : *batch) {
        w.delete_document(exact_term("doc_id", doc.doc_id));
        w.add_document(build_document(doc));
      }
      written += batch->size();
    }
  });
  if (read_error) return *read_error;
  if (!done.ok()) return done.error();
  return written;
}

Result<UnifiedSearchResponse> IndexManager::unified_search(const UnifiedSearchQuery& q) const {
  const std::string text_query = trim_copy(q.query);
  const std::uint64_t limit = q.limit == 0 ? 1 : std::min<std::uint64_t>(q.limit, 200);
  const std::string user = trim_copy(q.user_id);
  if (user.empty()) return Error::runtime("unified search requires non-empty user_id");

  Xapian::Query text_clause = Xapian::Query::MatchAll;
  if (!text_query.empty()) {
    Xapian::QueryParser parser;
    parser.add_prefix("", kTitlePrefix);
    parser.add_prefix("", kSubtitlePrefix);
    parser.add_prefix("", kBodyPrefix);
    parser.set_default_op(Xapian::Query::OP_OR);
    Xapian::Query parsed;
    try {
      parsed = parser.parse_query(text_query);
    } catch (const Xapian::QueryParserError& e) {
      return failed("query parse", e.get_msg());
    } catch (const Xapian::Error& e) {
      return failed("query parse", e.get_msg());
    }
    // The exact fields take each word whole, case included.
    std::vector<Xapian::Query> alternatives;
    if (!parsed.empty()) alternatives.push_back(parsed);
    for (const auto& word : split_words(text_query))
      for (const char* field : {"tags", "entity_type", "status", "owner"})
        alternatives.emplace_back(exact_term(field, word));
    text_clause = Xapian::Query(Xapian::Query::OP_OR, alternatives.begin(), alternatives.end());
  }
  Xapian::Query filter(exact_term("user_id", user));
  std::vector<Xapian::Query> kinds;
  for (const auto& raw : q.entity_types) {
    std::string kind = trim_copy(raw);
    if (kind.empty()) continue;
    kinds.emplace_back(exact_term("entity_type", text::ascii_lower(kind)));
  }
  if (!kinds.empty())
    filter = Xapian::Query(Xapian::Query::OP_AND, filter, Xapian::Query(Xapian::Query::OP_OR, kinds.begin(), kinds.end()));
  const Xapian::Query query(Xapian::Query::OP_FILTER, text_clause, filter);

  for (int attempt = 0;; ++attempt) {
    auto lease = impl_->lease();
    if (!lease.ok()) return failed("execution", lease.error().message());
    try {
      Xapian::Enquire enquire(*lease->db);
      enquire.set_query(query);
      const auto all = lease->db->get_doccount();
      Xapian::MSet mset;
      try {
        mset = enquire.get_mset(static_cast<Xapian::doccount>(std::min<std::uint64_t>(q.offset, all + 1)),
                                static_cast<Xapian::doccount>(limit), all);
      } catch (const Xapian::DatabaseModifiedError&) {
        throw;
      } catch (const Xapian::Error& e) {
        return failed("execution", e.get_msg());
      }
      UnifiedSearchResponse out;
      out.total = mset.get_matches_estimated();
      for (auto it = mset.begin(); it != mset.end(); ++it) {
        nlohmann::json stored;
        try {
          stored = json_text::parse_or_discarded(it.get_document().get_data());
        } catch (const Xapian::DatabaseModifiedError&) {
          throw;
        } catch (const Xapian::Error& e) {
          return failed("doc fetch", e.get_msg());
        }
        if (!stored.is_object()) return failed("doc fetch", "stored fields are not readable");
        UnifiedSearchHit hit;
        const double w = it.get_weight();
        if (std::isfinite(w)) hit.score = static_cast<float>(w);
        hit.doc_id = json_text(stored, "doc_id").value_or("");
        hit.user_id = json_text(stored, "user_id").value_or("");
        hit.entity_type = json_text(stored, "entity_type").value_or("");
        hit.title = json_text(stored, "title").value_or("");
        hit.subtitle = json_text(stored, "subtitle");
        hit.status = json_text(stored, "status");
        hit.owner = json_text(stored, "owner");
        hit.updated_at = json_i64(stored, "updated_at");
        hit.created_at = json_i64(stored, "created_at");
        hit.raw_id = json_i64(stored, "raw_id");
        ++out.facets[hit.entity_type];
        out.hits.push_back(std::move(hit));
      }
      return out;
    } catch (const Xapian::DatabaseModifiedError& e) {
      // Two commits passed under this reader: reopen at the newest state once.
      lease->gen = ~std::uint64_t{0};
      if (attempt >= 1) return failed("execution", e.get_msg());
    } catch (const Xapian::Error& e) {
      return failed("execution", e.get_msg());
    }
  }
}

nlohmann::ordered_json to_json(const UnifiedSearchHit& h) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["score"] = opt(h.score);
  j["doc_id"] = h.doc_id;
  j["user_id"] = h.user_id;
  j["entity_type"] = h.entity_type;
  j["title"] = h.title;
  j["subtitle"] = opt(h.subtitle);
  j["status"] = opt(h.status);
  j["owner"] = opt(h.owner);
  j["updated_at"] = opt(h.updated_at);
  j["created_at"] = opt(h.created_at);
  j["raw_id"] = opt(h.raw_id);
  return j;
}

nlohmann::ordered_json to_json(const UnifiedSearchResponse& r) {
  nlohmann::ordered_json j;
  j["total"] = r.total;
  j["hits"] = nlohmann::ordered_json::array();
  for (const auto& h : r.hits) j["hits"].push_back(to_json(h));
  j["facets"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.facets) j["facets"][k] = v;
  return j;
}

nlohmann::ordered_json to_json(const SearchStats& s) {
  nlohmann::ordered_json j;
  j["index_path"] = s.index_path;
  j["num_docs"] = s.num_docs;
  return j;
}

}  // namespace qm::search
