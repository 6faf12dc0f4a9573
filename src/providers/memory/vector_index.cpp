#include "providers/memory/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <shared_mutex>

#include "core/alongside.h"

#include "providers/memory/memory_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::providers::memory {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Above this many candidates the full search is as cheap.
constexpr std::size_t kMaxCandidates = 4096;
// A first read of a user's rows is split in parts of at least this many rows,
// at most this many parts at once.
constexpr std::size_t kRowsPerPart = 2048;
constexpr std::size_t kMaxParts = 8;

// The table's view of a user's rows: changed by any write the index missed.
struct TableState {
  std::int64_t count = 0;
  std::int64_t max_id = 0;
  double id_total = 0;
};

// A read transaction for one search, so the check, the catch-up and the
// ranking see one state of the file.
class ReadTransaction {
 public:
  explicit ReadTransaction(db::Connection& c) : c_(c), open_(c.exec("BEGIN").ok()) {}
  ~ReadTransaction() {
    if (open_) (void)c_.exec("COMMIT");
  }
  bool open() const { return open_; }

 private:
  db::Connection& c_;
  bool open_;
};

std::optional<TableState> table_state(db::Connection& c, std::string_view user_id) {
  auto st = c.prepare_cached(
      "SELECT count(*), coalesce(max(message_id), 0), total(message_id) FROM message_vectors WHERE user_id = ?1");
  if (!st) return std::nullopt;
  (*st)->bind(1, user_id);
  auto row = (*st)->step();
  if (!row || !*row) {
    (*st)->reset();
    return std::nullopt;
  }
  TableState s{(*st)->column_int64(0), (*st)->column_int64(1), (*st)->column_double(2)};
  (*st)->reset();
  return s;
}

// Steps a statement over one user's rows (the user as ?1, then `more`); `f`
// returns false to stop, which counts as a failure like a failed step.
template <class F>
bool each_row(db::Connection& c, std::string_view sql, std::string_view user_id, F&& f,
              std::initializer_list<std::int64_t> more = {}) {
  auto st = c.prepare(sql);
  if (!st) return false;
  st->bind(1, user_id);
  int at = 2;
  for (std::int64_t v : more) st->bind(at++, v);
  for (;;) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) return true;
    if (!f(*st)) return false;
  }
}

// p · c over the query's and one row's codes, exact in 32 bits (at most
// 127 · 127 per pair).
std::int32_t dot_codes(const std::int16_t* p, const std::int8_t* c, std::size_t n) {
  std::int32_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lo));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)), hi));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
  sum = _mm_cvtsi128_si32(acc);
#endif
  for (; i < n; ++i) sum += p[i] * c[i];
  return sum;
}

// 8-bit codes of one vector: value ≈ code × step, with what the rounding left.
struct Codes {
  float step = 0;
  double norm = 0;
  double residual = 0;  // |v − step·code|
  bool usable = false;  // finite and not zero
};

Codes encode(const float* v, std::size_t n, std::int8_t* code) {
  Codes out;
  double max_abs = 0, norm2 = 0;
  bool finite = true;
  for (std::size_t k = 0; k < n; ++k) {
    finite = finite && std::isfinite(v[k]);
    max_abs = std::max(max_abs, std::fabs(static_cast<double>(v[k])));
    norm2 += static_cast<double>(v[k]) * v[k];
  }
  out.step = static_cast<float>(max_abs / 127.0);
  out.norm = std::sqrt(norm2);
  if (!finite || norm2 == 0 || out.step == 0) {
    if (n > 0) std::memset(code, 0, n);  // an empty vector has no code bytes (and may have no buffer)
    return out;
  }
  double residual2 = 0;
  const double per_step = 1.0 / out.step;
  for (std::size_t k = 0; k < n; ++k) {
    // Rounded half away from zero, as lround does, without its call per value.
    const double x = static_cast<double>(v[k]) * per_step;
    const long q = static_cast<long>(x < 0 ? x - 0.5 : x + 0.5);
    code[k] = static_cast<std::int8_t>(std::clamp(q, -127L, 127L));
    const double r = static_cast<double>(v[k]) - static_cast<double>(out.step) * code[k];
    residual2 += r * r;
  }
  out.residual = std::sqrt(residual2) * (1 + 1e-9);
  out.usable = true;
  return out;
}

}  // namespace

