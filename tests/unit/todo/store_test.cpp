#include "todo/store.h"

#include <gtest/gtest.h>

#include "todo_env.h"

namespace qm::todo {
namespace {

using test::exec_sql;
using test::query_int;
using test::shared_store;
using test::test_user;

// Records a failure with the error text and still unwraps, because the ASSERT macros cannot be
// used in a function that returns a value.
template <class T>
T ok(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

void expect_error(const Result<TodoItem>& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
  EXPECT_EQ(r.error().message(), message);
}

// Creates through the store, so the open-title rule applies: a second call with the same user and
// title hands back the first item and not a new row.
TodoItem make(const std::string& user, const std::string& title, std::optional<std::string> notes = std::nullopt,
              std::optional<std::vector<std::string>> refs = std::nullopt) {
  return ok(shared_store().create_item(user, title, notes, refs));
}

std::int64_t item_count(const std::string& user) {
  return query_int(shared_store(), "SELECT COUNT(*) FROM todo_items WHERE user_id = '" + user + "'");
}

// Positions come in list order, and the limit of -1 asks for every row, so two snapshots can be
// compared whole.
std::vector<std::int32_t> positions_of(const std::string& user) {
  std::vector<std::int32_t> out;
  for (const auto& t : ok(shared_store().list_items(user, TodoStatus::All, -1))) out.push_back(t.position);
  return out;
}

TEST(TodoStoreCreate, OpenItemOfTheSameTitleIsReturned) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem first = make(u, "Call Ann", "first notes");
  EXPECT_EQ(first.position, 1);
  EXPECT_EQ(first.notes, "first notes");
  EXPECT_EQ(first.t_shirt_size, "XS");
  EXPECT_EQ(first.estimate_likely_minutes, 75);

  // The new notes and references are dropped: the existing item comes back unchanged, and nothing
  // is merged into it.
  const TodoItem again = make(u, "Call Ann", "other notes", std::vector<std::string>{"x"});
  EXPECT_EQ(again, first);
  EXPECT_EQ(item_count(u), 1);

  // Case and surrounding spaces count.
  EXPECT_NE(make(u, "call Ann").id, first.id);
  EXPECT_NE(make(u, " Call Ann").id, first.id);
  EXPECT_EQ(item_count(u), 3);

  // Only open items block a title, so completing the first one makes room for a new "Call Ann".
  // Three rows exist by then, which puts the new one at position 4.
  ok(store.set_completed(first.id, true));
  const TodoItem third = make(u, "Call Ann");
  EXPECT_NE(third.id, first.id);
  EXPECT_EQ(third.position, 4);
}

TEST(TodoStoreCreate, SameTitleRuleTakesTheHighestId) {
  const std::string u = test_user();
  const TodoItem a = make(u, "Dup");
  // The store would return the existing item instead of adding a second open "Dup", so the
  // duplicate is inserted directly.
  exec_sql(shared_store(), "INSERT INTO todo_items (user_id, title, position, created_at, updated_at) VALUES ('" + u +
                               "', 'Dup', 9, 1, 1)");
  // The maximum is taken over all users, which works because the insert just above made the newest
  // row in the table.
  const std::int64_t newer = query_int(shared_store(), "SELECT MAX(id) FROM todo_items");
  EXPECT_GT(newer, a.id);
  EXPECT_EQ(make(u, "Dup").id, newer);
}

TEST(TodoStoreCreate, PositionFollowsTheHighest) {
  const std::string u = test_user();
  for (const char* t : {"a", "b", "c"}) make(u, t);
  exec_sql(shared_store(), "UPDATE todo_items SET position = 7 WHERE user_id = '" + u + "' AND title = 'c'");
  // The new position is the highest plus one, not the row count plus one: 7 gives 8, where
  // counting three rows would give 4.
  EXPECT_EQ(make(u, "d").position, 8);
}

TEST(TodoStoreCreate, ReferencesLinksAndDefinitionOfDone) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem plain = make(u, "plain", std::nullopt, std::vector<std::string>{" ", ""});
  EXPECT_TRUE(plain.dependency_refs.empty());
  // A list with nothing but blanks is stored as SQL NULL and not as an empty JSON array, though
  // both read back as no references.
  EXPECT_EQ(query_int(store, "SELECT dependency_refs IS NULL FROM todo_items WHERE id = " + std::to_string(plain.id)),
            1);

