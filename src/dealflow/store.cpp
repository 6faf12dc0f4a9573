/*
 * Keeps deals, their notes and their contact roles in SQLite behind a connection pool. Opening
 * brings the schema up to date first. Creating, updating and clearing each run inside a pool write
 * that returns an error to give the change up, while reads borrow a connection for the length of
 * the query. Rows become deals through one column mapping, whose indexes follow the shared select
 * list. Moving a stage goes through update_deal and cloning through create_or_find_deal, so the
 * stage rules sit in those two.
 */
#include "dealflow/store.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "db/migrations.h"
#include "db/probe.h"
#include "dealflow/fsm.h"
#include "dealflow/store_rows.h"

namespace qm::dealflow {
namespace {

using db::Connection;
using db::Statement;
using db::probe_then;

constexpr std::int64_t kCloneCloseSeconds = 5184000;  // 60 days
// A fifth of kMaxConfidence: a clone starts from this value and does not inherit its source's
// confidence.
constexpr std::int32_t kCloneConfidence = 2000;
constexpr std::int32_t kMaxConfidence = 10000;

// The shared head of the deal queries. Its column order must match the indexes 0 to 16 in
// deal_row, so a column added or moved in one has to change in the other.
const std::string kSelectDeals = "SELECT " + std::string(rows::kDealColumns) + " FROM deals ";

// Looks a script up by its migration name, so a name absent from the set becomes an error that
// fails the open instead of a skipped step.
Result<std::string_view> migration_script(std::string_view name) {
  auto up = db::migration_up_script(name);
  if (!up) return Error::runtime("migration " + std::string(name) + " is missing from the migration set");
  return *up;
}

// Makes blank text count as not given: "  Ann " gives "Ann", while "   " gives none, just as an
// absent value does.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Out-of-range values are pulled to the nearest bound, not refused: 12000 becomes 10000 and -5
// becomes 0. None stays none, so an unset confidence is not turned into 0.
std::optional<std::int32_t> clamped_confidence(std::optional<std::int32_t> bps) {
  if (!bps) return std::nullopt;
  return std::clamp(*bps, 0, kMaxConfidence);
}

Error invalid_stage(std::string_view word) {
  return Error::refusal("Invalid deal stage '" + std::string(word) + "'. " + std::string(kInvalidStageAllowed));
}

// The arguments bind in the order given, so they must follow the order of the placeholders in
// `sql`. The rows are collected as owned deals, which outlive the statement.
Result<std::vector<Deal>> query_deals(Connection& c, const std::string& sql, auto&&... args) {
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind_all(args...);
  return rows::collect(*st, rows::read_deal);
}

}  // namespace

namespace rows {

namespace {

// One column mapping for both: D's texts are owned (Deal) or views.
template <class D>
Result<D> deal_row(const Statement& st) {
  using Text = decltype(D::user_id);
  // Text is std::string for a Deal and std::string_view for a DealView, so these helpers either
  // copy the column or point into the current row.
  const auto text = [&](int col) { return st.column_text_as<Text>(col); };
  const auto optional_text = [&](int col) { return st.column_optional_text_as<Text>(col); };
  // Keeps SQL NULL apart from 0, so an unset number reads back as absent.
  auto opt32 = [&](int col) -> std::optional<std::int32_t> {
    const auto n = st.column_optional_int64(col);
    if (!n) return std::nullopt;
    return static_cast<std::int32_t>(*n);
  };
  D d;
  // The only column read here that can fail; its error ends the row before anything else is filled
  // in.
  d.id = QM_TRY(db::column_row_id(st, 0));
  d.user_id = text(1);
  d.title = text(2);
  d.account_name = optional_text(3);
  d.stage = text(4);
  d.owner = optional_text(5);
  d.value_cents = st.column_optional_int64(6);
  d.confidence_bps = opt32(7);
  d.t_shirt_size = optional_text(8);
  d.story_points = opt32(9);
  d.expected_close_at = st.column_optional_int64(10);
  d.risk_level = optional_text(11);
  d.notes = optional_text(12);
  d.created_at = st.column_int64(13);
  d.updated_at = st.column_int64(14);
  d.closed_won_at = st.column_optional_int64(15);
  d.closed_lost_at = st.column_optional_int64(16);
  return d;
}

}  // namespace

Result<Deal> read_deal(const Statement& st) { return deal_row<Deal>(st); }
// The texts point into the statement's current row, so the view must be used or copied before the
// next step or reset.
Result<DealView> view_deal(const Statement& st) { return deal_row<DealView>(st); }

Result<Deal> load_deal(Connection& c, std::int32_t id) {
  static const std::string sql = kSelectDeals + "WHERE id = ? LIMIT 1";
  Statement* st = QM_TRY(c.prepare_cached(sql));
  st->bind(1, id);
  // A missing id comes back as an error carrying kRecordNotFound, the same constant
  // is_record_not_found compares with.
  return db::found_row<Deal>(*st, read_deal, kRecordNotFound);
}

// Maps the typed word to one of a few fixed SQL fragments, so the word itself never enters the
// statement. Each fragment starts with " AND" because list_page_sql puts it after an existing
// WHERE condition. Absent, blank and "all" add no condition; an unknown word is refused instead of
// silently listing everything.
Result<std::string> lifecycle_condition(const std::optional<std::string>& lifecycle) {
  if (!lifecycle) return std::string();
  const std::string word = text::ascii_lower(text::trim(*lifecycle));
  if (word.empty() || word == "all") return std::string();
  if (word == "open") return std::string(" AND stage NOT IN ('closed_won', 'closed_lost')");
  if (word == "closed") return std::string(" AND stage IN ('closed_won', 'closed_lost')");
  return Error::refusal("Invalid lifecycle '" + word + "'. Allowed: open, closed, all");
}

// The placeholders run user, stage when by_stage is set, limit, offset. on_page binds them by
// counting in that same order, so both must change together.
std::string list_page_sql(bool by_stage, std::string_view lifecycle) {
  std::string sql = kSelectDeals + "WHERE user_id = ?";
  if (by_stage) sql += " AND stage = ?";
  sql += lifecycle;
  // id breaks ties, so consecutive pages neither repeat nor skip a row.
  return sql + " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?";
}

// "Open" here means closed_lost_at is NULL, so a won deal with that title is still found. The
// highest id wins when several match.
const std::string& newest_open_by_title_sql() {
  static const std::string sql =
      kSelectDeals + "WHERE user_id = ? AND title = ? AND closed_lost_at IS NULL ORDER BY id DESC LIMIT 1";
  return sql;
}

}  // namespace rows

// The kind is checked as well as the text, so a refusal that happened to carry the same message
// would not pass for a missing record.
bool is_record_not_found(const Error& e) { return e.kind() == Error::Kind::Runtime && e.message() == kRecordNotFound; }

// Each probe pairs a small query with the error text that shows something is absent and the SQL
// that adds it, so a current file is left as it is. The order matters: the deals table has to
// exist before its columns are probed, and the tables before the indexes built on them.
Result<void> ensure_dealflow_tables(Connection& conn) {
  const std::string_view create = QM_TRY(migration_script("20260223_create_dealflow"));
  QM_TRY(probe_then(conn, "SELECT 1 FROM deals LIMIT 1", "no such table", create));
  // A file can hold deals yet lack this table, so it has a probe of its own, with the same
  // creation script as its remedy.
  QM_TRY(probe_then(conn, "SELECT 1 FROM deal_contact_roles LIMIT 1", "no such table", create));
  QM_TRY(probe_then(conn, "SELECT owner FROM deals LIMIT 1", "no such column", "ALTER TABLE deals ADD COLUMN owner TEXT"));
  QM_TRY(probe_then(conn, "SELECT t_shirt_size FROM deals LIMIT 1", "no such column",
                    "ALTER TABLE deals ADD COLUMN t_shirt_size TEXT"));
  QM_TRY(probe_then(conn, "SELECT story_points FROM deals LIMIT 1", "no such column",
                    "ALTER TABLE deals ADD COLUMN story_points INTEGER"));
  QM_TRY(probe_then(conn, "SELECT 1 FROM deal_notes LIMIT 1", "no such table",
                    QM_TRY(migration_script("20260224_create_deal_notes"))));
  // The runner stops before the single-primary migration, so it runs here on every open.
  QM_TRY(conn.exec(QM_TRY(migration_script("20260307_enforce_single_primary_deal_contact"))));
  // The lists' order indexes; the contact ones wait for the contact store's own open.
  return db::exec_each(conn, QM_TRY(migration_script("20260322_add_crm_list_indexes")), {"no such table"});
}

// Joins a note to the running text under a timestamp: "Called" plus "Sent quote" at 1700000000
// gives "Called", a blank line, then "[1700000000] Sent quote". The first note gets no stamp, and
// a blank addition returns the trimmed text alone.
std::string append_deal_note(const std::optional<std::string>& existing, std::string_view addition, std::int64_t ts) {
  const std::string_view add = text::trim(addition);
  const std::string_view base = existing ? text::trim(*existing) : std::string_view();
  if (add.empty()) return std::string(base);
  if (base.empty()) return std::string(add);
  // Text that already ends with the addition is returned unchanged, so repeating the latest note
  // does not store it twice.
  if (base.ends_with(add)) return std::string(base);
  return std::string(base) + "\n\n[" + std::to_string(ts) + "] " + std::string(add);
}

Result<DealflowStore> DealflowStore::open(const std::string& db_path) {
  // ensure_dealflow_tables is handed to the pool's opening, so a schema step that fails makes open
  // fail and no store is returned.
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_dealflow_tables));
  return DealflowStore(std::move(pool));
}

