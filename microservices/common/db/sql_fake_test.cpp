// The recording fake: what it records and how failures and rows are
// scripted.
#include "microservices/common/db/sql_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyr::db {
namespace {

using ::testing::ElementsAre;

// Exercises the recording fake through the same calls a real pool takes, then compares its record
// with what was asked. Each test makes one fake, gets a database from it, runs statements and
// reads the calls back from the fake, which the database and its statements all write to. This
// helper flattens each record to its operation, a space and its text, so a whole sequence can be
// matched in order.
std::vector<std::string> Ops(const FakeSql& sql) {
  std::vector<std::string> out;
  for (const FakeSql::Call& c : sql.Calls()) out.push_back(c.op + " " + c.text);
  return out;
}

TEST(FakeSql, RecordsTextsAndValuesInOrder) {
  auto sql = FakeSql::New();
  DBPtr db = sql->NewDB(Dialect::SQLServer, "VYRCore");
  EXPECT_EQ(db->dialect(), Dialect::SQLServer);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INT)").ok());
  Result<StmtPtr> ins = db->Prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins.value->Exec({1, "x"}).ok());
  // The callback returns no error, so the record shows a begin before the statement and a commit
  // after it.
  EXPECT_EQ(InTx(*db, [&](Tx& tx) { return tx.ExecStmt(*ins.value, {nullptr, 2.5}).err; }),
            nullptr);
  EXPECT_EQ(ins.value->Close(), nullptr);
  EXPECT_EQ(ins.value->Close(), nullptr);  // once only in the record
  EXPECT_EQ(db->Close(), nullptr);
  // Entries such as "begin " end in a space because those calls carry no text.
  EXPECT_THAT(Ops(*sql), ElementsAre("open VYRCore", "exec CREATE TABLE t (a INT)",
                                     "prepare INSERT INTO t VALUES (?, ?)",
                                     "stmt.exec INSERT INTO t VALUES (?, ?)", "begin ",
                                     "tx.stmt.exec INSERT INTO t VALUES (?, ?)", "commit ",
                                     "stmt.close INSERT INTO t VALUES (?, ?)", "close "));
  // Counting from 0, record 3 is the direct run of the statement and record 5 the run inside the
  // transaction; a nullptr argument is recorded as an empty Value.
  EXPECT_THAT(sql->Calls()[3].args, ElementsAre(Value(1), Value("x")));
  EXPECT_THAT(sql->Calls()[5].args, ElementsAre(Value(), Value(2.5)));
  // The INSERT text stands in four records (prepare, two runs, close) but once here.
  EXPECT_THAT(sql->Texts(), ElementsAre("CREATE TABLE t (a INT)", "INSERT INTO t VALUES (?, ?)"));
  EXPECT_EQ(sql->OpenPools(), 0);
  EXPECT_TRUE(IsClosed(db->Exec("SELECT 1").err));
}

TEST(FakeSql, ScriptedFailuresAndRows) {
  auto sql = FakeSql::New();
  const error once = NewError("once");
  const error always = NewError("always");
  // The last argument limits the failure to one call, so the second DROP succeeds.
  sql->Fail("exec", "DROP TABLE t", once, 1);
  sql->FailContaining("prepare", "bad", always);
  sql->Answer("COUNT", Rows{{"n"}, {Row{{"n"}, {Value("3")}}}});
  DBPtr db = sql->NewDB(Dialect::MySQL);
  EXPECT_EQ(db->Exec("DROP TABLE t").err, once);
  EXPECT_EQ(db->Exec("DROP TABLE t").err, nullptr);
  EXPECT_EQ(db->Prepare("a bad one").err, always);
  EXPECT_EQ(db->Prepare("another bad one").err, always);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t").value.Int64(0).value, 3);
  // This text does not contain COUNT, so no scripted rows match it.
  EXPECT_TRUE(IsNoRows(db->QueryRow("SELECT x FROM t").err));
  Result<StmtPtr> count = db->Prepare("SELECT COUNT(*) FROM u");
  ASSERT_TRUE(count.ok());
  // Scripted rows also reach statements that were prepared first.
  EXPECT_EQ(count.value->Query().value.rows.size(), 1u);
  EXPECT_EQ(sql->Calls({"prepare"}).size(), 3u) << "failed calls are recorded too";

  auto open = sql->Opener();
  sql->Fail("open", "VYRCore", NewError("no open"));
  ConnConfig c;
  c.database = "VYRCore";
  EXPECT_EQ(ErrorText(open(c).err), "no open");
  c.database = "";
  EXPECT_TRUE(open(c).ok());
  // Both calls of the opener count, the failed one included; the pool from NewDB does not.
  EXPECT_EQ(sql->Opened().size(), 2u);
}

}  // namespace
}  // namespace vyr::db
