#include "providers/memory/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <shared_mutex>
#include <span>

#include "core/alongside.h"

#include "providers/memory/memory_schema.h"
#include "providers/memory/memory_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::providers::memory {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Above this many candidates the full search is as cheap.
constexpr std::size_t kMaxCandidates = 4096;
// A first read of a user's rows is split in id ranges of at least this many
// rows, taken in turn by at most kMaxReaders connections at once: a reader
// held up on a busy machine leaves its share to the others.
constexpr std::size_t kRowsPerPart = 1024;
constexpr std::size_t kMaxPartsPerReader = 4;
constexpr std::size_t kMaxReaders = 8;
// Out-of-order changes of the process's own writes, rows and all, kept until
// the one before them arrives.
constexpr std::size_t kMaxPending = 8;
// Codes of rows read in full written per write: short enough that the
// file's other writes are not held up long behind one.
constexpr std::size_t kCodesPerWrite = 256;

constexpr std::string_view kReadCodesById =
    "SELECT user_id, codes, scale, norm, slack FROM message_vector_codes WHERE message_id = ?1";
constexpr std::string_view kReadVectorById =
    "SELECT embedding FROM message_vectors WHERE message_id = ?1 AND user_id = ?2";
constexpr std::string_view kWriteCodes =
    "INSERT OR REPLACE INTO message_vector_codes (message_id, user_id, codes, scale, norm, slack)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

using Stamp = VectorIndex::Stamp;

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
  // Sums in four lanes: one chain of dependent additions made this most of
  // a first read's own time.
  double sq[4] = {0, 0, 0, 0};
  float max_abs = 0;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const double x = v[k + j];
      sq[j] += x * x;
      max_abs = std::max(max_abs, std::fabs(v[k + j]));
    }
  }
  for (; k < n; ++k) {
    const double x = v[k];
    sq[0] += x * x;
    max_abs = std::max(max_abs, std::fabs(v[k]));
  }
  // A value that is not finite makes the sum so (squares of floats stay finite in double).
  const double norm2 = (sq[0] + sq[1]) + (sq[2] + sq[3]);
  out.step = static_cast<float>(static_cast<double>(max_abs) / 127.0);
  out.norm = std::sqrt(norm2);
  if (!std::isfinite(norm2) || norm2 == 0 || out.step == 0) {
    if (n > 0) std::memset(code, 0, n);  // an empty vector has no code bytes (and may have no buffer)
    return out;
  }
  const double per_step = 1.0 / out.step;
  const double step = out.step;
  double r2[2] = {0, 0};
  k = 0;
#if defined(__SSE2__)
  const __m128d per = _mm_set1_pd(per_step), st = _mm_set1_pd(step);
  const __m128i top = _mm_set1_epi32(127), bottom = _mm_set1_epi32(-127);
  __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
  for (; k + 4 <= n; k += 4) {
    const __m128 f = _mm_loadu_ps(v + k);
    const __m128d lo = _mm_cvtps_pd(f), hi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    // Rounded to nearest; any rounding will do, what it leaves is counted below.
    const __m128i qlo = _mm_cvtpd_epi32(_mm_mul_pd(lo, per)), qhi = _mm_cvtpd_epi32(_mm_mul_pd(hi, per));
    __m128i q = _mm_unpacklo_epi64(qlo, qhi);
    // Clamped with compares (SSE2 has no 32-bit min and max).
    q = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi32(q, top), top), _mm_andnot_si128(_mm_cmpgt_epi32(q, top), q));
    q = _mm_or_si128(_mm_and_si128(_mm_cmplt_epi32(q, bottom), bottom), _mm_andnot_si128(_mm_cmplt_epi32(q, bottom), q));
    const __m128i q16 = _mm_packs_epi32(q, q);
    const int packed = _mm_cvtsi128_si32(_mm_packs_epi16(q16, q16));
    std::memcpy(code + k, &packed, 4);
    const __m128d rlo = _mm_sub_pd(lo, _mm_mul_pd(st, _mm_cvtepi32_pd(q)));
    const __m128d rhi = _mm_sub_pd(hi, _mm_mul_pd(st, _mm_cvtepi32_pd(_mm_unpackhi_epi64(q, q))));
    acc0 = _mm_add_pd(acc0, _mm_mul_pd(rlo, rlo));
    acc1 = _mm_add_pd(acc1, _mm_mul_pd(rhi, rhi));
  }
  const __m128d acc = _mm_add_pd(acc0, acc1);
  _mm_storel_pd(&r2[0], acc);
  _mm_storeh_pd(&r2[1], acc);