  const TodoItem refs = make(u, "refs", std::nullopt, std::vector<std::string>{" B ", "a", "b"});
  EXPECT_EQ(refs.dependency_refs, (std::vector<std::string>{"b", "a"}));
  {
    // The inner block ends the statement and then the connection handle before the store is used
    // again. Parameters are numbered from 1 and columns from 0, as in SQLite.
    auto conn = store.conn().value();
    auto st = conn->prepare("SELECT dependency_refs FROM todo_items WHERE id = ?").value();
    st.bind(1, refs.id);
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.column_text(0), R"(["b","a"])");
  }

  // The last three arguments are contact, deal and definition of done. Linking either a contact or
  // a deal makes the item require a result; the blank definition of done is stored as null.
  const TodoItem deal =
      ok(store.create_item_with_links(u, "deal", std::nullopt, std::nullopt, std::nullopt, 12, std::string("   ")));
  EXPECT_TRUE(deal.requires_result);
  EXPECT_EQ(deal.deal_id, 12);
  EXPECT_EQ(deal.dod, std::nullopt);
  EXPECT_FALSE(plain.requires_result);

  const TodoItem dod = ok(
      store.create_item_with_links(u, "dod", std::nullopt, std::nullopt, 3, std::nullopt, std::string("  shipped ")));
  EXPECT_EQ(dod.dod, "shipped");
  EXPECT_EQ(dod.contact_id, 3);

  // set_links replaces both links at once, so passing null clears a link rather than keeping it,
  // and requires_result follows: off here, on again for the contact link below.
  const TodoItem unlinked = ok(store.set_links(deal.id, std::nullopt, std::nullopt));
  EXPECT_FALSE(unlinked.requires_result);
  EXPECT_EQ(unlinked.deal_id, std::nullopt);
  EXPECT_EQ(ok(store.set_links(plain.id, 5, std::nullopt)).requires_result, true);
  EXPECT_EQ(ok(store.list_by_contact(u, 5, 10)).size(), 1u);
  // The deal link to 12 was removed above, so the lookup by deal must no longer find the item.
  EXPECT_EQ(ok(store.list_by_deal(u, 12, 10)).size(), 0u);
}

TEST(TodoStoreItems, CompleteReopenAndLookups) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = make(u, "finish");
  const TodoItem done = ok(store.set_completed(t.id, true));
  EXPECT_TRUE(done.completed_at.has_value());
  EXPECT_EQ(ok(store.list_items(u, TodoStatus::Completed, 10)).size(), 1u);
  EXPECT_TRUE(ok(store.list_items(u, TodoStatus::Open, 10)).empty());
  // Reopening clears the completion time and leaves the creation time as it was.
  const TodoItem open = ok(store.set_completed(t.id, false));
  EXPECT_FALSE(open.completed_at.has_value());
  EXPECT_EQ(open.created_at, t.created_at);

  expect_error(store.set_completed(999999, true), "Record not found");
  expect_error(store.get_item(999999), "Record not found");
  // No owner test at this level.
  EXPECT_EQ(ok(store.get_item(t.id)).user_id, u);
}

TEST(TodoStoreItems, ListLimitsGoToTheDatabase) {
  const auto& store = shared_store();
  const std::string u = test_user();
  for (const char* t : {"a", "b", "c"}) make(u, t);
  EXPECT_TRUE(ok(store.list_items(u, TodoStatus::All, 0)).empty());
  EXPECT_EQ(ok(store.list_items(u, TodoStatus::All, 2)).size(), 2u);
  EXPECT_EQ(ok(store.list_items(u, TodoStatus::All, -1)).size(), 3u);
}

