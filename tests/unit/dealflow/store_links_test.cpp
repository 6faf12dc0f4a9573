// Deal notes, contact roles (one primary, also under concurrent attaches),
// the deals of a contact and the deletion statements.
#include <gtest/gtest.h>

#include <thread>

#include "dealflow/store.h"
#include "dealflow_env.h"

namespace qm::dealflow {
namespace {

using test::deal_store;
using test::exec_sql;
using test::expect_runtime_error;
using test::ok;
using test::query_int;
using test::test_user;

// Creation must succeed here, as the result is unwrapped. The stage is passed on as given, so a
// test may use an alias such as "won".
Deal make_linked(const std::string& user, const std::string& title, const std::string& stage = "lead") {
  DealFields f;
  f.stage = stage;
  return ok(deal_store().create_deal(user, title, f));
}

// Covers a note's life from adding through listing and editing to deletion. One note is moved back
// in time so that the order can be checked without waiting for the clock.
TEST(DealNotes, BodiesAreTrimmedAuthorsOptionalNewestFirst) {
  const std::string u = test_user();
  const Deal d = make_linked(u, "n");
  expect_runtime_error(deal_store().add_deal_note(d.id, u, " \n\t ", std::nullopt), "Deal note body cannot be empty");
  const DealNote a = ok(deal_store().add_deal_note(d.id, u, "  called Ann \n", std::string("  me ")));
  EXPECT_EQ(a.body, "called Ann");
  EXPECT_EQ(a.author, "me");
  // A blank author is stored as no author, not as an empty string.
  EXPECT_EQ(ok(deal_store().add_deal_note(d.id, u, "x", std::string("   "))).author, std::nullopt);
  // Notes written in quick succession may carry the same time. Moving the first one back by 100
  // makes it clearly the oldest, so a list of two must leave it out.
  exec_sql(deal_store(), "UPDATE deal_notes SET created_at = created_at - 100 WHERE id = " + std::to_string(a.id));
  const DealNote c = ok(deal_store().add_deal_note(d.id, u, "latest", std::nullopt));
  const auto notes = ok(deal_store().list_deal_notes(d.id, u, 2));
  ASSERT_EQ(notes.size(), 2u);
  // Only the oldest note is ruled out from first place, because the other two may share a time.
  EXPECT_NE(notes[0].id, a.id);
  // A negative limit returns all three notes, while zero returns none.
  EXPECT_EQ(ok(deal_store().list_deal_notes(d.id, u, -1)).size(), 3u);
  EXPECT_TRUE(ok(deal_store().list_deal_notes(d.id, u, 0)).empty());
  EXPECT_TRUE(ok(deal_store().list_deal_notes(d.id, u + "X", 10)).empty());
  EXPECT_EQ(ok(deal_store().get_deal(d.id)).updated_at, d.updated_at);  // notes do not touch the deal
  // Adding a note does not check that the deal exists: the unknown id is accepted and stored.
  EXPECT_EQ(ok(deal_store().add_deal_note(99999999, u, "orphan", std::nullopt)).deal_id, 99999999);

  // Edits check the owner first, then the body; an edit without author clears it.
  expect_runtime_error(deal_store().update_deal_note(a.id, "other", " ", std::nullopt),
                       "Deal note does not belong to user");
  // With the right owner the blank body is the reason for refusal; in the call before, the same
  // kind of body gave the owner error.
  expect_runtime_error(deal_store().update_deal_note(a.id, u, "  ", std::nullopt), "Deal note body cannot be empty");
  const DealNote edited = ok(deal_store().update_deal_note(a.id, u, "  new body ", std::nullopt));
  EXPECT_EQ(edited.body, "new body");
  EXPECT_EQ(edited.author, std::nullopt);
  // The copy in a was taken before its row was moved back, hence the 100 to subtract.
  EXPECT_EQ(edited.created_at, a.created_at - 100);  // an edit keeps the note's time
  expect_runtime_error(deal_store().delete_deal_note(c.id, "other"), "Deal note does not belong to user");
  EXPECT_TRUE(ok(deal_store().delete_deal_note(c.id, u)));
  // Once the row is gone the owner gets "Record not found", the same answer as for an id that
  // never existed.
  expect_runtime_error(deal_store().delete_deal_note(c.id, u), "Record not found");
  expect_runtime_error(deal_store().update_deal_note(99999999, u, "b", std::nullopt), "Record not found");
}

// Roles are trimmed and lowercased before they are compared or stored. A contact has one row per
// deal, and a new primary removes the previous primary's row altogether instead of demoting it.
TEST(DealRoles, AttachingReplacesAndANewPrimaryRemovesTheOldOne) {
  const Deal d = make_linked(test_user(), "roles");
  // A blank role falls back to "participant".
  EXPECT_EQ(ok(deal_store().attach_contact_to_deal(d.id, 1, "   ")).role, "participant");
  ok(deal_store().attach_contact_to_deal(d.id, 2, " Primary "));
  ok(deal_store().attach_contact_to_deal(d.id, 3, "primary contact"));  // an ordinary role
  // This removes contact 2, the primary until now. Contact 3 stays, since "primary contact" is not
  // equal to "primary".
  ok(deal_store().attach_contact_to_deal(d.id, 4, "PRIMARY"));
  // Contact 1 is already attached, so its role is replaced and no second row appears.
  const DealContactRole again = ok(deal_store().attach_contact_to_deal(d.id, 1, "Champion\u00c9"));
  EXPECT_EQ(again.role, "champion\u00c9");  // only A to Z fold
  const auto roles = ok(deal_store().list_deal_contacts(d.id));
  std::vector<std::pair<std::int32_t, std::string>> seen;
  for (const auto& r : roles) seen.emplace_back(r.contact_id, r.role);
  // Contact 2 is absent, and contact 1 comes last although it was attached first: attaching again
  // moved it behind 3 and 4.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::string>>{
                      {3, "primary contact"}, {4, "primary"}, {1, "champion\u00c9"}}));
  // The primary attached again under another role leaves the deal without one.
  ok(deal_store().attach_contact_to_deal(d.id, 4, "participant"));
  // Counts the stored rows directly. Contact 4 gave up the primary role, and nobody is promoted in
  // its place.
  EXPECT_EQ(query_int(deal_store(), "SELECT COUNT(*) FROM deal_contact_roles WHERE deal_id = " + std::to_string(d.id) +
                                        " AND role = 'primary'"),
            0);
  // An unknown deal gives an empty list, not an error.
  EXPECT_TRUE(ok(deal_store().list_deal_contacts(99999999)).empty());
}