#endif
  for (; k < n; ++k) {
    const double x = static_cast<double>(v[k]) * per_step;
    const long q = static_cast<long>(x < 0 ? x - 0.5 : x + 0.5);
    code[k] = static_cast<std::int8_t>(std::clamp(q, -127L, 127L));
    const double r = static_cast<double>(v[k]) - step * code[k];
    r2[0] += r * r;
  }
  out.residual = std::sqrt(r2[0] + r2[1]) * (1 + 1e-9);
  out.usable = true;
  return out;
}

// One row's codes as stored: a row without a direction keeps no scale, norm
// or slack (NULL slack), so what is not finite never reaches the file.
Result<void> bind_codes_and_run(db::Statement& st, std::int64_t id, std::string_view user_id, const std::int8_t* code,
                                std::size_t n, float scale, double norm, double slack) {
  const bool usable = std::isfinite(slack);
  st.bind(1, id).bind(2, user_id).bind_blob(3, code, n);
  st.bind(4, usable ? static_cast<double>(scale) : 0.0).bind(5, usable ? norm : 0.0);
  if (usable) {
    st.bind(6, slack);
  } else {
    st.bind(6, nullptr);
  }
  return st.run();
}

double slack_of(const Codes& made) { return made.usable ? made.residual / made.norm + 1e-12 : kInf; }

}  // namespace

struct VectorIndex::UserRows {
  using Readers = VectorIndex::Readers;
  using Change = VectorIndex::Change;
  // A message id and its time, as the (user, time) index holds them.
  struct IdTime {
    std::int64_t id = 0, ts = 0;
  };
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
  // The stamps the rows are the table's at; none: unknown. `beyond`: the
  // rows may also hold inserts made after it (a first read's parts ran in
  // transactions of their own).
  std::optional<Stamp> stamp_at;
  bool beyond = false;
  // One of the process's own changes that came before the one it follows,
  // kept with its rows until that one arrives: rows change only in the order
  // of the commits, or a late write would put old data under newer stamps.
  struct Held {
    Stamp before, after;
    bool put = false;
    std::int64_t id = 0, timestamp = 0;  // the row put
    std::vector<float> embedding;
    std::vector<std::int64_t> dropped;  // or the rows dropped
  };
  std::vector<Held> pending;
  std::atomic<std::size_t> bytes{0};
  std::vector<float> scratch;  // one row's vector while it is coded
  // Rows read in full because the file holds no codes for them (written
  // before it kept codes, or by another program), whose codes the copy can
  // write; `filling` while a writer is at it.
  std::vector<std::int64_t> uncoded;
  std::atomic<bool> wants_codes{false};
  bool filling = false;
  std::uint64_t cleared = 0;  // times the copy was emptied: a later read lists its own uncoded rows

  std::size_t size() const { return ids.size(); }

  void clear() {
    ++cleared;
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
    stamp_at.reset();
    beyond = false;
    pending.clear();
    uncoded = {};
    wants_codes = false;
    bytes = 0;
  }

  void account() { bytes = ids.size() * (dim + 3 * sizeof(std::int64_t) + sizeof(float) + 2 * sizeof(double) + 32); }