TEST(TodoStoreItems, UpdateDetails) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = make(u, "edit me");
  // An hour of margin keeps this time in the future however slowly the test runs.
  const std::int64_t future = now_ts() + 3600;

  TodoDetailsChange c;
  c.title = "   ";
  c.notes = "  x ";
  c.t_shirt_size = "";
  c.story_points = 8;
  c.dod = " done ";
  c.due_at = future;
  TodoItem e = ok(store.update_item_details(t.id, u, c));
  // A blank title is ignored because an item must keep one, whereas notes are trimmed and stored.
  EXPECT_EQ(e.title, "edit me");
  EXPECT_EQ(e.notes, "x");
  EXPECT_EQ(e.t_shirt_size, std::nullopt);
  EXPECT_EQ(e.story_points, 8);
  EXPECT_EQ(e.dod, "done");
  EXPECT_EQ(e.due_at, future);
  // Setting 8 points does not recompute the minutes; sizing is inferred at creation and edits
  // touch only the fields they name.
  EXPECT_EQ(e.estimate_likely_minutes, t.estimate_likely_minutes);

  TodoDetailsChange blank_notes;
  blank_notes.notes = "   ";
  // The clear flag wins when a new value is given in the same change, so "ignored" is never
  // stored.
  blank_notes.clear_dod = true;
  blank_notes.dod = "ignored";
  e = ok(store.update_item_details(t.id, u, blank_notes));
  // Blank notes are stored as empty text and not as null, unlike a blank definition of done.
  EXPECT_EQ(e.notes, "");
  EXPECT_EQ(e.dod, std::nullopt);
  EXPECT_EQ(e.due_at, future);

  // A past time passes only when it is the stored one.
  exec_sql(store, "UPDATE todo_items SET due_at = 100 WHERE id = " + std::to_string(t.id));
  TodoDetailsChange same_past;
  same_past.due_at = 100;
  same_past.title = " renamed ";
  EXPECT_EQ(ok(store.update_item_details(t.id, u, same_past)).title, "renamed");
  TodoDetailsChange other_past;
  other_past.due_at = 200;
  other_past.title = "never";
  expect_error(store.update_item_details(t.id, u, other_past), "Due date must be now or in the future");
  // The title in the refused change was valid, yet it was not saved: the date is checked before
  // anything is written.
  EXPECT_EQ(ok(store.get_item(t.id)).title, "renamed");

  TodoDetailsChange clear_due;
  clear_due.clear_due_at = true;
  clear_due.due_at = future;
  EXPECT_EQ(ok(store.update_item_details(t.id, u, clear_due)).due_at, std::nullopt);

  // other_past still carries the bad date, so getting the ownership message shows that the owner
  // is checked first.
  expect_error(store.update_item_details(t.id, "someone else", other_past), "Todo does not belong to user");
  expect_error(store.update_item_details(999999, u, clear_due), "Record not found");
}

TEST(TodoStoreItems, Reorder) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem a = make(u, "a"), b = make(u, "b"), c = make(u, "c");
  const TodoItem foreign = make(u + "-other", "theirs");
  // Each id gets its place in the list, counted from 1.
  ASSERT_TRUE(store.reorder(u, {c.id, a.id, b.id}).ok());
  EXPECT_EQ(ok(store.get_item(c.id)).position, 1);
  EXPECT_EQ(ok(store.get_item(a.id)).position, 2);
  EXPECT_EQ(ok(store.get_item(b.id)).position, 3);

  // A repeated id ends at its later place; unknown and foreign ids still take a place.
  ASSERT_TRUE(store.reorder(u, {a.id, b.id, a.id}).ok());
  EXPECT_EQ(ok(store.get_item(a.id)).position, 3);
  EXPECT_EQ(ok(store.get_item(b.id)).position, 2);
  ASSERT_TRUE(store.reorder(u, {foreign.id, 999999, c.id}).ok());
  EXPECT_EQ(ok(store.get_item(c.id)).position, 3);
  // The foreign item uses up place 1 in the list but keeps its own position, because only rows of
  // the given user are updated.
  EXPECT_EQ(ok(store.get_item(foreign.id)).position, foreign.position);

  const auto before = positions_of(u);
  ASSERT_TRUE(store.reorder(u, {}).ok());
  EXPECT_EQ(positions_of(u), before);
}