Result<db::PooledConnection> DealflowStore::conn() const { return pool_->acquire(); }

Result<CreatedDeal> DealflowStore::create_or_find_deal(std::string_view user_id, std::string_view title,
                                                       const DealFields& f) const {
  const std::int64_t now = now_ts();
  // A blank stage counts as none and falls back to "lead", while a non-blank word that names no
  // stage is refused below before any write begins.
  const std::string requested = f.stage && !text::trim(*f.stage).empty() ? *f.stage : std::string(kNewDealStage);
  const auto canonical = fsm::normalize_stage(requested);
  if (!canonical) return invalid_stage(requested);
  // Promotion applies on creation too: "prospect" with a close 10 days away is stored as
  // "qualified", but with a close 30 days away as "lead".
  const std::string stage = auto_progress_stage_for_expected_close(*canonical, f.expected_close_at, now);

  // One write, so two creates of one title cannot both miss the other.
  return pool_->write([&](db::Connection& c) -> Result<CreatedDeal> {
    {
      Statement* st = QM_TRY(c.prepare_cached(rows::newest_open_by_title_sql()));
      st->bind_all(user_id, title);
      if (QM_TRY(st->step())) {
        // The row is copied into an owned deal before the reset invalidates it, and its error is
        // unwrapped only afterwards, so the cached statement is reset on both paths.
        auto existing = rows::read_deal(*st);
        st->reset();
        // The existing deal is returned as it stands: none of the given fields are merged into it,
        // and false tells the caller nothing was created.
        return CreatedDeal{QM_TRY(std::move(existing)), false};
      }
    }
    {
      static const std::string sql =
          "INSERT INTO deals (user_id, title, account_name, stage, owner, value_cents, confidence_bps, t_shirt_size, "
          "story_points, expected_close_at, risk_level, notes, created_at, updated_at, closed_won_at, closed_lost_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      // A deal created closed carries the time it was closed.
      std::optional<std::int64_t> won_at, lost_at;
      if (stage == "closed_won") won_at = now;
      if (stage == "closed_lost") lost_at = now;
      Statement* st = QM_TRY(c.prepare_cached(sql));
      // The values must follow the column list exactly. `now` appears twice because created_at and
      // updated_at start out equal.
      st->bind_all(user_id, title, f.account_name, stage, trimmed_or_none(f.owner), f.value_cents,
                   clamped_confidence(f.confidence_bps), f.t_shirt_size, f.story_points, f.expected_close_at,
                   f.risk_level, f.notes, now, now, won_at, lost_at);
      QM_TRY(st->run());
    }
    // Beyond 32 bits the write is left to roll back.
    const std::int32_t id = QM_TRY(db::inserted_row_id(c));
    // Reads the row back so that the caller gets what the table holds, including the trimmed owner
    // and the clamped confidence.
    Deal deal = QM_TRY(rows::load_deal(c, id));
    // The notes column keeps the text as given, while the note row takes the trimmed body; blank
    // notes add no row.
    if (auto body = trimmed_or_none(f.notes)) {
      static const std::string sql =
          "INSERT INTO deal_notes (deal_id, user_id, body, author, created_at) VALUES (?, ?, ?, 'agent', ?)";
      Statement* st = QM_TRY(c.prepare_cached(sql));
      st->bind_all(id, user_id, *body, now);
      QM_TRY(st->run());
    }
    return CreatedDeal{std::move(deal), true};
  });
}