struct VectorIndex::UserRows {
  using Readers = VectorIndex::Readers;
  std::shared_mutex mu;
  bool loaded = false;
  bool too_large = false;  // answered by the full search until the user is forgotten
  bool mixed = false;      // rows of more than one dimension: the full search answers
  std::size_t dim = 0;
  std::vector<std::int64_t> ids, timestamps;
  std::vector<std::int8_t> codes;  // dim per row: value ≈ code × scale
  std::vector<float> scale;
  std::vector<double> norm;
  // |b − scale·code| / |b|: bounds what the row's rounding moves a cosine;
  // infinite for a row without a direction, which is always a candidate.
  std::vector<double> slack;
  std::unordered_map<std::int64_t, std::size_t> at;
  std::int64_t id_sum = 0;
  std::int64_t id_max = 0;
  std::atomic<std::size_t> bytes{0};

  std::size_t size() const { return ids.size(); }

  void clear() {
    loaded = false;
    mixed = false;
    dim = 0;
    ids = {};
    timestamps = {};
    codes = {};
    scale = {};
    norm = {};
    slack = {};
    at = {};
    id_sum = id_max = 0;
    bytes = 0;
  }

  void account() { bytes = ids.size() * (dim + 3 * sizeof(std::int64_t) + sizeof(float) + 2 * sizeof(double) + 32); }

  void put(std::int64_t id, std::int64_t ts, const float* v, std::size_t n) {
    if (ids.empty() && !mixed) dim = n;
    if (n != dim) mixed = true;
    auto found = at.find(id);
    std::size_t i = 0;
    if (found != at.end()) {
      i = found->second;
    } else {
      i = ids.size();
      ids.push_back(id);
      timestamps.push_back(ts);
      scale.push_back(0);
      norm.push_back(0);
      slack.push_back(kInf);
      codes.resize(codes.size() + dim);
      at.emplace(id, i);
      id_sum += id;
      id_max = std::max(id_max, id);
    }
    timestamps[i] = ts;
    if (mixed) return;  // nothing is ranked from here on; ids still count
    const Codes made = encode(v, n, codes.data() + i * dim);
    scale[i] = made.step;
    norm[i] = made.norm;
    slack[i] = made.usable ? made.residual / made.norm + 1e-12 : kInf;
  }

  void remove_at(std::size_t i) {
    const std::size_t last = ids.size() - 1;
    const std::int64_t gone = ids[i];
    at.erase(gone);
    id_sum -= gone;
    if (i != last) {
      ids[i] = ids[last];
      timestamps[i] = timestamps[last];
      scale[i] = scale[last];
      norm[i] = norm[last];
      slack[i] = slack[last];
      std::memcpy(codes.data() + i * dim, codes.data() + last * dim, dim);
      at[ids[i]] = i;
    }
    ids.pop_back();
    timestamps.pop_back();
    scale.pop_back();
    norm.pop_back();
    slack.pop_back();
    codes.resize(ids.size() * dim);
    if (gone == id_max) id_max = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  }

  bool matches(const TableState& s) const {
    return s.count == static_cast<std::int64_t>(ids.size()) && s.max_id == id_max &&
           s.id_total == static_cast<double>(id_sum);
  }

