// The finance tables on databases of every age: new, older than the finance
// scripts, and missing a table.
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "finance_env.h"
#include "db/store_files.h"

namespace qm::test {
namespace {

using namespace qm::finance;

// A query that yields no row fails the test here, whereas text() below turns it into an empty
// string, which then shows up as a mismatch in the caller's comparison.
std::int64_t scalar(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql).value();
  EXPECT_TRUE(st.step().value()) << sql;
  return st.column_int64(0);
}

std::string text(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql).value();
  return st.step().value() ? st.column_text(0) : std::string();
}

// A new, a migrated and a repaired database are all held to this one description, so the three
// ways of getting there cannot drift apart. A change to the finance tables has to be reflected in
// these positions and counts.
void expect_final_schema(db::Connection& c) {
  // sqlite_master keeps the CREATE text, so finding the quoted word shows that the table's own
  // definition names this status.
  EXPECT_NE(text(c, "SELECT sql FROM sqlite_master WHERE name = 'payment_intents'").find("'requested'"),
            std::string::npos);
  // cid counts from 0, so evidence_id must be the twelfth column. The order is pinned, not just
  // the presence, because a migrated table has to match a new one.
  EXPECT_EQ(text(c, "SELECT name FROM pragma_table_info('payment_intents') WHERE cid = 11"), "evidence_id");
  EXPECT_EQ(text(c, "SELECT name FROM pragma_table_info('settlement_events') WHERE cid = 15"), "created_at");
  EXPECT_EQ(text(c, "SELECT \"table\" FROM pragma_foreign_key_list('ledger_projection_entries')"), "settlement_events");
  // SQLite drops a table's triggers along with the table, so a rebuild that forgets to create them
  // again lowers this count.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND (name LIKE 'payment_intents_%' "
                      "OR name LIKE 'settlement_events_%' OR name LIKE 'audit_events_%' OR name LIKE 'ledger_%')"),
            12);
  // Indexes vanish with a dropped table as well. The count includes those SQLite makes itself for
  // UNIQUE constraints.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name IN "
                      "('payment_intents', 'settlement_events')"),
            11);
  // No table is left pointing at a table that a rebuild renamed away.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                      "WHERE m.type = 'table' AND f.\"table\" LIKE '%_old'"),
            0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST(FinanceSchema, NewDatabaseGetsTheFinalSchema) {
  const std::string path = finance_env().db_path("fresh.db");
  ok(FinanceStore::open(path));
  // A separate connection reads what the opening really left in the file.
  auto c = db::open_sqlcipher_connection_sync(path).value();
  expect_final_schema(c);
  for (const char* t : {"treasury_wallets", "evidence_records", "audit_events", "external_settlement_exceptions",
                        "statement_lines", "focus_cycles"}) {
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + t + "'"), 1) << t;
  }
}

