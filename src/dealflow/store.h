// Each user's deals with their notes and contact roles, in deals, deal_notes
// and deal_contact_roles of the shared encrypted database. Every stage change
// goes through the stage machine of dealflow/fsm.h. Operations are blocking;
// callers on an event loop run them on the blocking pool. No operation checks
// who is asking unless it says so: callers compare the deal's user_id.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/pool.h"
#include "db/probe.h"
#include "db/store_files.h"
#include "dealflow/records.h"

namespace qm::dealflow {

inline constexpr std::string_view kRecordNotFound = "Record not found";
bool is_record_not_found(const Error& e);
// The refusals of a deal that rows it cannot take with it name
// (deal_kept_records_refusal), each naming the kind of row that keeps it.
inline constexpr std::string_view kDealHasPaymentIntents = "Deal has payment intents and cannot be deleted";
inline constexpr std::string_view kDealHasSettlements = "Deal has settlement events and cannot be deleted";
inline constexpr std::string_view kDealHasOthersEvaluations =
    "Deal has capacity evaluations of another user and cannot be deleted";
// Whether the error is one of those refusals.
bool is_kept_records_refusal(const Error& e);

// Makes the three tables complete on an open, keyed connection, whatever the
// file's history: the creation scripts, the three added columns and the
// one-primary-per-deal rule. Idempotent.
Result<void> ensure_dealflow_tables(db::Connection& conn);

// The running notes text with `addition` appended under a "[ts]" stamp,
// unless it already ends with it.
std::string append_deal_note(const std::optional<std::string>& existing, std::string_view addition, std::int64_t ts);

// Runs one statement bound (?1 deal id, ?2 user id) or (?1 user id); a table
// that does not exist counts as nothing to delete.
Result<void> execute_optional_deal_delete(db::Connection& conn, std::string_view sql, std::int32_t deal_id,
                                          std::string_view user_id);
Result<void> execute_optional_user_deal_delete(db::Connection& conn, std::string_view sql, std::string_view user_id);
// Whether rows that deleting the deal must keep name it: a payment intent or
// settlement event of any user (ledger history; the finance store now
// refuses another user's deal, but older rows of another user may name it),
// or a capacity evaluation of another user than its owner `owner_id` (that
// user's history, which the capacity store no longer writes either; the
// owner's own go with the deal). A database without those tables has none.
// The refusal naming the first such kind of row, none when no row keeps it.
Result<std::optional<std::string>> deal_kept_records_refusal(db::Connection& conn, std::int32_t deal_id,
                                                             std::string_view owner_id);
// The same in the finance and capacity files of `files`, each looked in once,
// passing over the `checked` files (those the caller looks in itself).
Result<std::optional<std::string>> deal_kept_records_refusal(const db::StoreFiles& files, std::int32_t deal_id,
                                                             std::string_view owner_id,
                                                             std::vector<std::string> checked = {});
// The deals that rows a deal delete must keep name, as a query of one
// column bound (?1 owner id) over the tables of those rows the file has
// rows in; empty when it has none.
Result<std::string> deals_named_query(db::Connection& conn);
// The deals the rows in the finance and capacity files of `files` name (the
// same rows as deal_kept_records_refusal), passing over the `checked` files.
Result<std::vector<std::int32_t>> deals_named_apart(const db::StoreFiles& files, std::string_view owner_id,
                                                    std::vector<std::string> checked = {});
// The rows of other subsystems that point at a deal, children first.
extern const std::array<std::string_view, 4> kDealDependentDeletes;
// The user's own capacity evaluations (?1 user id), which go with a reset.
extern const std::string_view kUserDealEvaluationsDelete;

struct CreatedDeal {
  Deal deal;
  bool inserted = false;  // false: the user's existing deal of that title
};

class DealflowStore {
 public:
  // Creates the parent directory, runs the shared migrations and the bootstrap.
  static Result<DealflowStore> open(const std::string& db_path);

  // A keyed connection from the pool; handed back when dropped.
  Result<db::PooledConnection> conn() const;
  const std::string& path() const { return pool_->path(); }

  // The user's deal of exactly this title that is not marked lost, else a
  // new one; the check, the insert and the first note are one transaction.
  Result<CreatedDeal> create_or_find_deal(std::string_view user_id, std::string_view title,
                                          const DealFields& fields) const;
  Result<Deal> create_deal(std::string_view user_id, std::string_view title, const DealFields& fields) const;
  // Blank or absent inputs keep the stored values; `notes` is appended.
  Result<Deal> update_deal(std::int32_t deal_id, const DealFields& fields) const;
  Result<Deal> move_deal_stage(std::int32_t deal_id, std::string_view stage) const;
  // A new cycle in "lead" with the source's account, owner, value, size and
  // risk and the source's contact roles.
  Result<Deal> clone_deal(std::int32_t source_id, const std::optional<std::string>& title,
                          const std::optional<std::string>& owner) const;