  bool put_row(db::Statement& st, int id_col, int ts_col, int blob_col, std::int64_t id) {
    const auto blob = st.column_blob(blob_col);
    if (blob.size() % sizeof(float) != 0) return false;
    std::vector<float> v(blob.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), blob.data(), blob.size());
    put(id_col >= 0 ? st.column_int64(id_col) : id, st.column_int64(ts_col), v.data(), v.size());
    return true;
  }

  // Accounts the held bytes; beyond `max_bytes` the rows are dropped and the
  // user is left to the full search.
  bool fits(std::size_t max_bytes) {
    account();
    if (bytes <= max_bytes) return true;
    clear();
    too_large = true;
    return false;
  }

  // The user's rows with ids from `first` to `last`, in id order; false when a
  // statement failed or they do not fit in `max_bytes`.
  bool read_range(db::Connection& c, std::string_view user_id, std::int64_t first, std::int64_t last,
                  std::size_t max_bytes) {
    // In id order through the table itself: one pass over the pages, the
    // blobs of other users' rows in the range never read.
    return each_row(
        c,
        "SELECT message_id, timestamp, embedding FROM message_vectors"
        " WHERE message_id BETWEEN ?2 AND ?3 AND +user_id = ?1",
        user_id, [&](db::Statement& st) { return put_row(st, 0, 1, 2, 0) && (ids.size() % 1024 != 0 || fits(max_bytes)); },
        {first, last});
  }

  // Appends a part read over a disjoint id range.
  void absorb(UserRows& part) {
    if (part.ids.empty()) return;
    if (ids.empty() && !mixed) dim = part.dim;
    if (part.mixed || part.dim != dim) mixed = true;
    const std::size_t base = ids.size();
    ids.insert(ids.end(), part.ids.begin(), part.ids.end());
    timestamps.insert(timestamps.end(), part.timestamps.begin(), part.timestamps.end());
    scale.insert(scale.end(), part.scale.begin(), part.scale.end());
    norm.insert(norm.end(), part.norm.begin(), part.norm.end());
    slack.insert(slack.end(), part.slack.begin(), part.slack.end());
    if (!mixed) {
      codes.insert(codes.end(), part.codes.begin(), part.codes.end());
    } else {
      codes.clear();  // nothing is ranked once dimensions differ
    }
    for (std::size_t i = 0; i < part.ids.size(); ++i) at.emplace(part.ids[i], base + i);
    id_sum += part.id_sum;
    id_max = std::max(id_max, part.id_max);
  }

  // Every row of the user, read afresh; false when a statement failed or the
  // rows do not fit in `max_bytes`. A large user's rows are read in id ranges
  // on more connections at once: decrypting their pages and coding their
  // vectors are most of a first search.
  bool load(db::Connection& c, std::string_view user_id, std::size_t max_bytes, const Readers& readers) {
    clear();
    std::int64_t first = 0, last = 0, count = 0;
    {
      auto st = c.prepare_cached(
          "SELECT coalesce(min(message_id), 0), coalesce(max(message_id), 0), count(*) FROM message_vectors"
          " WHERE user_id = ?1");
      if (!st) return false;
      (*st)->bind(1, user_id);
      auto row = (*st)->step();
      if (row && *row) {
        first = (*st)->column_int64(0);
        last = (*st)->column_int64(1);
        count = (*st)->column_int64(2);
      }
      (*st)->reset();
      if (!row || !*row) return false;
    }
    if (count == 0) {
      loaded = true;
      return true;
    }
    const std::size_t parts = readers ? std::clamp<std::size_t>(static_cast<std::size_t>(count) / kRowsPerPart, 1, kMaxParts) : 1;
    // Equal id ranges; the last one ends at the highest id.
    const std::int64_t width = (last - first) / static_cast<std::int64_t>(parts) + 1;
    const auto range_first = [&](std::size_t k) { return first + static_cast<std::int64_t>(k) * width; };
    const auto range_last = [&](std::size_t k) { return k + 1 == parts ? last : range_first(k + 1) - 1; };
    std::vector<std::unique_ptr<UserRows>> read(parts);
    std::vector<std::future<bool>> side;
    const std::string user(user_id);
    for (std::size_t k = 1; k < parts; ++k) {
      read[k] = std::make_unique<UserRows>();
      side.push_back(run_alongside([&readers, &user, part = read[k].get(), a = range_first(k), b = range_last(k),
                                    max_bytes] {
        auto conn = readers();
        if (!conn) return false;
        ReadTransaction tx(**conn);
        return tx.open() && part->read_range(**conn, user, a, b, max_bytes);
      }));
    }
    bool ok = read_range(c, user_id, range_first(0), range_last(0), max_bytes);
    for (std::size_t k = 1; k < parts; ++k) {
      // A part no connection could be found for is read here; one that was
      // too large stays so.
      if (!side[k - 1].get() && ok && !read[k]->too_large) {
        read[k] = std::make_unique<UserRows>();
        ok = read[k]->read_range(c, user_id, range_first(k), range_last(k), max_bytes);
      }
    }
    for (std::size_t k = 1; k < parts; ++k) {
      if (read[k] && read[k]->too_large) {
        clear();
        too_large = true;
      }
    }
    if (!ok || too_large) return false;
    for (std::size_t k = 1; k < parts; ++k) {
      absorb(*read[k]);
      read[k].reset();
      if (!fits(max_bytes)) return false;
    }
    if (!fits(max_bytes)) return false;
    loaded = true;
    return true;
  }

  // Brings loaded rows in step with the table: rows gone are dropped, rows
  // missing are read one by one (all of them again when most are missing).
  bool catch_up(db::Connection& c, std::string_view user_id, std::size_t max_bytes, const Readers& readers) {
    if (!loaded) return load(c, user_id, max_bytes, readers);
    const auto state = table_state(c, user_id);
    if (!state) return false;
    if (matches(*state)) return true;
    std::vector<std::int64_t> present;
    if (!each_row(c, "SELECT message_id FROM message_vectors WHERE user_id = ?1", user_id, [&](db::Statement& st) {
          present.push_back(st.column_int64(0));
          return true;
        })) {
      return false;
    }
    std::sort(present.begin(), present.end());
    for (std::size_t i = ids.size(); i-- > 0;) {
      if (!std::binary_search(present.begin(), present.end(), ids[i])) remove_at(i);
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t id : present) {
      if (!at.count(id)) missing.push_back(id);
    }
    if (missing.size() > ids.size() / 2 + 64) return load(c, user_id, max_bytes, readers);
    auto st = c.prepare("SELECT timestamp, embedding FROM message_vectors WHERE message_id = ?1");
    if (!st) return false;
    for (std::int64_t id : missing) {
      st->reset();
      st->bind(1, id);
      auto row = st->step();
      if (!row) return false;
      if (*row && !put_row(*st, -1, 0, 1, id)) return false;
    }
    return fits(max_bytes);
  }

  // The candidates that may be among the w nearest rows later than reset_at;
  // none when there are too many for the index to help. The query is coded
  // like the rows; what both roundings can move a cosine is bounded per row.
  std::optional<std::vector<std::int64_t>> candidates(const std::vector<float>& query, std::int64_t reset_at,
                                                      std::size_t w) const {
    std::vector<std::int8_t> query_bytes(dim);
    const Codes q = encode(query.data(), dim, query_bytes.data());
    if (!q.usable) return std::nullopt;
    const std::vector<std::int16_t> query_codes(query_bytes.begin(), query_bytes.end());
    const double query_slack = q.residual / q.norm;
    // The table's own float sums (about two n·u of the cosine), with room to spare.
    const double rounding = 4.0 * static_cast<double>(dim) * std::ldexp(1.0, -24) + 1e-6;
    std::vector<std::int64_t> out;
    std::vector<std::size_t> ranked;
    std::vector<double> lo, hi;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (timestamps[i] <= reset_at) continue;
      if (!std::isfinite(slack[i])) {
        out.push_back(ids[i]);
        continue;
      }
      const double dot = static_cast<double>(dot_codes(query_codes.data(), codes.data() + i * dim, dim));
      const double cosine = static_cast<double>(q.step) * scale[i] * dot / (q.norm * norm[i]);
      // a·b = t·s·(p·c) + s·(a − t·p)·c + a·(b − s·c), each term bounded by Cauchy–Schwarz.
      const double margin = slack[i] + query_slack * (1 + slack[i]) + rounding;
      ranked.push_back(i);
      lo.push_back(1 - cosine - margin);
      hi.push_back(1 - cosine + margin);
    }
    double bound = kInf;
    if (ranked.size() >= w) {
      std::vector<double> his = hi;
      std::nth_element(his.begin(), his.begin() + static_cast<std::ptrdiff_t>(w - 1), his.end());
      bound = his[w - 1];
    }
    // At least w rows lie at or below `bound`, so every row of the nearest w
    // has its lower end there too.
    for (std::size_t k = 0; k < ranked.size(); ++k) {
      if (lo[k] <= bound) out.push_back(ids[ranked[k]]);
    }
    if (out.size() > kMaxCandidates) return std::nullopt;
    return out;
  }
};