TEST(TodoStoreItems, DeleteRemovesResultsFirst) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = make(u, "with results");
  // Identical results are allowed side by side; the rule about repeated titles applies to items
  // only.
  for (int i = 0; i < 3; ++i) ok(store.create_result(t.id, u, "call", "spoke", std::nullopt, std::nullopt));
  EXPECT_TRUE(ok(store.delete_item(t.id)));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM todo_results WHERE todo_id = " + std::to_string(t.id)), 0);
  // Deleting a missing item is not an error for the store; it answers false.
  EXPECT_FALSE(ok(store.delete_item(t.id)));
}

TEST(TodoStoreItems, ClearByStatus) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem open = make(u, "open");
  const TodoItem done = make(u, "done");
  ok(store.set_completed(done.id, true));
  ok(store.create_result(open.id, u, "email", "sent", std::nullopt, std::nullopt));
  ok(store.create_result(done.id, u, "email", "sent", std::nullopt, std::nullopt));

  // The count covers items only; the result removed along with the open item is not added to it.
  EXPECT_EQ(ok(store.clear_items(u, TodoStatus::Open)), 1u);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM todo_results WHERE todo_id = " + std::to_string(open.id)), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM todo_results WHERE todo_id = " + std::to_string(done.id)), 1);
  EXPECT_EQ(ok(store.list_items(u, TodoStatus::All, 10)).size(), 1u);
  EXPECT_EQ(ok(store.clear_items(u + "-nobody", TodoStatus::All)), 0u);
}

TEST(TodoStoreItems, ClearsMoreItemsThanOneStatementCanBind) {
  const auto& store = shared_store();
  const std::string u = test_user();
  constexpr int kItems = 40000;  // above SQLite's 32,766 parameters per statement
  {
    auto conn = store.conn().value();
    // One transaction around all the inserts avoids a commit per row, which would make 40,000
    // inserts slow.
    auto tx = db::Transaction::immediate(*conn).value();
    auto ins = conn->prepare(
                       "INSERT INTO todo_items (user_id, title, position, created_at, updated_at) "
                       "VALUES (?, 'bulk', ?, 1, 1)")
                   .value();
    for (int i = 1; i <= kItems; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come first.
      ins.reset();
      ins.bind_all(u, i);
      ASSERT_TRUE(ins.run().ok());
    }
    // One result per item, so that clearing must also remove 40,000 rows from the second table.
    ASSERT_TRUE(conn->exec("INSERT INTO todo_results (todo_id, user_id, modality, summary, occurred_at, created_at, "
                           "updated_at) SELECT id, user_id, 'call', 's', 1, 1, 1 FROM todo_items WHERE user_id = '" +
                           u + "'")
                    .ok());
    // The commit releases the write lock before clear_items needs it.
    ASSERT_TRUE(tx.commit().ok());
  }
  EXPECT_EQ(ok(store.clear_items(u, TodoStatus::All)), static_cast<std::uint64_t>(kItems));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM todo_results WHERE user_id = '" + u + "'"), 0);
}

TEST(TodoStoreItems, ListUserIds) {
  const test::TodoEnv& env = test::todo_env();
  // A file of its own, because the shared database also holds the users of the other tests.
  auto store = TodoStore::open(env.db_path("users.db"));
  ASSERT_TRUE(store.ok());
  for (const char* u : {"u1", "u2", "u3"}) {
    for (int i = 0; i < 10; ++i) ok(store->create_item(u, "t" + std::to_string(i), std::nullopt, std::nullopt));
  }
  auto ids = ok(store->list_user_ids(10000));
  // The order of the ids is not part of what is tested, so they are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3"}));
  // The limit counts distinct users and not their rows: 30 items still give three ids.
  EXPECT_EQ(ok(store->list_user_ids(2)).size(), 2u);
}

}  // namespace
}  // namespace qm::todo