  // Whoever owns it; "Record not found" when no deal has the id.
  Result<Deal> get_deal(std::int32_t id) const;
  // Most recently updated first.
  Result<std::vector<Deal>> list_deals(std::string_view user_id, const std::optional<std::string>& stage,
                                       std::int64_t limit) const;
  Result<std::vector<Deal>> list_deals_with_lifecycle_page(std::string_view user_id,
                                                           const std::optional<std::string>& stage,
                                                           const std::optional<std::string>& lifecycle,
                                                           std::int64_t limit, std::int64_t offset) const;
  // The same page handed to `each` one deal at a time as it is read; a view
  // lives only for its call.
  using EachDeal = std::function<void(const DealView&)>;
  Result<void> each_deal_of_page(std::string_view user_id, const std::optional<std::string>& stage,
                                 const std::optional<std::string>& lifecycle, std::int64_t limit, std::int64_t offset,
                                 const EachDeal& each) const;
  // Open deals untouched for `stale_days` days (below 1: 0), oldest first.
  Result<std::vector<Deal>> list_stale_deals(std::string_view user_id, std::int64_t stale_days,
                                             std::int64_t limit) const;
  Result<std::vector<std::string>> list_user_ids(std::int64_t limit) const;

  // Notes: body trimmed and never empty, author trimmed or none.
  Result<DealNote> add_deal_note(std::int32_t deal_id, std::string_view user_id, std::string_view body,
                                 const std::optional<std::string>& author) const;
  // Newest first.
  Result<std::vector<DealNote>> list_deal_notes(std::int32_t deal_id, std::string_view user_id,
                                                std::int64_t limit) const;
  // These two refuse another user's note ("Deal note does not belong to user").
  Result<DealNote> update_deal_note(std::int32_t note_id, std::string_view user_id, std::string_view body,
                                    const std::optional<std::string>& author) const;
  Result<bool> delete_deal_note(std::int32_t note_id, std::string_view user_id) const;

  // Gives the contact this role (trimmed, ASCII-lower-cased, "participant"
  // when blank) in one transaction; a new "primary" removes the deal's
  // earlier primary contact from the deal.
  Result<DealContactRole> attach_contact_to_deal(std::int32_t deal_id, std::int32_t contact_id,
                                                 std::string_view role) const;
  // Each contact once with its newest role, earliest attached first.
  Result<std::vector<DealContactRole>> list_deal_contacts(std::int32_t deal_id) const;
  // The user's deals the contact has a role on, most recently updated first.
  Result<std::vector<Deal>> list_contact_deals(std::string_view user_id, std::int32_t contact_id,
                                               const std::optional<std::string>& lifecycle, std::int64_t limit,
                                               std::int64_t offset) const;

  // Contacts, read straight from the contacts table (none while it does not
  // exist): one by id whoever owns it, and a user's unmerged contacts, most
  // recently updated first.
  Result<std::optional<ContactRef>> find_contact(std::int32_t contact_id) const;
  Result<std::vector<ContactRef>> list_user_contacts(std::string_view user_id, std::int64_t limit) const;

  // Removes the deal with its capacity evaluations, notes and roles in one
  // write transaction, after `also` (given the same connection, inside the
  // transaction: the callers' unlinking of rows that point at the deal).
  // Refuses another user's deal ("Deal does not belong to user") and a deal
  // that rows it must keep name (deal_kept_records_refusal's words):
  // those are ledger history and other users' records, not the deal's to
  // erase. True when the row went.
  // Payments and evaluations kept in `files` apart from the deal's own file
  // are looked for there before the deal goes, and the evaluations go after.
  Result<bool> delete_deal(std::string_view user_id, std::int32_t deal_id,
                           const std::function<Result<void>(db::Connection&)>& also = {},
                           const std::optional<db::StoreFiles>& files = std::nullopt) const;
  // Removes the user's deals with their notes and contact roles, and the
  // user's own capacity evaluations here, in one transaction (a missing table
  // counts as nothing to remove). A deal that rows left behind name is kept:
  // another user's notes, what deal_kept_records_refusal names in this file, and
  // `named_apart` (those of the files apart, deals_named_apart). Another
  // user's rows are never removed; finance rows are the finance store's to
  // clear, before this.
  using ClearedDeals = db::KeptRows;
  Result<ClearedDeals> clear_deals(std::string_view user_id, const std::vector<std::int32_t>& named_apart = {}) const;

 private:
  explicit DealflowStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  // The page's statement, prepared and bound, given to `read`.
  Result<void> on_page(std::string_view user_id, const std::optional<std::string>& stage,
                       const std::optional<std::string>& lifecycle, std::int64_t limit, std::int64_t offset,
                       const std::function<Result<void>(db::Statement&)>& read) const;
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace qm::dealflow
