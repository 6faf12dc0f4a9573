#include <gtest/gtest.h>

#include "todo/store.h"
#include "todo_env.h"

namespace qm::todo {
namespace {

using test::query_int;
using test::shared_store;
using test::test_user;

// Unwraps a result and records a failure with the error text if there is none. ADD_FAILURE is used
// because the ASSERT macros return without a value and so cannot stand in a function that returns
// T.
template <class T>
T ok_value(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

// The ASSERT leaves only this helper, so the calling test goes on with its next check. The
// template lets item, result and bool outcomes share it.
template <class T>
void expect_error(const Result<T>& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Runtime);
  EXPECT_EQ(r.error().message(), message);
}

std::int64_t result_count(std::int32_t todo_id) {
  return query_int(shared_store(), "SELECT COUNT(*) FROM todo_results WHERE todo_id = " + std::to_string(todo_id));
}

TEST(TodoResults, CreateChecksOwnerModalityAndSummary) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = ok_value(store.create_item(u, "call back", std::nullopt, std::nullopt));

  // Each call breaks one rule and keeps the other arguments valid, so the message shows which
  // check refused it; the count below proves that none of them left a row.
  expect_error(store.create_result(t.id, "intruder", "call", "x", std::nullopt, std::nullopt),
               "Todo does not belong to user");
  expect_error(store.create_result(999999, u, "call", "x", std::nullopt, std::nullopt), "Record not found");
  expect_error(store.create_result(t.id, u, "video", "x", std::nullopt, std::nullopt),
               "Unsupported modality. Allowed: call, email, text, meeting, other");
  expect_error(store.create_result(t.id, u, "call", "   ", std::nullopt, std::nullopt),
               "Todo result summary cannot be empty");
  EXPECT_EQ(result_count(t.id), 0);

  const TodoResult r =
      ok_value(store.create_result(t.id, u, " Phone ", "  left a message ", std::string("  "), std::nullopt));
  // " Phone " is trimmed, lower-cased and mapped to its canonical word. Blank details become null,
  // and a missing time takes the creation time.
  EXPECT_EQ(r.modality, "call");
  EXPECT_EQ(r.summary, "left a message");
  EXPECT_EQ(r.details, std::nullopt);
  EXPECT_EQ(r.occurred_at, r.created_at);
  EXPECT_EQ(r.todo_id, t.id);

  // Completed items take results too, at any stated time.
  ok_value(store.set_completed(t.id, true));
  EXPECT_EQ(ok_value(store.create_result(t.id, u, "sms", "texted", std::string(" d "), 5)).occurred_at, 5);
}

TEST(TodoResults, UpdateKeepsWhatIsNotGiven) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = ok_value(store.create_item(u, "meet", std::nullopt, std::nullopt));
  const TodoResult r = ok_value(store.create_result(t.id, u, "meeting", "met", std::string("notes"), 100));

  // Blank text counts as not given: " " and "  " leave the summary and details alone, and only the
  // time moves, from 100 to 250.
  const TodoResult same = ok_value(store.update_result(r.id, u, std::nullopt, std::string(" "), std::string("  "), 250));
  EXPECT_EQ(same.summary, "met");
  EXPECT_EQ(same.details, "notes");
  EXPECT_EQ(same.modality, "meeting");
  EXPECT_EQ(same.occurred_at, 250);
  EXPECT_EQ(same.created_at, r.created_at);

  const TodoResult changed = ok_value(
      store.update_result(r.id, u, std::string("MAIL"), std::string(" wrote "), std::string(" more "), std::nullopt));
  EXPECT_EQ(changed.modality, "email");
  EXPECT_EQ(changed.summary, "wrote");
  EXPECT_EQ(changed.details, "more");
  // The time was omitted in this second update, so it keeps 250 from the first one and does not
  // return to 100.
  EXPECT_EQ(changed.occurred_at, 250);

  expect_error(store.update_result(r.id, "intruder", std::nullopt, std::string("x"), std::nullopt, std::nullopt),
               "Todo result does not belong to user");
  expect_error(store.update_result(r.id, u, std::string("fax"), std::nullopt, std::nullopt, std::nullopt),
               "Unsupported modality. Allowed: call, email, text, meeting, other");
  expect_error(store.update_result(999999, u, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
               "Record not found");
  // Reading the row back shows that the three refused updates above changed nothing.
  EXPECT_EQ(ok_value(store.list_results(t.id, u, 10)).front(), changed);
}

TEST(TodoResults, DeleteChecksTheOwner) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = ok_value(store.create_item(u, "del", std::nullopt, std::nullopt));
  const TodoResult r = ok_value(store.create_result(t.id, u, "other", "x", std::nullopt, std::nullopt));
  expect_error(store.delete_result(r.id, "intruder"), "Todo result does not belong to user");
  EXPECT_EQ(result_count(t.id), 1);
  EXPECT_TRUE(ok_value(store.delete_result(r.id, u)));
  // Deleting a result twice is an error, unlike deleting an item twice, where the store answers
  // false.
  expect_error(store.delete_result(r.id, u), "Record not found");
}

TEST(TodoResults, ReadsSeeOnlyTheUsersRowsLatestFirst) {
  const auto& store = shared_store();
  const std::string u = test_user();
  const TodoItem t = ok_value(store.create_item(u, "reads", std::nullopt, std::nullopt));
  EXPECT_FALSE(ok_value(store.has_results(t.id, u)));
  EXPECT_EQ(ok_value(store.latest_result_modality(t.id, u)), std::nullopt);

  // The later time is inserted first, so the newest row by id is "early"; seeing "late" on top
  // proves that the order follows occurred_at.
  ok_value(store.create_result(t.id, u, "call", "late", std::nullopt, 200));
  ok_value(store.create_result(t.id, u, "email", "early", std::nullopt, 100));
  const auto listed = ok_value(store.list_results(t.id, u, 10));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].summary, "late");
  EXPECT_EQ(ok_value(store.latest_result_modality(t.id, u)), "call");
  EXPECT_TRUE(ok_value(store.has_results(t.id, u)));
  EXPECT_TRUE(ok_value(store.list_results(t.id, u, 0)).empty());
  // A negative limit means no limit, as in SQLite, while 0 means no rows.
  EXPECT_EQ(ok_value(store.list_results(t.id, u, -1)).size(), 2u);

  EXPECT_TRUE(ok_value(store.list_results(t.id, "intruder", 10)).empty());
  EXPECT_FALSE(ok_value(store.has_results(t.id, "intruder")));
  EXPECT_EQ(ok_value(store.latest_result_modality(t.id, "intruder")), std::nullopt);
}

}  // namespace
}  // namespace qm::todo