Result<Deal> DealflowStore::create_deal(std::string_view user_id, std::string_view title,
                                        const DealFields& fields) const {
  // Drops the created flag, so a caller cannot tell a new deal from one already open under that
  // title.
  return QM_TRY(create_or_find_deal(user_id, title, fields)).deal;
}

Result<Deal> DealflowStore::update_deal(std::int32_t deal_id, const DealFields& f) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<Deal> {
    // Loaded inside the write, so the transition check and the merge work on the row that the
    // UPDATE then replaces.
    const Deal stored = QM_TRY(rows::load_deal(c, deal_id));

    std::string requested;
    if (f.stage && !text::trim(*f.stage).empty()) {
      const std::string_view word = text::trim(*f.stage);
      const auto canonical = fsm::normalize_stage(word);
      if (!canonical) return invalid_stage(word);
      requested = *canonical;
    } else {
      // No stage given means staying put. A stored word outside the table folds to itself, so such
      // a deal can still have its other fields edited, because can_transition allows equal stages.
      requested = stage_or_folded(stored.stage);
    }
    const std::string source = stage_or_folded(stored.stage);
    const std::optional<std::int64_t> expected = f.expected_close_at ? f.expected_close_at : stored.expected_close_at;
    // A lost deal moved back must stay a lead, or it could never be reopened.
    const std::string target =
        source == "closed_lost" ? requested : auto_progress_stage_for_expected_close(requested, expected, now);
    if (!fsm::can_transition(source, target)) {
      return Error::refusal("Invalid deal stage transition: " + source + " -> " + target);
    }

    // Starts as a copy because the UPDATE writes all the editable columns: whatever is not given
    // must carry its stored value. Blank texts count as not given, so an update cannot empty a
    // text field.
    Deal next = stored;
    if (auto v = trimmed_or_none(f.title)) next.title = *v;
    if (auto v = trimmed_or_none(f.account_name)) next.account_name = *v;
    if (auto v = trimmed_or_none(f.owner)) next.owner = text::ascii_lower(*v);
    if (auto v = trimmed_or_none(f.t_shirt_size)) next.t_shirt_size = *v;
    if (auto v = trimmed_or_none(f.risk_level)) next.risk_level = *v;
    if (f.value_cents) next.value_cents = f.value_cents;
    if (f.confidence_bps) next.confidence_bps = clamped_confidence(f.confidence_bps);
    if (f.story_points) next.story_points = f.story_points;
    // `expected` already falls back to the stored close, so this keeps the old date when none was
    // given.
    next.expected_close_at = expected;
    const auto note = trimmed_or_none(f.notes);
    // Built on the stored notes with the same `now` as updated_at, so the stamp in the text agrees
    // with the row.
    if (note) next.notes = append_deal_note(stored.notes, *note, now);
    next.stage = target;
    // Stamped when the deal enters the closed stage, never re-stamped while it stays there.
    if (target != source && target == "closed_won") next.closed_won_at = now;
    if (target != source && target == "closed_lost") next.closed_lost_at = now;
    next.updated_at = now;

    {
      static const std::string sql =
          "UPDATE deals SET title = ?, account_name = ?, stage = ?, owner = ?, value_cents = ?, confidence_bps = ?, "
          "t_shirt_size = ?, story_points = ?, expected_close_at = ?, risk_level = ?, notes = ?, closed_won_at = ?, "
          "closed_lost_at = ?, updated_at = ? WHERE id = ?";
      Statement* st = QM_TRY(c.prepare_cached(sql));
      st->bind_all(next.title, next.account_name, next.stage, next.owner, next.value_cents, next.confidence_bps,
                   next.t_shirt_size, next.story_points, next.expected_close_at, next.risk_level, next.notes,
                   next.closed_won_at, next.closed_lost_at, next.updated_at, deal_id);
      QM_TRY(st->run());
    }
    if (note) QM_TRY(add_deal_note(deal_id, stored.user_id, *note, std::string("agent")));
    // Read again, so the result is the row as stored and not the merged copy.
    return rows::load_deal(c, deal_id);
  });
}