std::shared_ptr<VectorIndex::UserRows> VectorIndex::entry(std::string_view user_id, bool create) {
  std::lock_guard lock(mu_);
  const std::string key(user_id);
  auto it = users_.find(key);
  if (it != users_.end()) {
    order_.splice(order_.begin(), order_, it->second.at);
    return it->second.rows;
  }
  if (!create) return nullptr;
  order_.push_front(key);
  auto rows = std::make_shared<UserRows>();
  users_.emplace(key, Slot{rows, order_.begin()});
  return rows;
}

void VectorIndex::enforce_bound(const std::shared_ptr<UserRows>& keep) {
  std::vector<std::shared_ptr<UserRows>> evicted;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    for (const auto& [_, slot] : users_) total += slot.rows->bytes;
    for (auto it = order_.end(); total > max_bytes_ && it != order_.begin();) {
      --it;
      auto slot = users_.find(*it);
      if (slot->second.rows == keep) continue;
      total -= slot->second.rows->bytes;
      evicted.push_back(std::move(slot->second.rows));
      users_.erase(slot);
      it = order_.erase(it);
    }
  }
  for (auto& rows : evicted) {
    std::unique_lock lock(rows->mu);
    rows->clear();
  }
}

void VectorIndex::upsert(std::string_view user_id, std::int64_t message_id, std::int64_t timestamp,
                         const std::vector<float>& embedding) {
  auto rows = entry(user_id, false);
  if (!rows) return;
  {
    std::unique_lock lock(rows->mu);
    if (!rows->loaded) return;  // the next search reads the table
    rows->put(message_id, timestamp, embedding.data(), embedding.size());
    rows->fits(max_bytes_);
  }
  enforce_bound(rows);
}

