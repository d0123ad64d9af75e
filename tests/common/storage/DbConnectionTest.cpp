#include <gtest/gtest.h>

#include "common/core/Value.h"
#include "common/storage/DbConnection.h"
#include "tests/common/storage/StorageTestUtil.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
using tqtest::W;

TEST(DbConnection, CreateSetsIncrementalVacuumAndExclusiveDeleteJournal) {
  tqtest::TempDir dir;
  DbConnection db;
  db.Create(W(dir / "x.db"));
  // 2 is SQLite's number for incremental. The mode has to be chosen before the first table exists;
  // later it would take a full VACUUM.
  EXPECT_EQ(db.ExecuteScalar("PRAGMA auto_vacuum").ToInt64(), 2);
  EXPECT_EQ(db.ExecuteScalar("PRAGMA locking_mode").ToString(), "exclusive");
  EXPECT_EQ(db.ExecuteScalar("PRAGMA journal_mode").ToString(), "delete");
  EXPECT_EQ(db.ExecuteScalar("PRAGMA journal_size_limit").ToInt64(), 4194304);
  EXPECT_EQ(db.PageSize(), db.ExecuteScalar("PRAGMA page_size").ToInt64());
  EXPECT_FALSE(db.IsReadOnly());
  EXPECT_TRUE(db.CheckIntegrity());
}

TEST(DbConnection, FileHeldByAnotherProcessIsRefusedAndLeftUntouched) {
  tqtest::TempDir dir;
  DbStorage holder(W(dir.path()));
  holder.Init();
  holder.SetProperty(L"uid", L"abc");
  {
    // Committed before the status is taken, so that the holder's own write cannot pass for a
    // change made by the child.
    DbStorage::ScopedLock lock(holder);
    holder.CommitChanges();
  }
  // Opening the file here would drop this process's locks on it: compare its status only.
  const auto before = tqtest::FileStatus(dir / "tqagent.db");
  EXPECT_EQ(tqtest::WaitChild(tqtest::SpawnChild("open", dir.path())), 0);
  EXPECT_EQ(tqtest::FileStatus(dir / "tqagent.db"), before);
  EXPECT_EQ(holder.GetProperty(L"uid"), L"abc");
}

TEST(DbConnection, OpenFailuresChooseTheirErrorKind) {
  tqtest::TempDir dir;
  tqtest::WriteFile(dir / "junk.db", std::string(4096, 'j'));
  DbConnection db;
  try {
    db.Open(W(dir / "junk.db"));
    FAIL() << "no error";
  } catch (const DbAccessError&) {
    FAIL() << "not an access problem";
  } catch (const DbError&) {
  }
  EXPECT_FALSE(db.IsOpen());
  EXPECT_THROW(db.Open(W(dir / "missing.db")), DbError);

  struct Case {
    int code;
    bool access;
  };
  // SQLite result codes: permission denied (3), busy (5), read-only (8) and not authorized (23)
  // are access problems; a generic error (1) and not a database (26) are not.
  for (const Case c : {Case{3, true}, Case{5, true}, Case{8, true}, Case{23, true}, Case{1, false}, Case{26, false}}) {
    try {
      ThrowDbError(c.code, "m");
    } catch (const DbAccessError&) {
      EXPECT_TRUE(c.access) << c.code;
    } catch (const DbError& e) {
      EXPECT_FALSE(c.access) << c.code;
      EXPECT_STREQ(e.what(), "m");
    }
  }
}

TEST(DbConnection, CacheSizeIsClampedToPageBounds) {
  tqtest::TempDir dir;
  DbConnection db;
  db.Create(W(dir / "x.db"));
  db.Execute("BEGIN TRANSACTION");
  const uint64_t page = static_cast<uint64_t>(db.PageSize());
  db.SetCacheSize(0);
  EXPECT_EQ(db.ExecuteScalar("PRAGMA cache_size").ToInt64(), 2048);
  db.SetCacheSize(page * 200000);
  EXPECT_EQ(db.ExecuteScalar("PRAGMA cache_size").ToInt64(), 102400);
  // One byte short of 5000 pages still gives 5000: a part of a page is rounded up, where rounding
  // down would give 4999.
  db.SetCacheSize(page * 5000 - 1);
  EXPECT_EQ(db.ExecuteScalar("PRAGMA cache_size").ToInt64(), 5000);
}

TEST(DbConnection, QueriesBindAndReadEveryKind) {
  tqtest::TempDir dir;
  DbConnection db;
  db.Create(W(dir / "x.db"));
  db.Execute("CREATE TABLE t (a, b)");
  DbQuery insert = db.Prepare("INSERT INTO t VALUES (?1, ?2)");
  const std::vector<uint8_t> empty;
  insert.BindInt64(1, 1);
  insert.BindBlob(2, empty);
  EXPECT_EQ(insert.Step(), DbQuery::kDone);
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  insert.Reset();
  insert.BindInt64(1, 2);
  insert.BindWString(2, L"z\u00e9\U0001F600");
  insert.Step();
  insert.Reset();
  insert.BindInt64(1, 3);
  // The length is given because the text holds a zero byte; built from the literal alone it would
  // end after the a.
  insert.BindString(2, std::string("a\0b", 3));
  insert.Step();
  insert.Reset();

  DbQuery select = db.Prepare("SELECT b, b FROM t ORDER BY a");
  ASSERT_EQ(select.Step(), DbQuery::kRow);
  EXPECT_TRUE(select.GetValue().IsEmpty());
  // Filled beforehand, to show that reading an empty blob clears the target.
  std::vector<uint8_t> blob{1, 2};
  select.GetBlob(blob);
  EXPECT_TRUE(blob.empty());
  ASSERT_EQ(select.Step(), DbQuery::kRow);
  EXPECT_EQ(select.GetWString(0), L"z\u00e9\U0001F600");
  ASSERT_EQ(select.Step(), DbQuery::kRow);
  EXPECT_EQ(select.GetString(0), std::string("a\0b", 3));
  EXPECT_EQ(select.Step(), DbQuery::kDone);

  EXPECT_EQ(db.ExecuteScalar("SELECT 1.5").ToDouble(), 1.5);
  EXPECT_EQ(db.ExecuteScalar("SELECT x'0102'").GetType(), Value::Binary);
  // Two columns, like no row at all, give an empty value and not an error.
  EXPECT_TRUE(db.ExecuteScalar("SELECT 1, 2").IsEmpty());
  EXPECT_TRUE(db.ExecuteScalar("SELECT a FROM t WHERE a > 10").IsEmpty());

  DbQuery unprepared;
  try {
    unprepared.Step();
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "Statement is not prepared. Use Init()");
  }
  try {
    db.Prepare("SELEC nonsense");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error preparing query, error code=1, message: ", 0), 0u) << e.what();
  }
}
