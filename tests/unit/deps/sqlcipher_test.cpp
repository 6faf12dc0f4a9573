// SQLCipher as the stores use it: keyed files, FTS5 and the sqlite-vec functions.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>

#include "db/sqlite_vec.h"
#include "support/temp_dir.h"

namespace {

// The tests check that a keyed file is unreadable without its key, that full-text search works and
// that the vector functions load. Db owns one connection and closes it at the end of its scope,
// which lets a test write a file, close it and open it again with another key.
struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
};

void open_keyed(Db& db, const std::string& path, const std::string& key) {
  ASSERT_EQ(sqlite3_open(path.c_str(), &db.handle), SQLITE_OK);
  // The key has to be set before the first statement reads the file.
  ASSERT_EQ(sqlite3_key(db.handle, key.data(), static_cast<int>(key.size())), SQLITE_OK);
}

int exec(Db& db, const char* sql, std::string* error = nullptr) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db.handle, sql, nullptr, nullptr, &msg);
  if (error) *error = msg ? msg : "";
  // SQLite allocated the message, so it frees it; a null pointer is accepted.
  sqlite3_free(msg);
  return rc;
}

std::string scalar(Db& db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db.handle);
  std::string out;
  // With no row the result stays an empty string.
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

TEST(SqlCipher, EncryptedFileNeedsItsKey) {
  qm::test::TempDir tmp;
  const std::string path = (tmp.path() / "enc.db").string();
  {
    Db db;
    open_keyed(db, path, "right key");
    ASSERT_EQ(exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"), SQLITE_OK);
  }
  std::ifstream file(path, std::ios::binary);
  char header[16] = {};
  file.read(header, sizeof header);
  // An unencrypted SQLite file starts with these 15 characters and a zero byte.
  EXPECT_NE(std::string(header, 15), "SQLite format 3");

  {
    Db db;
    open_keyed(db, path, "right key");
    EXPECT_EQ(scalar(db, "SELECT v FROM t"), "kept");
    // Nothing here switches foreign keys on, so they must be on by default in this library; stock
    // SQLite leaves them off.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
  }
  {
    Db db;
    open_keyed(db, path, "wrong key");
    std::string error;
    // Setting a wrong key succeeds in itself; the error comes with the first read.
    EXPECT_NE(exec(db, "SELECT count(*) FROM t", &error), SQLITE_OK);
    EXPECT_EQ(error, "file is not a database");
  }
}

TEST(SqlCipher, Fts5Match) {
  Db db;
  ASSERT_EQ(sqlite3_open(":memory:", &db.handle), SQLITE_OK);
  ASSERT_EQ(exec(db, "CREATE VIRTUAL TABLE notes USING fts5(body);"
                     "INSERT INTO notes VALUES('buy fresh bread'),('call the bank');"),
            SQLITE_OK);
  EXPECT_EQ(scalar(db, "SELECT body FROM notes WHERE notes MATCH 'bank'"), "call the bank");
  // The star makes this a prefix search, so "bre" finds "bread".
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM notes WHERE notes MATCH 'bre*'"), "1");
}

TEST(SqlCipher, VectorFunctionsFromVec0) {
  ASSERT_TRUE(qm::db::load_sqlite_vec().ok()) << qm::db::load_sqlite_vec().error().display();
  Db db;
  ASSERT_EQ(sqlite3_open(":memory:", &db.handle), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle,
                               "SELECT vec_distance_cosine(vec_f32('[1,0]'), vec_f32('[0,1]')),"
                               "       vec_distance_cosine(vec_f32('[1,2]'), vec_f32('[2,4]'))",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.handle);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Cosine distance is 1 minus the cosine: perpendicular vectors give 1 - 0 = 1.
  EXPECT_DOUBLE_EQ(sqlite3_column_double(st, 0), 1.0);
  // [2,4] is twice [1,2], so the direction is the same and the distance is 0, apart from rounding.
  EXPECT_NEAR(sqlite3_column_double(st, 1), 0.0, 1e-6);
  sqlite3_finalize(st);
}

}  // namespace
