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
// A first read of a user's rows is split in id ranges of at least this many
// rows, taken in turn by at most kMaxReaders connections at once: a reader
// held up on a busy machine leaves its share to the others.
constexpr std::size_t kRowsPerPart = 1024;
constexpr std::size_t kMaxPartsPerReader = 4;
constexpr std::size_t kMaxReaders = 8;
// Out-of-order changes of the process's own writes, rows and all, kept until
// the one before them arrives.
constexpr std::size_t kMaxPending = 8;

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

}  // namespace

struct VectorIndex::UserRows {
  using Readers = VectorIndex::Readers;
  using Change = VectorIndex::Change;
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
    stamp_at.reset();
    beyond = false;
    pending.clear();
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

  bool put_row(db::Statement& st, int id_col, int ts_col, int blob_col, std::int64_t id) {
    const auto blob = st.column_blob(blob_col);
    if (blob.size() % sizeof(float) != 0) return false;
    scratch.resize(blob.size() / sizeof(float));  // reused: one allocation per reader, not per row
    if (!scratch.empty()) std::memcpy(scratch.data(), blob.data(), blob.size());
    put(id_col >= 0 ? st.column_int64(id_col) : id, st.column_int64(ts_col), scratch.data(), scratch.size());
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
  }

  // Every row of the user, read afresh in the caller's transaction, whose
  // stamps are `now`; false when a statement failed or the rows do not fit
  // in `max_bytes`. A large user's rows are read in id ranges on more
  // connections at once: decrypting their pages and coding their vectors
  // are most of a first search.
  bool load(db::Connection& c, std::string_view user_id, std::size_t max_bytes, const Readers& readers,
            const Stamp& now) {
    clear();
    // The user's ids, from the (user, time) index alone, so the ranges hold
    // equal numbers of rows however the ids are spread.
    std::vector<std::int64_t> sorted;
    if (!each_row(c, "SELECT message_id FROM message_vectors WHERE user_id = ?1", user_id, [&](db::Statement& st) {
          sorted.push_back(st.column_int64(0));
          return true;
        })) {
      return false;
    }
    stamp_at = now;
    if (sorted.empty()) {
      loaded = true;
      return true;
    }
    std::sort(sorted.begin(), sorted.end());
    const std::size_t count = sorted.size();
    const std::size_t parts = readers ? std::clamp<std::size_t>(count / kRowsPerPart, 1, kMaxReaders * kMaxPartsPerReader) : 1;
    const std::size_t side_readers = std::min(kMaxReaders, (parts + kMaxPartsPerReader - 1) / kMaxPartsPerReader) - 1;
    // Adjoining id ranges from the lowest id to the highest.
    const auto range_first = [&](std::size_t k) { return sorted[k * count / parts]; };
    const auto range_last = [&](std::size_t k) { return k + 1 == parts ? sorted.back() : range_first(k + 1) - 1; };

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
        if (!r.rows->read_range(conn, user, range_first(k), range_last(k), max_bytes)) {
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
          if (!(ok = r->rows->read_range(c, user_id, range_first(k), range_last(k), max_bytes))) break;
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
    for (std::size_t k; ok && (k = next.fetch_add(1)) < parts;) ok = own.rows->read_range(c, user_id, range_first(k), range_last(k), max_bytes);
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
    return true;
  }

  // Brings loaded rows in step with the table, whose stamps are `now`: after
  // inserts alone (the same rewrite stamp) rows gone are dropped and rows
  // missing are read one by one (all of them again when most are missing);
  // after anything else every row is read again.
  bool catch_up(db::Connection& c, std::string_view user_id, std::size_t max_bytes, const Readers& readers,
                const Stamp& now) {
    if (!loaded || !stamp_at || stamp_at->schema != now.schema || stamp_at->rewrite != now.rewrite) {
      return load(c, user_id, max_bytes, readers, now);
    }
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
    if (missing.size() > ids.size() / 2 + 64) return load(c, user_id, max_bytes, readers, now);
    auto st = c.prepare("SELECT timestamp, embedding FROM message_vectors WHERE message_id = ?1");
    if (!st) return false;
    for (std::int64_t id : missing) {
      st->reset();
      st->bind(1, id);
      auto row = st->step();
      if (!row) return false;
      if (*row && !put_row(*st, -1, 0, 1, id)) return false;
    }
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
      if (!rows->catch_up(conn, user_id, max_bytes_, readers_, *now)) {
        if (!rows->too_large) rows->clear();
        return std::nullopt;
      }
    }
    enforce_bound(rows);
  }
  return std::nullopt;
}

}  // namespace qm::providers::memory