Result<Deal> DealflowStore::move_deal_stage(std::int32_t deal_id, std::string_view stage) const {
  DealFields f;
  f.stage = std::string(stage);
  // With only the stage set, the other fields stay as stored. A blank stage therefore moves
  // nothing by request, though a lead whose close is near is still promoted.
  return update_deal(deal_id, f);
}

// Starts a new cycle through create_deal, so its rules apply: if the user already has an open deal
// under the new title, that deal is returned and receives the roles.
Result<Deal> DealflowStore::clone_deal(std::int32_t source_id, const std::optional<std::string>& title,
                                       const std::optional<std::string>& owner) const {
  const Deal source = QM_TRY(get_deal(source_id));
  const auto given = trimmed_or_none(title);
  const std::string new_title = given ? *given : source.title + " (new cycle)";
  const std::int64_t now = now_ts();
  DealFields f;
  f.account_name = source.account_name;
  // Only the requested stage: a source close kept below that lies within 14 days makes the clone
  // "qualified" at once.
  f.stage = "lead";
  // A given owner replaces the source's even when blank, and a blank one is then stored as no
  // owner.
  f.owner = owner ? owner : source.owner;
  f.value_cents = source.value_cents;
  f.confidence_bps = kCloneConfidence;
  f.t_shirt_size = source.t_shirt_size;
  f.story_points = source.story_points;
  // A close still ahead is kept; a past or absent one becomes 60 days from now. With now = 1000000
  // that is 6184000, well outside the 14-day promotion window. The inner test caps the sum at the
  // largest value instead of overflowing.
  f.expected_close_at = source.expected_close_at && *source.expected_close_at > now
                            ? *source.expected_close_at
                            : (now > std::numeric_limits<std::int64_t>::max() - kCloneCloseSeconds
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : now + kCloneCloseSeconds);
  f.risk_level = source.risk_level;
  f.notes = "Cloned from deal:" + std::to_string(source.id);
  const Deal created = QM_TRY(create_deal(source.user_id, new_title, f));
  // The roles are attached after the creating write has finished, so the clone exists whatever
  // happens to them. Failing to list them is still returned as an error.
  for (const auto& role : QM_TRY(list_deal_contacts(source.id))) {
    (void)attach_contact_to_deal(created.id, role.contact_id, role.role);  // one failed role leaves the others
  }
  return created;
}