// Removing the old primary and adding the new one must act as one step. If two attaches could
// interleave between them, both rows might survive.
TEST(DealRoles, ConcurrentPrimaryAttachesLeaveExactlyOnePrimary) {
  const Deal d = make_linked(test_user(), "race");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Few enough writers that none waits out the busy time-out on a loaded machine.
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The deal and the counter are shared by reference and outlive the joins.
    threads.emplace_back([&, i] {
      if (!deal_store().attach_contact_to_deal(d.id, 100 + i, "primary").ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto roles = ok(deal_store().list_deal_contacts(d.id));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].role, "primary");
  // Any of the four contacts, 100 to 103, may have been last, so only the range can be checked.
  EXPECT_GE(roles[0].contact_id, 100);
  EXPECT_LT(roles[0].contact_id, 104);
}

// One contact is attached to four deals, one of them another user's. Without a filter three
// remain, of which two are open and one is closed.
TEST(DealRoles, DealsOfAContactAreTheUsersOwnWithTheLifecycleRule) {
  const std::string u = test_user();
  const Deal open1 = make_linked(u, "o1");
  const Deal open2 = make_linked(u, "o2");
  const Deal won = make_linked(u, "w", "won");
  const Deal foreign = make_linked(u + "-other", "f");
  for (const Deal& d : {open1, open2, won, foreign}) ok(deal_store().attach_contact_to_deal(d.id, 777001, "participant"));
  // Makes o1 older than o2, so that the paging check at the end has a definite order.
  exec_sql(deal_store(), "UPDATE deals SET updated_at = updated_at - 50 WHERE id = " + std::to_string(open1.id));
  auto count = [&](std::optional<std::string> lifecycle) {
    return ok(deal_store().list_contact_deals(u, 777001, lifecycle, 50, 0)).size();
  };
  EXPECT_EQ(count(std::nullopt), 3u);
  EXPECT_EQ(count(std::string(" OPEN")), 2u);
  EXPECT_EQ(count(std::string("closed")), 1u);
  EXPECT_EQ(count(std::string("All ")), 3u);
  // A stage word is not a lifecycle. The message quotes the word after trimming and lowercasing,
  // so " Won" appears as 'won'.
  expect_runtime_error(deal_store().list_contact_deals(u, 777001, std::string(" Won"), 50, 0),
                       "Invalid lifecycle 'won'. Allowed: open, closed, all");
  // For a contact without deals the same invalid word brings an empty list and no error.
  EXPECT_TRUE(ok(deal_store().list_contact_deals(u, 777002, std::string("won"), 50, 0)).empty());
  // The newest update comes first: with a limit of 1 and an offset of 1, o2 is skipped and o1
  // returned.
  const auto second = ok(deal_store().list_contact_deals(u, 777001, std::string("open"), 1, 1));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, open1.id);
}