  // The row's place for a vector of n dimensions; none once dimensions
  // differ (nothing is ranked from there on; ids still count).
  std::optional<std::size_t> slot(std::int64_t id, std::int64_t ts, std::size_t n) {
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
    }
    timestamps[i] = ts;
    if (mixed) return std::nullopt;
    return i;
  }

  void put(std::int64_t id, std::int64_t ts, const float* v, std::size_t n) {
    const auto i = slot(id, ts, n);
    if (!i) return;
    const Codes made = encode(v, n, codes.data() + *i * dim);
    scale[*i] = made.step;
    norm[*i] = made.norm;
    slack[*i] = slack_of(made);
  }

  // A row from its stored codes (columns from `first`: codes, scale, norm,
  // slack); false, and nothing kept, when they are not what the store writes.
  bool put_codes(db::Statement& st, int first, const IdTime& row) {
    const auto code = st.column_blob_view(first);
    const bool usable = !st.column_is_null(first + 3);
    const double s = st.column_double(first + 1), nm = st.column_double(first + 2);
    const double sl = usable ? st.column_double(first + 3) : kInf;
    if (code.empty()) return false;
    if (usable && !(std::isfinite(s) && s > 0 && std::isfinite(nm) && nm > 0 && std::isfinite(sl) && sl >= 0)) {
      return false;
    }
    const auto i = slot(row.id, row.ts, code.size());
    if (!i) return true;
    std::int8_t* out = codes.data() + *i * dim;
    if (usable) {
      std::memcpy(out, code.data(), code.size());
    } else {
      std::memset(out, 0, code.size());
    }
    scale[*i] = static_cast<float>(s);
    norm[*i] = nm;
    slack[*i] = sl;
    return true;
  }

  void remove_at(std::size_t i) {
    const std::size_t last = ids.size() - 1;
    const std::int64_t gone = ids[i];
    at.erase(gone);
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
  }

  bool matches(const Stamp& now) const { return !beyond && stamp_at && *stamp_at == now; }

  void remove(const std::vector<std::int64_t>& message_ids) {
    for (std::int64_t id : message_ids) {
      if (auto it = at.find(id); it != at.end()) remove_at(it->second);
    }
  }

  void apply(const Held& h) {
    if (h.put) {
      put(h.id, h.timestamp, h.embedding.data(), h.embedding.size());
    } else {
      remove(h.dropped);
    }
  }

  // After the process's own committed change of the rows: applied when it
  // follows the copy, and then the held ones that follow it in turn; held
  // when it came early. One whose stamps are unknown, or one the copy may
  // already be past (a search read the table since), leaves the rows alone:
  // the next search catches up from the table. Rows beyond `max_bytes` are
  // dropped as in a read.
  template <class Apply, class Hold>
  void follow(const Change& change, std::size_t max_bytes, Apply&& apply_now, Hold&& hold) {
    if (!change.before || !change.after) return;
    if (beyond || !stamp_at || *stamp_at != *change.before) {
      if (pending.size() < kMaxPending) pending.push_back(hold());
      return;
    }
    apply_now();  // from the caller's data: nothing copied on the common path
    Stamp next = *change.after;
    for (;;) {
      if (!fits(max_bytes)) return;
      stamp_at = next;
      const auto it = std::find_if(pending.begin(), pending.end(), [&](const Held& h) { return h.before == next; });
      if (it == pending.end()) return;
      Held h = std::move(*it);
      pending.erase(it);
      apply(h);
      next = h.after;
    }
  }

  // A row from its full vector (column `blob_col`); it then has no codes in the file.
  bool put_row(db::Statement& st, int blob_col, const IdTime& row) {
    const auto blob = st.column_blob_view(blob_col);
    if (blob.size() % sizeof(float) != 0) return false;
    scratch.resize(blob.size() / sizeof(float));  // reused: one allocation per reader, not per row
    if (!scratch.empty()) std::memcpy(scratch.data(), blob.data(), blob.size());
    put(row.id, row.ts, scratch.data(), scratch.size());
    uncoded.push_back(row.id);
    return true;
  }

  // Rows known to have no codes, from their full vectors; one gone since
  // (a part read in a later transaction) is left out.
  bool read_full(db::Connection& c, std::string_view user_id, const std::vector<IdTime>& rows) {
    if (rows.empty()) return true;
    auto st = c.prepare_cached(kReadVectorById);
    if (!st) return false;
    for (const IdTime& r : rows) {
      (*st)->reset();
      (*st)->bind(1, r.id).bind(2, user_id);
      auto row = (*st)->step();
      if (!row || (*row && !put_row(**st, 0, r))) {
        (*st)->reset();
        return false;
      }
    }
    (*st)->reset();
    return true;
  }

  // Rows one by one: from their codes where the file has them and `use_codes`
  // says they are kept with the rows, else in full.
  bool read_each(db::Connection& c, std::string_view user_id, const std::vector<IdTime>& rows, bool use_codes) {
    if (!use_codes) return read_full(c, user_id, rows);
    std::vector<IdTime> without;
    auto st = c.prepare_cached(kReadCodesById);
    if (!st) return false;
    for (const IdTime& r : rows) {
      (*st)->reset();
      (*st)->bind(1, r.id);
      auto row = (*st)->step();
      if (!row) {
        (*st)->reset();
        return false;
      }
      if (!*row || (*st)->column_text(0) != user_id || !put_codes(**st, 1, r)) without.push_back(r);
    }
    (*st)->reset();
    return read_full(c, user_id, without);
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

  // The user's rows `part` (adjoining in id order, from the user's index);
  // false when a statement failed or they do not fit in `max_bytes`.
  bool read_range(db::Connection& c, std::string_view user_id, std::span<const IdTime> part, std::size_t max_bytes,
                  bool use_codes) {
    if (part.empty()) return true;
    if (!use_codes) return read_full(c, user_id, {part.begin(), part.end()}) && fits(max_bytes);
    // Codes in id order through their own table, a third of the pages of the
    // full vectors; rows without codes are then read in full.
    std::vector<IdTime> without;
    std::size_t k = 0;
    const bool read = each_row(
        c,
        "SELECT message_id, codes, scale, norm, slack FROM message_vector_codes"
        " WHERE message_id BETWEEN ?2 AND ?3 AND +user_id = ?1",
        user_id,
        [&](db::Statement& st) {
          const std::int64_t id = st.column_int64(0);
          for (; k < part.size() && part[k].id < id; ++k) without.push_back(part[k]);
          // Codes of an id the part lacks: a row written after the user's ids were read.
          if (k == part.size() || part[k].id != id) return true;
          if (!put_codes(st, 1, part[k])) without.push_back(part[k]);
          ++k;
          return ids.size() % 1024 != 0 || fits(max_bytes);
        },
        {part.front().id, part.back().id});
    if (!read) return false;
    for (; k < part.size(); ++k) without.push_back(part[k]);
    return read_full(c, user_id, without) && fits(max_bytes);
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
    uncoded.insert(uncoded.end(), part.uncoded.begin(), part.uncoded.end());
  }

  // Every row of the user, read afresh in the caller's transaction, whose
  // stamps are `now`; false when a statement failed or the rows do not fit
  // in `max_bytes`. A large user's rows are read in id ranges on more
  // connections at once: decrypting their pages and coding their vectors
  // are most of a first search.
  bool load(db::Connection& c, std::string_view user_id, std::size_t max_bytes, const Readers& readers,
            const Stamp& now, bool use_codes) {
    clear();
    // The user's ids and times, from the (user, time) index alone, so the
    // ranges hold equal numbers of rows however the ids are spread.
    const auto listed = user_ids(c, user_id);
    if (!listed) return false;
    const std::vector<IdTime>& sorted = *listed;
    stamp_at = now;
    if (sorted.empty()) {
      loaded = true;
      return true;
    }
    const std::size_t count = sorted.size();
    const std::size_t parts = readers ? std::clamp<std::size_t>(count / kRowsPerPart, 1, kMaxReaders * kMaxPartsPerReader) : 1;
    const std::size_t side_readers = std::min(kMaxReaders, (parts + kMaxPartsPerReader - 1) / kMaxPartsPerReader) - 1;
    // Adjoining parts of the ids, from the lowest to the highest.
    const auto range = [&](std::size_t k) {
      const std::size_t from = k * count / parts, to = (k + 1) * count / parts;
      return std::span<const IdTime>(sorted).subspan(from, to - from);
    };

    // Each reader takes the next range until none is left, into rows of its own.
    struct Reader {
      std::unique_ptr<UserRows> rows = std::make_unique<UserRows>();
      std::vector<std::size_t> taken;
      bool failed = false;
    };
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const std::string user(user_id);
    const auto take_ranges = [&](db::Connection& conn, Reader& r) {
      for (std::size_t k; !stop && (k = next.fetch_add(1)) < parts;) {
        r.taken.push_back(k);
        if (!r.rows->read_range(conn, user, range(k), max_bytes, use_codes)) {
          r.failed = true;
          if (r.rows->too_large) stop = true;
          return;
        }
      }
    };
    std::vector<std::unique_ptr<Reader>> side(side_readers);
    std::vector<std::future<void>> running;
    for (auto& r : side) {
      r = std::make_unique<Reader>();
      running.push_back(run_alongside([&, r = r.get()] {
        auto conn = readers();
        if (!conn) return;
        ReadTransaction tx(**conn);
        if (!tx.open()) return;
        r->rows->stamp_at = stamp_of(**conn, user);
        take_ranges(**conn, *r);
      }));
    }
    Reader own;
    take_ranges(c, own);
    for (auto& f : running) f.get();

    bool ok = !own.failed;
    for (auto& r : side) {
      if (r->rows->too_large) {
        clear();
        too_large = true;
        return false;
      }
      // What a reader could not read is read again here, all of its ranges.
      if (ok && r->failed) {
        r->rows = std::make_unique<UserRows>();
        for (std::size_t k : r->taken) {
          if (!(ok = r->rows->read_range(c, user_id, range(k), max_bytes, use_codes))) break;
        }
        r->rows->stamp_at = now;
      }
    }
    if (own.rows->too_large || std::any_of(side.begin(), side.end(), [](auto& r) { return r->rows->too_large; })) {
      clear();
      too_large = true;
      return false;
    }
    // Ranges nobody took (every other reader stopped early) are read here.
    for (std::size_t k; ok && (k = next.fetch_add(1)) < parts;) ok = own.rows->read_range(c, user_id, range(k), max_bytes, use_codes);
    if (!ok) {
      if (own.rows->too_large) {
        clear();
        too_large = true;
      }
      return false;
    }
    // Room for every part at once, rather than growing with each.
    std::size_t total = own.rows->size();
    std::size_t part_dim = own.rows->dim;
    for (auto& r : side) {
      total += r->rows->size();
      if (part_dim == 0) part_dim = r->rows->dim;
    }
    ids.reserve(total);
    timestamps.reserve(total);
    scale.reserve(total);
    norm.reserve(total);
    slack.reserve(total);
    codes.reserve(total * part_dim);
    at.reserve(total);
    absorb(*own.rows);
    own.rows.reset();
    for (auto& r : side) {
      if (r->taken.empty()) continue;
      // A part read at other stamps may hold changes made after `now`.
      const auto seen = r->rows->stamp_at;
      if (!seen || seen->schema != now.schema || seen->rewrite != now.rewrite) {
        stamp_at.reset();
      } else if (*seen != now) {
        beyond = true;
      }
      absorb(*r->rows);
      r->rows.reset();
      if (!fits(max_bytes)) return false;
    }
    if (!fits(max_bytes)) return false;
    loaded = true;
    if (!uncoded.empty()) wants_codes = true;
    return true;
  }

  // The user's ids with their times in id order, from the (user, time) index.
  static std::optional<std::vector<IdTime>> user_ids(db::Connection& c, std::string_view user_id) {
    std::vector<IdTime> out;
    if (!each_row(c, "SELECT message_id, timestamp FROM message_vectors WHERE user_id = ?1", user_id,
                  [&](db::Statement& st) {
                    out.push_back({st.column_int64(0), st.column_int64(1)});
                    return true;
                  })) {
      return std::nullopt;
    }
    std::sort(out.begin(), out.end(), [](const IdTime& a, const IdTime& b) { return a.id < b.id; });
    return out;
  }

  // Brings loaded rows in step with the table, whose stamps are `now`: after
  // inserts alone (the same rewrite stamp) rows gone are dropped and rows
  // missing are read one by one (all of them again when most are missing);
  // after anything else every row is read again.
  bool catch_up(db::Connection& c, std::string_view user_id, std::size_t max_bytes, const Readers& readers,
                const Stamp& now, bool use_codes) {
    if (!loaded || !stamp_at || stamp_at->schema != now.schema || stamp_at->rewrite != now.rewrite) {
      return load(c, user_id, max_bytes, readers, now, use_codes);
    }
    const auto present = user_ids(c, user_id);
    if (!present) return false;
    const auto listed = [&](std::int64_t id) {
      const auto it = std::lower_bound(present->begin(), present->end(), id,
                                       [](const IdTime& a, std::int64_t v) { return a.id < v; });
      return it != present->end() && it->id == id;
    };
    for (std::size_t i = ids.size(); i-- > 0;) {
      if (!listed(ids[i])) remove_at(i);
    }
    std::vector<IdTime> missing;
    for (const IdTime& r : *present) {
      if (!at.count(r.id)) missing.push_back(r);
    }
    if (missing.size() > ids.size() / 2 + 64) return load(c, user_id, max_bytes, readers, now, use_codes);
    if (!read_each(c, user_id, missing, use_codes)) return false;
    if (!uncoded.empty()) wants_codes = true;
    stamp_at = now;
    beyond = false;
    pending.clear();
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

std::shared_ptr<VectorIndex::UserRows> VectorIndex::find(std::string_view user_id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(std::string(user_id));
  return it == users_.end() ? nullptr : it->second.rows;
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

std::optional<Stamp> VectorIndex::stamp_of(db::Connection& conn, std::string_view user_id) {
  Stamp out;
  {
    auto st = conn.prepare_cached("PRAGMA schema_version");
    if (!st) return std::nullopt;
    auto row = (*st)->step();
    if (row && *row) out.schema = (*st)->column_int64(0);
    (*st)->reset();
    if (!row || !*row) return std::nullopt;
  }
  auto st = conn.prepare_cached("SELECT stamp, rewrite FROM message_vector_stamps WHERE user_id = ?1");
  if (!st) return std::nullopt;
  (*st)->bind(1, user_id);
  auto row = (*st)->step();
  if (row && *row) {
    out.stamp = (*st)->column_int64(0);
    out.rewrite = (*st)->column_int64(1);
  }
  (*st)->reset();
  if (!row) return std::nullopt;
  return out;
}

Result<void> VectorIndex::store_codes(db::Connection& conn, std::int64_t message_id, std::string_view user_id,
                                      const std::vector<float>& embedding) {
  if (embedding.empty()) return {};  // nothing to code; such a row is read in full
  std::vector<std::int8_t> code(embedding.size());
  const Codes made = encode(embedding.data(), embedding.size(), code.data());
  auto st = QM_TRY(conn.prepare_cached(kWriteCodes));
  auto ran = bind_codes_and_run(*st, message_id, user_id, code.data(), code.size(), made.step, made.norm, slack_of(made));
  st->reset();
  return ran;
}

bool VectorIndex::claim_code_fill(std::string_view user_id) {
  auto rows = find(user_id);
  if (!rows || !rows->wants_codes) return false;
  std::unique_lock lock(rows->mu);
  if (rows->filling || !rows->loaded || rows->mixed || rows->uncoded.empty()) return false;
  rows->filling = true;
  return true;
}

Result<bool> VectorIndex::fill_codes(db::Pool& pool, std::string_view user_id) {
  auto rows = find(user_id);
  if (!rows) return false;
  std::vector<std::int64_t> batch;
  std::uint64_t cleared = 0;
  {
    std::unique_lock lock(rows->mu);
    cleared = rows->cleared;
    if (!rows->loaded || rows->mixed) {
      rows->uncoded.clear();
      rows->wants_codes = false;
      rows->filling = false;
      return false;
    }
    const std::size_t n = std::min(kCodesPerWrite, rows->uncoded.size());
    batch.assign(rows->uncoded.end() - static_cast<std::ptrdiff_t>(n), rows->uncoded.end());
    rows->uncoded.resize(rows->uncoded.size() - n);
  }
  // The copy is the table's when their stamps agree, checked inside the
  // write: no change of the rows can come between the check and the codes.
  auto wrote = pool.write([&](db::Connection& c) -> Result<bool> {
    const auto now = stamp_of(c, user_id);
    // Held exclusively, a search is reading the rows again (the copy is out
    // of step): waiting here would hold every write to the file behind that
    // read. The batch goes back, and the read's claim writes the codes.
    std::shared_lock lock(rows->mu, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!now || !rows->loaded || rows->mixed || !rows->matches(*now)) return false;
    // Over codes the first read found unusable too.
    auto st = QM_TRY(c.prepare_cached(kWriteCodes));
    for (std::int64_t id : batch) {
      const auto at = rows->at.find(id);
      if (at == rows->at.end()) continue;
      const std::size_t i = at->second;
      auto ran = bind_codes_and_run(*st, id, user_id, rows->codes.data() + i * rows->dim, rows->dim, rows->scale[i],
                                    rows->norm[i], rows->slack[i]);
      st->reset();
      QM_TRY(std::move(ran));
    }
    return true;
  });
  std::unique_lock lock(rows->mu);
  if (!wrote || !*wrote) {
    // Left for a later claim; a copy read again since knows its own.
    if (rows->loaded && rows->cleared == cleared) rows->uncoded.insert(rows->uncoded.end(), batch.begin(), batch.end());
    rows->filling = false;
    if (!wrote) return std::move(wrote).error();
    return false;
  }
  if (!rows->uncoded.empty()) return true;
  rows->wants_codes = false;
  rows->filling = false;
  return false;
}

void VectorIndex::upsert(std::string_view user_id, std::int64_t message_id, std::int64_t timestamp,
                         const std::vector<float>& embedding, const Change& change) {
  auto rows = entry(user_id, false);
  if (!rows) return;
  {
    std::unique_lock lock(rows->mu);
    if (!rows->loaded) return;  // the next search reads the table
    rows->follow(
        change, max_bytes_, [&] { rows->put(message_id, timestamp, embedding.data(), embedding.size()); },
        [&] { return UserRows::Held{*change.before, *change.after, true, message_id, timestamp, embedding, {}}; });
  }
  enforce_bound(rows);
}

void VectorIndex::drop(std::string_view user_id, const std::vector<std::int64_t>& message_ids, const Change& change) {
  auto rows = entry(user_id, false);
  if (!rows) return;
  {
    std::unique_lock lock(rows->mu);
    if (!rows->loaded) return;
    rows->follow(
        change, max_bytes_, [&] { rows->remove(message_ids); },
        [&] { return UserRows::Held{*change.before, *change.after, false, 0, 0, {}, message_ids}; });
  }
  enforce_bound(rows);  // held puts may have been applied after it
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

bool VectorIndex::codes_kept(db::Connection& conn, std::int64_t schema) {
  std::lock_guard lock(codes_mu_);
  if (codes_checked_at_ != schema) {
    auto kept = vector_codes_kept(conn);
    codes_kept_ = kept && *kept;
    codes_checked_at_ = schema;
  }
  return codes_kept_;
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
        const auto now = stamp_of(conn, user_id);
        if (!now) return std::nullopt;
        if (rows->matches(*now)) {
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
      const auto now = stamp_of(conn, user_id);
      if (!now) return std::nullopt;
      if (rows->loaded && rows->matches(*now)) continue;  // caught up by another search meanwhile
      if (!rows->catch_up(conn, user_id, max_bytes_, readers_, *now, codes_kept(conn, now->schema))) {
        if (!rows->too_large) rows->clear();
        return std::nullopt;
      }
    }
    enforce_bound(rows);
  }
  return std::nullopt;
}

}  // namespace qm::providers::memory