Result<Deal> DealflowStore::get_deal(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return rows::load_deal(*c, id);
}

Result<std::vector<Deal>> DealflowStore::list_deals(std::string_view user_id, const std::optional<std::string>& stage,
                                                    std::int64_t limit) const {
  return list_deals_with_lifecycle_page(user_id, stage, std::nullopt, limit, 0);
}

Result<std::vector<Deal>> DealflowStore::list_deals_with_lifecycle_page(std::string_view user_id,
                                                                        const std::optional<std::string>& stage,
                                                                        const std::optional<std::string>& lifecycle,
                                                                        std::int64_t limit, std::int64_t offset) const {
  std::vector<Deal> out;
  QM_TRY(on_page(user_id, stage, lifecycle, limit, offset, [&](Statement& st) -> Result<void> {
    // Collected into owned deals because the statement and its connection are given up once
    // on_page returns.
    out = QM_TRY(rows::collect(st, rows::read_deal));
    return {};
  }));
  return out;
}

Result<void> DealflowStore::each_deal_of_page(std::string_view user_id, const std::optional<std::string>& stage,
                                              const std::optional<std::string>& lifecycle, std::int64_t limit,
                                              std::int64_t offset, const EachDeal& each) const {
  return on_page(user_id, stage, lifecycle, limit, offset, [&](Statement& st) -> Result<void> {
    while (QM_TRY(st.step())) each(QM_TRY(rows::view_deal(st)));
    return {};
  });
}