// A database written before the finance scripts existed: the to-do table
// without due_at, intents and settlements in their first shape, a ledger
// entry, and a deleted intent whose id must not come back.
TEST(FinanceSchema, DatabaseFromBeforeTheFinanceScriptsMigrates) {
  const std::string path = finance_env().db_path("old.db");
  {
    // The file is made here before the store has touched the path, and SQLite does not create
    // missing directories.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto c = db::open_sqlcipher_connection_sync(path).value();
    ASSERT_TRUE(db::run_pending_migrations_resilient(c).ok());
    // The starting point of the test: the general migrations have run and the version is still
    // below the 20260322 expected after the store opens.
    ASSERT_EQ(text(c, "SELECT MAX(version) FROM schema_migrations"), "20260303");
    // These two scripts are run by name because the rows below need the contact and to-do tables.
    for (const char* name : {"20260202_create_todos", "20260223_create_contacts"}) {
      ASSERT_TRUE(c.exec(*db::migration_up_script(name)).ok()) << name;
    }
    // Parents come before the rows that point at them: contact, deal and to-do, then the intent,
    // its settlement and the ledger. The two ledger entries balance, 900 debit against 900 credit.
    // Intent 9 is inserted and deleted so that the highest id ever used, 9, is above the highest
    // one left, 7.
    ASSERT_TRUE(c.exec(R"SQL(
      INSERT INTO contacts (id, user_id, full_name, created_at, updated_at) VALUES (3, 'old', 'Payer', 1, 1);
      INSERT INTO deals (id, user_id, title, stage, created_at, updated_at) VALUES (4, 'old', 'Deal', 'lead', 1, 1);
      INSERT INTO todo_items (id, user_id, title, position, created_at, updated_at) VALUES (5, 'old', 'Work', 0, 1, 1);
      INSERT INTO payment_intents (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency,
        origin_ref, created_at, updated_at) VALUES (7, 'old', 3, 4, 5, 'submitted', 900, 'USD', 'o-7', 10, 20);
      INSERT INTO payment_intents (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency,
        origin_ref, created_at, updated_at) VALUES (9, 'old', 3, 4, 5, 'draft', 1, 'USD', 'o-9', 10, 20);
      DELETE FROM payment_intents WHERE id = 9;
      INSERT INTO settlement_events (id, user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, amount_minor,
        status, created_at) VALUES (11, 'old', 7, 3, 4, 5, 'sig-old', 900, 'confirmed', 30);
      INSERT INTO ledger_projection_entries (user_id, entry_group_id, event_id, account_code, debit_minor,
        credit_minor, posted_at, created_at) VALUES ('old', 'settlement:11', 11, 'treasury_cash_onchain', 900, 0, 30, 30);
      INSERT INTO ledger_projection_entries (user_id, entry_group_id, event_id, account_code, debit_minor,
        credit_minor, posted_at, created_at) VALUES ('old', 'settlement:11', 11, 'ar_trade_receivable', 0, 900, 30, 30);
    )SQL")
                    .ok());
    // Confirms that the column is missing beforehand; otherwise finding it after the migration
    // would prove nothing.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_table_info('todo_items') WHERE name = 'due_at'"), 0);
  }

  const FinanceStore store = ok(FinanceStore::open(path));
  {
    auto c = db::open_sqlcipher_connection_sync(path).value();
    expect_final_schema(c);
    EXPECT_EQ(text(c, "SELECT MAX(version) FROM schema_migrations"), "20260322");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_table_info('todo_items') WHERE name = 'due_at'"), 1);
    // Both ledger rows must survive any rebuild of settlement_events, the table they point at.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM ledger_projection_entries WHERE event_id = 11"), 2);
  }
  // Rows kept with their ids and values; the old intent can now move once it has evidence.
  PaymentIntent kept = ok(store.get_payment_intent(7));
  EXPECT_EQ(kept.status, "submitted");
  EXPECT_EQ(kept.amount_minor, 900);
  EXPECT_EQ(kept.evidence_id, std::nullopt);
  // 4 and 7 are the deal and the intent of the old settlement. at(0) throws on an empty list, so a
  // lost row ends the test.
  EXPECT_EQ(ok(store.list_settlements_by_origin("old", 4, std::nullopt, 7, 10)).at(0).tx_signature, "sig-old");
  const auto evidence = ok(store.create_evidence_record("old", "payment_intent", 7, std::nullopt, std::nullopt, std::nullopt));
  // Evidence alone is refused while the intent has no audit chain id, and the old row never had
  // one.
  EXPECT_EQ(error_text(store.attach_evidence_to_intent("old", 7, evidence.id)), "payment_intents.audit_chain_id is required");
  // Both columns are set in one statement, since setting the evidence first has just been refused.
  exec(store, "UPDATE payment_intents SET evidence_id = " + std::to_string(evidence.id) +
                  ", audit_chain_id = 'intent:old:10' WHERE id = 7");
  EXPECT_EQ(ok(store.update_payment_intent_status(7, "requested")).status, "requested");

  // With 7 as the highest remaining row, a plain SQLite rowid would continue at 8. The deleted 9
  // has to count too, also after the migration, hence 10.
  NewPaymentIntent next{"old", 3, 4, 5, 5, "USD", std::nullopt, "o-new", std::nullopt, evidence.id, std::nullopt};
  EXPECT_EQ(ok(store.create_payment_intent(next)).id, 10);  // after the highest id ever used

  // Opening again changes nothing.
  db::reset_path_state(path);
  ok(FinanceStore::open(path));
  EXPECT_EQ(ok(store.get_payment_intent(7)).status, "requested");
}

TEST(FinanceSchema, MissingTableIsRestoredWithoutLosingRows) {
  const std::string path = finance_env().db_path("gap.db");
  {
    auto store = ok(FinanceStore::open(path));
    // One table is removed and a row put into another, so the test can tell a repair from a
    // database created afresh: the first must come back empty, the second must keep its row.
    exec(store, "DROP TABLE statement_lines");
    exec(store, "INSERT INTO evidence_records (user_id, entity_type, entity_id, captured_at, created_at) "
                "VALUES ('u', 'deal', 1, 1, 1)");
  }
  // The state held for this path is cleared first, so that the next opening examines the tables
  // anew.
  db::reset_path_state(path);
  auto store = ok(FinanceStore::open(path));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM statement_lines"), 0);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM evidence_records"), 1);
  auto c = db::open_sqlcipher_connection_sync(path).value();
  expect_final_schema(c);
}

TEST(FinanceSchema, OtherProbeFailuresEndTheOpening) {
  const std::string path = finance_env().db_path("view.db");
  {
    auto store = ok(FinanceStore::open(path));
    // The name exists, but reading the view computes abs() of the smallest 64-bit integer, which
    // SQLite refuses with "integer overflow". That is not a missing table, so the opening has to
    // report it and not try to restore anything.
    exec(store, "DROP TABLE treasury_wallets; CREATE VIEW treasury_wallets AS SELECT 1 AS x WHERE abs(-9223372036854775807 - 1)");
  }
  db::reset_path_state(path);
  auto r = FinanceStore::open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
  EXPECT_NE(r.error().message().find("integer overflow"), std::string::npos) << r.error().message();
}

TEST(FinanceSchema, ConfiguredPath) {
  using nlohmann::json;
  const auto resolve_finance_db_path = [](const json& doc) {
    return qm::db::configured_store_file(qm::db::Store::Finance, doc);
  };
  EXPECT_EQ(resolve_finance_db_path(json{{"tools", {{"finance", {{"sqlite_path", "  /a/b.db "}}}}}}), "/a/b.db");
  // A blank, a number, null and an absent key at either level all count as not configured; none of
  // them is an error.
  for (const json& doc : {json{{"tools", {{"finance", {{"sqlite_path", "   "}}}}}},
                          json{{"tools", {{"finance", {{"sqlite_path", 7}}}}}},
                          json{{"tools", {{"finance", {{"sqlite_path", nullptr}}}}}}, json{{"tools", json::object()}},
                          json::object()}) {
    EXPECT_EQ(resolve_finance_db_path(doc), std::nullopt) << doc.dump();
  }
}

}  // namespace
}  // namespace qm::test