void VectorIndex::drop_older_than(std::string_view user_id, std::int64_t cutoff) {
  auto rows = entry(user_id, false);
  if (!rows) return;
  std::unique_lock lock(rows->mu);
  if (!rows->loaded) return;
  for (std::size_t i = rows->size(); i-- > 0;) {
    if (rows->timestamps[i] < cutoff) rows->remove_at(i);
  }
  rows->account();
}

void VectorIndex::forget_user(std::string_view user_id) {
  std::shared_ptr<UserRows> rows;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(std::string(user_id));
    if (it == users_.end()) return;
    rows = std::move(it->second.rows);
    order_.erase(it->second.at);
    users_.erase(it);
  }
  std::unique_lock lock(rows->mu);
  rows->clear();
}

void VectorIndex::forget_all() {
  std::unordered_map<std::string, Slot> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(users_);
    order_.clear();
  }
  for (auto& [_, slot] : gone) {
    std::unique_lock lock(slot.rows->mu);
    slot.rows->clear();
  }
}

std::size_t VectorIndex::bytes() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (const auto& [_, slot] : users_) total += slot.rows->bytes;
  return total;
}

std::size_t VectorIndex::users() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

std::optional<std::vector<VectorHit>> VectorIndex::search(db::Connection& conn, std::string_view user_id,
                                                          const std::vector<float>& query, std::int64_t reset_at,
                                                          std::size_t w) {
  if (max_bytes_ == 0 || w == 0 || query.empty()) return std::nullopt;

  auto rows = entry(user_id, true);
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      std::shared_lock lock(rows->mu);
      if (rows->too_large) return std::nullopt;
      if (rows->loaded) {
        ReadTransaction tx(conn);
        if (!tx.open()) return std::nullopt;
        const auto state = table_state(conn, user_id);
        if (!state) return std::nullopt;
        if (rows->matches(*state)) {
          if (rows->mixed || (rows->size() > 0 && rows->dim != query.size())) return std::nullopt;
          const auto chosen = rows->candidates(query, reset_at, w);
          if (!chosen) return std::nullopt;
          if (chosen->empty()) return std::vector<VectorHit>{};
          std::string id_list = "[";
          for (std::size_t i = 0; i < chosen->size(); ++i) {
            if (i) id_list += ',';
            id_list += std::to_string((*chosen)[i]);
          }
          id_list += ']';
          // The candidates ranked as the full search ranks every row. That
          // search walks the user's (user, time descending) index, and its
          // sort keeps equal distances in walk order: later first, then by
          // id. Said outright here, the candidates are read by id instead of
          // walking the index past every other row of the user.
          auto st = conn.prepare_cached(
              "SELECT content, timestamp FROM message_vectors"
              " WHERE message_id IN (SELECT value FROM json_each(?5)) AND +user_id = ?1 AND +timestamp > ?2"
              " ORDER BY vec_distance_cosine(embedding, vec_f32(?3)) ASC, timestamp DESC, message_id ASC"
              " LIMIT ?4");
          if (!st) return std::nullopt;
          const std::string blob = encode_f32_blob(query);
          (*st)->bind(1, user_id).bind(2, reset_at).bind_blob(3, blob.data(), blob.size());
          (*st)->bind(4, static_cast<std::int64_t>(w)).bind(5, id_list);
          std::vector<VectorHit> hits;
          for (;;) {
            auto row = (*st)->step();
            if (!row) {
              (*st)->reset();
              return std::nullopt;
            }
            if (!*row) break;
            hits.emplace_back((*st)->column_text(0), (*st)->column_int64(1));
          }
          (*st)->reset();
          return hits;
        }
      }
    }
    {
      std::unique_lock lock(rows->mu);
      if (rows->too_large) return std::nullopt;
      ReadTransaction tx(conn);
      if (!tx.open()) return std::nullopt;
      if (!rows->catch_up(conn, user_id, max_bytes_, readers_)) {
        if (!rows->too_large) rows->clear();
        return std::nullopt;
      }
    }
    enforce_bound(rows);
  }
  return std::nullopt;
}

}  // namespace qm::providers::memory