// The one place both list forms build and bind their query. The connection is held while `read`
// runs, so the statement is valid only inside that callback and must not be kept.
Result<void> DealflowStore::on_page(std::string_view user_id, const std::optional<std::string>& stage,
                                    const std::optional<std::string>& lifecycle, std::int64_t limit,
                                    std::int64_t offset, const std::function<Result<void>(Statement&)>& read) const {
  std::optional<std::string> stage_word;
  // Synonyms find their stage: "Won" filters on closed_won. An unknown word is not refused but
  // matches only deals stored under that exact folded word. A blank one means no filter.
  if (stage && !text::trim(*stage).empty()) stage_word = stage_or_folded(*stage);
  const std::string sql = rows::list_page_sql(stage_word.has_value(), QM_TRY(rows::lifecycle_condition(lifecycle)));
  auto c = QM_TRY(conn());
  Statement* st = QM_TRY(c->prepare_cached(sql));
  // Counting keeps the positions right whether or not a stage is present: limit is parameter 3
  // with one and 2 without.
  int i = 0;
  st->bind(++i, user_id);
  if (stage_word) st->bind(++i, *stage_word);
  st->bind(++i, limit);
  st->bind(++i, offset);
  return read(*st);
}

Result<std::vector<Deal>> DealflowStore::list_stale_deals(std::string_view user_id, std::int64_t stale_days,
                                                          std::int64_t limit) const {
  const std::int64_t now = now_ts();
  // A negative age counts as 0, which makes the cutoff `now` and so takes in every open deal not
  // updated in the future.
  const std::int64_t days = std::max<std::int64_t>(stale_days, 0);
  // Checks by division before multiplying, so a huge day count saturates instead of overflowing;
  // 30 days gives 2592000 seconds.
  const std::int64_t span = days > std::numeric_limits<std::int64_t>::max() / 86400
                                ? std::numeric_limits<std::int64_t>::max()
                                : days * 86400;
  const std::int64_t cutoff = now - span;  // now is never negative, so this cannot wrap
  auto c = QM_TRY(conn());
  static const std::string sql = kSelectDeals +
                                 "WHERE user_id = ? AND stage NOT IN ('closed_won', 'closed_lost') AND "
                                 "updated_at <= ? ORDER BY updated_at ASC LIMIT ?";
  return query_deals(*c, sql, user_id, cutoff, limit);
}

Result<std::vector<std::string>> DealflowStore::list_user_ids(std::int64_t limit) const {
  auto c = QM_TRY(conn());
  // There is no ORDER BY, so which users appear is not fixed when the limit cuts the list short.
  Statement* st = QM_TRY(c->prepare_cached("SELECT DISTINCT user_id FROM deals LIMIT ?"));
  st->bind(1, limit);
  std::vector<std::string> out;
  while (QM_TRY(st->step())) out.push_back(st->column_text(0));
  return out;
}

