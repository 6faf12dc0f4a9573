// The vector rows: one embedding per message in message_vectors, the guard
// on the embedding dimension, and the nearest rows by cosine distance.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "logging/logging.h"
#include "providers/memory/memory_internal.h"
#include "providers/memory/memory_schema.h"
#include "providers/memory/memory_text.h"

namespace qm::providers::memory {
namespace {

constexpr std::string_view kStoreVector = "store_vector";

// An optional sign, then digits only.
Result<std::int64_t> parse_dim(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::runtime("cannot parse integer from empty string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Error::runtime("invalid digit found in string");
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (value > limit) return Error::runtime("number too large to fit in target type");
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

Result<void> run_step(db::Connection& c, std::string_view step, std::string_view sql,
                      std::optional<std::string> text_param = std::nullopt) {
  auto st = c.prepare_cached(sql);
  if (!st) return step_error(kStoreVector, step, st.error());
  if (text_param) (*st)->bind(1, *text_param);
  if (auto ran = (*st)->run(); !ran) return step_error(kStoreVector, step, ran.error());
  return {};
}

constexpr std::string_view kWriteDim = "INSERT INTO message_vector_meta(key, value) VALUES ('embedding_dim', ?1)";
// The model the rows were embedded with: only its change makes way for
// another dimension.
constexpr std::string_view kWriteModel =
    "INSERT OR REPLACE INTO message_vector_meta(key, value) VALUES ('embedding_model', ?1)";
constexpr std::string_view kSchemaVersion = "1";

// The file's schema cookie, which every change of a table or trigger moves on.
std::optional<std::int64_t> schema_cookie(db::Connection& c) {
  auto st = c.prepare_cached("PRAGMA schema_version");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  std::optional<std::int64_t> cookie;
  if (row && *row) cookie = (*st)->column_int64(0);
  (*st)->reset();
  return cookie;
}

}  // namespace

Result<void> SqliteMemoryProvider::store_vector_row(std::int64_t message_id, std::string_view user_id,
                                                    std::string_view role, std::string_view content,
                                                    std::int64_t timestamp,
                                                    const std::vector<float>& embedding) const {
  const auto dim = static_cast<std::int64_t>(embedding.size());
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
    return step_error(kStoreVector, "check_values", Error::runtime("the embedding holds a value that is not finite"));
  }
  const std::string model = config_.embedding_model_name.value_or(std::string(kDefaultEmbeddingModel));
  const std::string blob = encode_f32_blob(embedding);
  // Before the write: a file found replaced here is a new generation, and
  // the pool then opens the file now at the path.
  const std::uint64_t generation = db::path_generation(shared_->pool->path());
  // The dimension check, a reset and the row itself commit together, so no
  // row of another dimension slips in between the check and the insert.
  // Beside the usage record of its embedding: the row does not hang on it.
  struct Wrote {
    bool reset = false;
    VectorIndex::Change change;
  };
  auto wrote = shared_->pool->write_beside([&](db::Connection& c) -> Result<Wrote> {
    // Parsing the CREATE statements costs more than the row's own insert:
    // they run only when the schema may have changed since they last stood.
    if (const auto cookie = schema_cookie(c); !cookie || !shared_->vector_tables.at(generation, *cookie)) {
      if (auto ran = c.exec(kVectorTablesCreateOnly); !ran) return step_error(kStoreVector, "ensure_tables", ran.error());
      // Noted only once this write stands: an undone CREATE leaves the tables missing.
      if (const auto made = schema_cookie(c)) {
        db::Pool::after_commit([shared = shared_, generation, schema = *made] {
          shared->vector_tables.note(generation, schema);
        });
      }
    }
    bool reset = false;
    VectorIndex::Change change{VectorIndex::stamp_of(c, user_id), std::nullopt};
    std::optional<std::string> recorded;
    std::optional<std::string> version;
    std::optional<std::string> recorded_model;
    {
      auto st = c.prepare_cached(
          "SELECT key, value FROM message_vector_meta WHERE key IN ('embedding_dim', 'schema_version', "
          "'embedding_model')");
      if (!st) return step_error(kStoreVector, "read_dim", st.error());
      for (;;) {
        auto row = (*st)->step();
        if (!row) {
          (*st)->reset();
          return step_error(kStoreVector, "read_dim", row.error());
        }
        if (!*row) break;
        const std::string key = (*st)->column_text(0);
        (key == "embedding_dim" ? recorded : key == "schema_version" ? version : recorded_model) =
            (*st)->column_text(1);
      }
      (*st)->reset();
    }
    if (!recorded) {
      QM_TRY(run_step(c, "write_dim", kWriteDim, std::to_string(dim)));
    } else {
      auto parsed = parse_dim(*recorded);
      if (!parsed) return step_error(kStoreVector, "parse_dim", parsed.error());
      // Rows of a store that recorded no model yet are the configured one's.
      const bool model_changed = recorded_model && *recorded_model != model;
      if (*parsed != dim && !model_changed) {
        // One odd reply is that message's failure, not a reason to drop
        // every user's rows.
        return step_error(kStoreVector, "check_dim",
                          Error::runtime("the embedding has " + std::to_string(dim) + " values where the stored " +
                                         "ones have " + std::to_string(*parsed)));
      }
      if (*parsed != dim) {
        logging::warn(kMemoryLogTarget, "Resetting sqlite-vec store due to embedding dimension change (" +
                                            std::to_string(*parsed) + " -> " + std::to_string(dim) + ")");
        reset = true;
        version.reset();
        recorded_model.reset();
        QM_TRY(run_step(c, "reset_vectors", "DELETE FROM message_vectors"));
        QM_TRY(run_step(c, "reset_meta", "DELETE FROM message_vector_meta"));
        QM_TRY(run_step(c, "write_dim_after_reset", kWriteDim, std::to_string(dim)));
      }
    }
    if (recorded_model != model) QM_TRY(run_step(c, "write_model", kWriteModel, model));
    if (version != kSchemaVersion) {
      QM_TRY(run_step(c, "write_schema_version",
                      "INSERT OR REPLACE INTO message_vector_meta(key, value)\n"
                      "                     VALUES ('schema_version', ?1)",
                      std::string(kSchemaVersion)));
    }
    auto st = c.prepare_cached(
        "INSERT OR REPLACE INTO message_vectors\n"
        "                     (message_id, user_id, role, content, timestamp, embedding)\n"
        "                     VALUES (?1, ?2, ?3, ?4, ?5, vec_f32(?6))");
    if (!st) return step_error(kStoreVector, "insert", st.error());
    (*st)->bind(1, message_id).bind(2, user_id).bind(3, role).bind(4, content).bind(5, timestamp);
    (*st)->bind_blob(6, blob.data(), blob.size());
    if (auto ran = (*st)->run(); !ran) return step_error(kStoreVector, "insert", ran.error());
    if (auto ran = VectorIndex::store_codes(c, message_id, user_id, embedding); !ran) {
      return step_error(kStoreVector, "insert_codes", ran.error());
    }
    change.after = VectorIndex::stamp_of(c, user_id);
    return Wrote{reset, change};
  });
  if (!wrote) return std::move(wrote).error();
  // The in-process copies follow once the row stands: at once, or with the
  // commit of a write this one is nested in (several rows as one write).
  db::Pool::after_commit([shared = shared_, user = std::string(user_id), message_id, timestamp, embedding,
                          done = std::move(*wrote)] {
    if (done.reset) shared->vector_index->forget_all();
    shared->vector_index->upsert(user, message_id, timestamp, embedding, done.change);
  });
  return {};
}

// In the background, a part at a time behind the user's other work: writing
// every code of a large user at once would hold up the file's other writes
// and this first search, which already has the rows it needs.
void SqliteMemoryProvider::fill_vector_codes(std::string user_id) const {
  spawn("vector codes", user_id, [self = *this, user = std::move(user_id)] {
    auto more = self.shared_->vector_index->fill_codes(*self.shared_->pool, user);
    if (!more) {
      logging::info(kMemoryLogTarget, "vector codes not written: " + more.error().display());
    } else if (*more) {
      self.fill_vector_codes(user);
    }
  });
}

Result<void> SqliteMemoryProvider::delete_vector_rows(std::string_view user_id) const {
  auto c = QM_TRY(conn());
  QM_TRY(prepare_blocking_connection(*c, "delete_vector"));
  auto st = c->prepare("DELETE FROM message_vectors WHERE user_id = ?1");
  if (!st) return step_error("delete_vector", "delete", st.error());
  st->bind(1, user_id);
  auto ran = st->run();
  shared_->vector_index->forget_user(user_id);
  if (!ran) return step_error("delete_vector", "delete", ran.error());
  return {};
}

Result<std::vector<VectorHit>> SqliteMemoryProvider::search_vector_rows(std::string_view user_id,
                                                                        const std::vector<float>& embedding,
                                                                        std::int64_t reset_at,
                                                                        std::size_t limit) const {
  constexpr std::string_view kOp = "search_vector";
  const std::string blob = encode_f32_blob(embedding);
  auto c = QM_TRY(shared_->vector_search->acquire());
  QM_TRY(prepare_blocking_connection(*c, kOp));
  if (auto indexed = shared_->vector_index->search(*c, user_id, embedding, reset_at, limit)) {
    if (shared_->vector_index->claim_code_fill(user_id)) fill_vector_codes(std::string(user_id));
    return std::move(*indexed);
  }
  auto st = c->prepare(
      "SELECT content, timestamp\n"
      "                     FROM message_vectors\n"
      "                     WHERE user_id = ?1\n"
      "                       AND timestamp > ?2\n"
      "                     ORDER BY vec_distance_cosine(embedding, vec_f32(?3)) ASC\n"
      "                     LIMIT ?4");
  if (!st) {
    if (contains(st.error().message(), "no such table")) return std::vector<VectorHit>{};
    return step_error(kOp, "prepare", st.error());
  }
  st->bind(1, user_id).bind(2, reset_at).bind_blob(3, blob.data(), blob.size()).bind(4, to_i64(limit));
  std::vector<VectorHit> hits;
  // Bindings here cannot fail, so every failure arrives while stepping.
  for (;;) {
    auto row = st->step();
    if (!row) {
      // A connection that kept its schema from before the table was dropped
      // learns of it only here.
      if (hits.empty() && contains(row.error().message(), "no such table")) return std::vector<VectorHit>{};
      return step_error(kOp, "row", row.error());
    }
    if (!*row) break;
    hits.emplace_back(st->column_text(0), st->column_int64(1));
  }
  return hits;
}

}  // namespace qm::providers::memory
