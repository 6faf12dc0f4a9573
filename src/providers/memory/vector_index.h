// In-process copies of users' vector rows, so that vector recall does not
// read and decrypt every stored embedding of the user on each turn. A user's
// rows are read from message_vectors on first use and kept in step by the
// store's own writes (appends, dimension resets, retention, clearing); every
// search first compares the user's stamps (message_vector_stamps, changed by
// triggers in the transaction of every change of the rows) with the ones the
// copy was read or kept in step at, and catches up with writes made elsewhere.
//
// Embeddings are kept as 8-bit codes with a per-row scale and a bound on what
// the rounding can change in the cosine. The codes only choose candidates:
// every row that may be among the nearest w is kept, and the candidates are
// ranked by vec_distance_cosine over the stored blobs, so the result is the
// one the full search over the table gives. The file keeps each row's codes
// too (message_vector_codes, written with the row and dropped by triggers
// with any change of it), so a first read decrypts them rather than the full
// vectors; rows without codes are read in full, and their codes written
// afterwards from the copy. Internal to the memory store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "providers/memory/sqlite_memory_provider.h"

namespace qm::providers::memory {

class VectorIndex {
 public:
  // More connections to the file, for reading a large user's rows in parts
  // side by side; an error leaves that part to the searching connection.
  using Readers = std::function<Result<db::PooledConnection>()>;

  // Users beyond `max_bytes` in all are dropped least recently used first; 0
  // turns the index off.
  explicit VectorIndex(std::size_t max_bytes, Readers readers = {})
      : max_bytes_(max_bytes), readers_(std::move(readers)) {}

  // What a user's rows are at: the file's schema cookie and the user's stamps.
  struct Stamp {
    std::int64_t schema = 0, stamp = 0, rewrite = 0;
    bool operator==(const Stamp&) const = default;
  };
  // Read on `conn`, in the caller's transaction; none when it cannot be read.
  static std::optional<Stamp> stamp_of(db::Connection& conn, std::string_view user_id);
  // The user's stamps before and after a write, read in its transaction: a
  // copy at `before` is then at `after`.
  struct Change {
    std::optional<Stamp> before, after;
  };

  // The row's codes, in the caller's write of the row itself.
  static Result<void> store_codes(db::Connection& conn, std::int64_t message_id, std::string_view user_id,
                                  const std::vector<float>& embedding);

  // Whether rows of the user were read in full for want of codes and nobody
  // writes theirs yet; true: the caller is to, with fill_codes.
  bool claim_code_fill(std::string_view user_id);
  // Writes the codes of some of those rows from the copy, in one write of
  // `pool` that first checks the copy is the table's; true while more are
  // left to the caller, false once the claim is given up (all written, the
  // copy gone or out of step: a later search claims again).
  Result<bool> fill_codes(db::Pool& pool, std::string_view user_id);

  // After a committed write of the row.
  void upsert(std::string_view user_id, std::int64_t message_id, std::int64_t timestamp,
              const std::vector<float>& embedding, const Change& change = {});
  // After a committed delete of these rows of the user.
  void drop(std::string_view user_id, const std::vector<std::int64_t>& message_ids, const Change& change = {});
  void forget_user(std::string_view user_id);
  void forget_all();

  // The w nearest rows of the user later than `reset_at`, nearest first, read
  // on `conn`; none when the index cannot answer (turned off, the user's rows
  // beyond the bound, dimensions that differ, a query without a direction, a
  // statement that failed): the caller then runs the full search.
  std::optional<std::vector<VectorHit>> search(db::Connection& conn, std::string_view user_id,
                                               const std::vector<float>& query, std::int64_t reset_at,
                                               std::size_t w);

  // What the held rows take, and how many users are held.
  std::size_t bytes() const;
  std::size_t users() const;

  struct UserRows;

 private:
  std::shared_ptr<UserRows> entry(std::string_view user_id, bool create);
  std::shared_ptr<UserRows> find(std::string_view user_id) const;
  void enforce_bound(const std::shared_ptr<UserRows>& keep);
  // Whether stored codes can be read for their rows under the file's schema
  // `schema`: checked on `conn`, in its read transaction, whenever the
  // schema differs from the one checked last (another program may have
  // dropped the triggers that drop a changed row's codes).
  bool codes_kept(db::Connection& conn, std::int64_t schema);

  const std::size_t max_bytes_;
  const Readers readers_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // most recent first
  struct Slot {
    std::shared_ptr<UserRows> rows;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Slot> users_;
  std::mutex codes_mu_;
  std::optional<std::int64_t> codes_checked_at_;  // the schema checked last
  bool codes_kept_ = false;
};

}  // namespace qm::providers::memory