Result<bool> DealflowStore::delete_deal(std::string_view user_id, std::int32_t deal_id,
                                        const std::function<Result<void>(db::Connection&)>& also,
                                        const std::optional<db::StoreFiles>& files) const {
  // Another file cannot share the deal's transaction.
  const auto apart = [&](db::Store store) { return files && !db::same_file(files->of(store), path()); };
  // Records in the store's other files are checked before the write starts, so a refusal from them
  // leaves this file untouched.
  if (files) {
    if (auto refusal = QM_TRY(deal_kept_records_refusal(*files, deal_id, user_id, {path()}))) {
      return Error::refusal(std::move(*refusal));
    }
  }
  const bool removed = QM_TRY(pool_->write([&](db::Connection& c) -> Result<bool> {
    const Deal deal = QM_TRY(rows::load_deal(c, deal_id));
    if (deal.user_id != user_id) return Error::refusal("Deal does not belong to user");
    // Checked inside the write as well, on the connection that deletes, so a record of this file
    // added before the write began still stops it.
    if (auto refusal = QM_TRY(deal_kept_records_refusal(c, deal_id, user_id))) return Error::refusal(std::move(*refusal));
    // The caller's own step shares this write: its error abandons the deletion, and it runs only
    // once ownership and kept records have passed.
    if (also) QM_TRY(also(c));
    // The finance statements find nothing after the check above; the capacity
    // evaluations left are the owner's own.
    for (std::string_view sql : kDealDependentDeletes) QM_TRY(execute_optional_deal_delete(c, sql, deal_id, user_id));
    // Notes and roles go before the deal they point to, all in one write, so none is left behind
    // without its deal.
    for (std::string_view sql : {"DELETE FROM deal_notes WHERE deal_id = ?", "DELETE FROM deal_contact_roles WHERE deal_id = ?"}) {
      Statement* st = QM_TRY(c.prepare_cached(sql));
      st->bind(1, deal_id);
      QM_TRY(st->run());
    }
    Statement* st = QM_TRY(c.prepare_cached("DELETE FROM deals WHERE id = ?"));
    st->bind(1, deal_id);
    QM_TRY(st->run());
    // changes() counts the latest statement only, so it must be read right after the deal's own
    // DELETE.
    return c.changes() > 0;
  }));
  // Runs only after the write has succeeded, so a refused or failed deletion leaves the separate
  // capacity file alone. An error here is returned although the deal is already gone.
  if (removed && apart(db::Store::Capacity)) {
    auto capacity = QM_TRY(db::acquire_checked(files->capacity));
    QM_TRY(execute_optional_deal_delete(*capacity, kDealDependentDeletes.back(), deal_id, user_id));
  }
  return removed;
}

Result<DealflowStore::ClearedDeals> DealflowStore::clear_deals(std::string_view user_id,
                                                               const std::vector<std::int32_t>& named_apart) const {
  // Written as a JSON array so that one parameter carries any number of ids: [3,7] becomes two
  // rows through json_each, and an empty list becomes "[]" and none.
  const std::string apart = nlohmann::json(named_apart).dump();
  return pool_->write([&](db::Connection& c) -> Result<ClearedDeals> {
    QM_TRY(execute_optional_user_deal_delete(c, kUserDealEvaluationsDelete, user_id));
    // Collects the deals that must stay: those bearing another user's note, those the caller
    // names, and those found by the query added below.
    std::string kept = "SELECT deal_id FROM deal_notes WHERE user_id <> ?1 UNION SELECT value FROM json_each(?2)";
    if (const std::string named = QM_TRY(deals_named_query(c)); !named.empty()) kept += " UNION " + named;
    // If the user has deals 1, 2 and 3, another user's note is on 2 and the caller names 3, only
    // deal 1 is selected here.
    const std::string gone = "SELECT id FROM deals WHERE user_id = ?1 AND id NOT IN (" + kept + ")";
    // The order is needed: the roles are picked by a subquery over deals, which would find nothing
    // once the deals were deleted. The user's own notes go even from deals that stay.
    const std::string statements[] = {"DELETE FROM deal_notes WHERE user_id = ?1",
                                      "DELETE FROM deal_contact_roles WHERE deal_id IN (" + gone + ")",
                                      "DELETE FROM deals WHERE id IN (" + gone + ")"};
    for (const std::string& sql : statements) {
      auto st = QM_TRY(c.prepare(sql));
      st.bind(1, user_id);
      // The notes statement has no second parameter, so the list is bound only where the text uses
      // it.
      if (sql.find("?2") != std::string::npos) st.bind(2, apart);
      QM_TRY(st.run());
    }
    ClearedDeals out;
    // The deals DELETE ran last, so this counts deals and not the notes or roles removed before
    // it.
    out.removed = static_cast<std::uint64_t>(c.changes());
    // Read within the same write, after the deletions, so the ids are exactly the user's deals
    // that survived.
    out.kept = QM_TRY(db::user_row_ids(c, "deals", user_id));
    return out;
  });
}

}  // namespace qm::dealflow