// First the optional statements by themselves, then a whole deal with a note and a primary
// contact.
TEST(DealDeletion, OptionalStatementsAndTheWholeDeal) {
  auto conn = ok(deal_store().conn());
  // A missing table counts as success, so a deal can be deleted from a file that lacks some of the
  // optional tables.
  EXPECT_TRUE(execute_optional_deal_delete(*conn, "DELETE FROM no_such_table_here WHERE deal_id = ?1 AND user_id = ?2", 1, "u").ok());
  EXPECT_TRUE(execute_optional_user_deal_delete(*conn, kUserDealEvaluationsDelete, "nobody").ok());
  // Only the missing table is forgiven; a malformed statement must still return its error.
  const auto bad = execute_optional_deal_delete(*conn, "DELETE FROM WHERE", 1, "u");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
  // Runs every listed statement, so a typing error in any of them shows up here with its text.
  for (auto sql : kDealDependentDeletes) EXPECT_TRUE(execute_optional_deal_delete(*conn, sql, 1, "u").ok()) << sql;

  const std::string u = test_user();
  const Deal d = make_linked(u, "gone");
  ok(deal_store().add_deal_note(d.id, u, "note", std::nullopt));
  ok(deal_store().attach_contact_to_deal(d.id, 5, "primary"));
  expect_runtime_error(deal_store().delete_deal("intruder", d.id), "Deal does not belong to user");
  EXPECT_TRUE(ok(deal_store().delete_deal(u, d.id)));
  expect_runtime_error(deal_store().get_deal(d.id), "Record not found");
  // The roles and notes went with the deal; the lists come back empty.
  EXPECT_TRUE(ok(deal_store().list_deal_contacts(d.id)).empty());
  EXPECT_TRUE(ok(deal_store().list_deal_notes(d.id, u, 10)).empty());
  expect_runtime_error(deal_store().delete_deal(u, d.id), "Record not found");
}

// Payments and capacity evaluations kept in files apart from the deals: the
// payments there, and another user's evaluations, still keep the deal; the
// owner's evaluations there go with it.
TEST(DealDeletion, PaymentsAndEvaluationsInFilesOfTheirOwn) {
  const std::string u = test_user();
  // Starts from the locations that belong to the deals' own file, then points only finance and
  // capacity elsewhere.
  db::StoreFiles files = db::store_files(nullptr, deal_store().path());
  files.finance = test::dealflow_env().db_path("apart-finance.db");
  files.capacity = test::dealflow_env().db_path("apart-capacity.db");
  auto finance = ok(db::acquire_checked(files.finance));
  auto capacity = ok(db::acquire_checked(files.capacity));
  // The tables hold just the two columns this test fills, the deal and the user.
  ASSERT_TRUE(finance->exec("CREATE TABLE IF NOT EXISTS payment_intents(deal_id INTEGER, user_id TEXT)").ok());
  ASSERT_TRUE(
      capacity->exec("CREATE TABLE IF NOT EXISTS deal_capacity_evaluations(deal_id INTEGER, user_id TEXT)").ok());
  const Deal paid = make_linked(u, "paid");
  const std::string row = "(" + std::to_string(paid.id) + ", '" + u + "')";
  ASSERT_TRUE(finance->exec("INSERT INTO payment_intents VALUES " + row).ok());
  ASSERT_TRUE(capacity->exec("INSERT INTO deal_capacity_evaluations VALUES " + row).ok());

  // The owner's evaluation is present too, but the payment alone is enough to refuse the deletion.
  expect_runtime_error(deal_store().delete_deal(u, paid.id, {}, files), std::string(kDealHasPaymentIntents));
  EXPECT_EQ(ok(deal_store().get_deal(paid.id)).id, paid.id);
  ASSERT_TRUE(finance->exec("DELETE FROM payment_intents").ok());
  const std::string theirs = "(" + std::to_string(paid.id) + ", 'someone else')";
  // Two evaluations now exist for the deal, one by its owner and one by somebody else; the second
  // blocks the deletion.
  ASSERT_TRUE(capacity->exec("INSERT INTO deal_capacity_evaluations VALUES " + theirs).ok());
  expect_runtime_error(deal_store().delete_deal(u, paid.id, {}, files), std::string(kDealHasOthersEvaluations));
  // The owner's row is left in place on purpose, so that the deletion itself has to remove it.
  ASSERT_TRUE(capacity->exec("DELETE FROM deal_capacity_evaluations WHERE user_id = 'someone else'").ok());
  EXPECT_TRUE(ok(deal_store().delete_deal(u, paid.id, {}, files)));
  // Counting without a filter proves that the owner's evaluation was deleted from the separate
  // file.
  auto left = ok(capacity->prepare("SELECT count(*) FROM deal_capacity_evaluations"));
  ASSERT_TRUE(ok(left.step()));
  EXPECT_EQ(left.column_int64(0), 0);
}

}  // namespace
}  // namespace qm::dealflow
