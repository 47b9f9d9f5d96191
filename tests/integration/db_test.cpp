#include "db/db.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <thread>

#include "db/misc.h"
#include "platform/database_platform.h"
#include "support/test_support.h"

namespace tamri {
namespace {

using testing::TestDatabase;

TEST(ConnStringTest, QuotesValuesSoTheyCannotInjectOptions) {
  DBConfig cfg{"127.0.0.1", 5432, "us er", "p a'ss\\w sslmode=disable", "db", false, "", 0};
  std::string conn = db::BuildConnString(cfg);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conn.c_str(), &err);
  ASSERT_NE(opts, nullptr) << (err ? err : "");
  std::map<std::string, std::string> got;
  for (auto* o = opts; o->keyword; ++o)
    if (o->val) got[o->keyword] = o->val;
  PQconninfoFree(opts);
  EXPECT_EQ(got["password"], "p a'ss\\w sslmode=disable");
  EXPECT_EQ(got["user"], "us er");
  EXPECT_EQ(got["sslmode"], "prefer");
  EXPECT_EQ(got["connect_timeout"], "10");
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    tdb_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db::PGSQLInit(tdb_->config()).has_value());
  }
  void TearDown() override {
    (void)db::PGSQLClose();
    tdb_.reset();
  }
  std::unique_ptr<TestDatabase> tdb_;
};

TEST_F(DbTest, MigrationCreatesAddsAndIsIdempotent) {
  db::TableSpec t{"widgets",
                  {{"id", "bigserial", "PRIMARY KEY"}, {"name", "varchar(255)", "NOT NULL"}},
                  {},
                  {{"idx_widgets_name", {"name"}, true}}};
  ASSERT_TRUE(db::MigrateModels({t}).has_value());
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO widgets (name) VALUES ($1)", {"a"}).has_value());
  ASSERT_TRUE(db::MigrateModels({t}).has_value());  // nothing changes
  t.columns.push_back({"colour", "text", "DEFAULT 'red'", "颜色"});
  t.indexes.push_back({"idx_widgets_colour", {"colour"}});
  t.indexes.push_back({"idx_widgets_red", {"name"}, false, "", "", "colour = 'red'", {"id"}});
  ASSERT_TRUE(db::MigrateModels({t}).has_value());
  EXPECT_EQ(tdb_->Query("SELECT name, colour FROM widgets"), "a|red");
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM pg_indexes WHERE tablename='widgets'"), "4");
  EXPECT_EQ(tdb_->Query("SELECT indexdef FROM pg_indexes WHERE indexname='idx_widgets_red'"),
            "CREATE INDEX idx_widgets_red ON public.widgets USING btree (name) INCLUDE (id) "
            "WHERE (colour = 'red'::text)");
  EXPECT_EQ(tdb_->Query("SELECT col_description('widgets'::regclass, 3)"), "颜色");
  // Dropping nothing: a column the spec no longer lists stays.
  t.columns.pop_back();
  ASSERT_TRUE(db::MigrateModels({t}).has_value());
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM information_schema.columns WHERE table_name='widgets'"),
            "3");
  // A duplicate violates the unique index and is reported as an error, not a crash.
  auto dup = db::DB()->Exec("INSERT INTO widgets (name) VALUES ($1)", {"a"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message().find("23505"), std::string::npos);
}

TEST_F(DbTest, TransactionsRollBackUnlessCommitted) {
  ASSERT_TRUE(db::DB()->Exec("CREATE TABLE t (v int)").has_value());
  {
    auto tx = db::DB()->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = db::DB()->Begin();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").has_value());
    auto copy = tx->BeginCopy("t", {"v"});
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    ASSERT_TRUE(copy->Row({"3"}).has_value());
    ASSERT_TRUE(copy->Row({"4"}).has_value());
    auto n = copy->End();
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 2);
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(tdb_->Query("SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "2,3,4");
}

TEST_F(DbTest, PipelineAndReadAhead) {
  ASSERT_TRUE(db::DB()->Exec("CREATE TABLE p (v int)").has_value());
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO p VALUES (1)").has_value());
  const std::string count = "SELECT count(*) FROM p WHERE v > $1";
  // In order; the same statement twice is prepared once; a failure stops the rest, and the
  // whole pipeline is one transaction (the insert before the failure is undone).
  auto all = db::DB()->ExecPipeline({{count, {0}},
                                     {count, {5}},
                                     {"INSERT INTO p VALUES (7)", {}},
                                     {"SELECT 1/0", {}},
                                     {count, {0}}});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0]->Int(0, 0), 1);
  EXPECT_EQ((*all)[1]->Int(0, 0), 0);
  EXPECT_TRUE((*all)[2].has_value());
  EXPECT_NE((*all)[3].error().message().find("22012"), std::string::npos);
  EXPECT_FALSE((*all)[4].has_value());
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM p"), "1");
  // The connection is usable afterwards.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(db::DB()->Exec(count, {0})->Int(0, 0), 1);

  // A read fetched ahead answers the same statement once, on this thread only.
  auto ahead = db::DB()->ExecPipeline({{count, {0}}});
  db::SetPrefetched({count, {0}}, std::move(*(*ahead)[0]));
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO p VALUES (2)").has_value());
  EXPECT_EQ(db::DB()->Exec(count, {1})->Int(0, 0), 1);  // other parameters: the server
  std::thread other([&] { EXPECT_EQ(db::DB()->Exec(count, {0})->Int(0, 0), 2); });
  other.join();
  EXPECT_EQ(db::DB()->Exec(count, {0})->Int(0, 0), 1);  // taken from the read-ahead
  EXPECT_EQ(db::DB()->Exec(count, {0})->Int(0, 0), 2);  // used up
  ahead = db::DB()->ExecPipeline({{count, {0}}});
  db::SetPrefetched({count, {0}}, std::move(*(*ahead)[0]));
  db::ClearPrefetched();
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO p VALUES (3)").has_value());
  EXPECT_EQ(db::DB()->Exec(count, {0})->Int(0, 0), 3);
}

TEST(ReadCacheTest, KnowsPlainReadsFromWrites) {
  struct Case {
    const char* sql;
    bool read;
  } cases[] = {
      {"SELECT 1", true},
      {"  select * from t", true},
      {"(SELECT 1) UNION (SELECT 2)", true},
      {"SHOW server_version", true},
      {"VALUES (1)", true},
      {"BEGIN", true},
      {"SELECTED", false},  // a word that only starts like a read
      {"INSERT INTO t VALUES (1)", false},
      {"update t set v = 1", false},
      {"DELETE FROM t", false},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false},
      {"COMMIT", false},
      {"TRUNCATE t", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::IsPlainRead(c.sql), c.read) << c.sql;
}

TEST_F(DbTest, ReadCacheSeesWritesOfThisProcessAtOnceAndOthersWithinASecond) {
  db::ClearReadCache();
  ASSERT_TRUE(db::DB()->Exec("CREATE TABLE rc (v int)").has_value());
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO rc VALUES (1)").has_value());
  const db::Statement count{"SELECT count(*) FROM rc WHERE v > $1", {0}, true};
  auto read = [&] { return db::DB()->ExecCached(count)->Int(0, 0); };
  EXPECT_EQ(read(), 1);
  // A row added behind the process's back is not seen at once: the result is served from the
  // cache (another parameter, or an uncacheable statement, still asks the server)...
  tdb_->Query("INSERT INTO rc VALUES (2)");
  EXPECT_EQ(read(), 1);
  EXPECT_EQ(db::DB()->ExecCached({count.sql, {-1}, true})->Int(0, 0), 2);
  EXPECT_EQ(db::DB()->ExecCached({count.sql, {0}})->Int(0, 0), 2);
  // ...but within a second.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (read() != 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read(), 2);

  // A write of this process, single or committed in a transaction, is seen by the next read.
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO rc VALUES (3)").has_value());
  EXPECT_EQ(read(), 3);
  auto tx = db::DB()->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("INSERT INTO rc VALUES (4)").has_value());
  EXPECT_EQ(read(), 3);
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(read(), 4);
  ASSERT_TRUE(db::DB()->ExecPipeline({{"DELETE FROM rc WHERE v = 4", {}}}).has_value());
  EXPECT_EQ(read(), 3);

  // A result read while a write landed is not kept: it may predate the write.
  uint64_t before = db::WriteGeneration();
  auto stale = db::DB()->Exec(count.sql, count.params);
  ASSERT_TRUE(db::DB()->Exec("INSERT INTO rc VALUES (5)").has_value());
  db::KeepRead(count, before, *stale);
  EXPECT_FALSE(db::CachedRead(count).has_value());
  EXPECT_EQ(read(), 4);

  // Results are shared between threads and outlive the cache.
  auto kept = db::CachedRead(count);
  ASSERT_TRUE(kept.has_value());
  db::ClearReadCache();
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) EXPECT_EQ(read(), 4);
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(kept->Int(0, 0), 4);
}

TEST_F(DbTest, MiscSemantics) {
  db::Database& d = *db::DB();
  ASSERT_TRUE(db::MigrateModels({MiscDao::Table()}).has_value());
  MiscDao m{0, "k", "v1"};
  ASSERT_TRUE(m.Set(d).has_value());
  m.Value = "v2";
  ASSERT_TRUE(m.Set(d).has_value());
  EXPECT_EQ(tdb_->Query("SELECT count(*), max(value) FROM misc WHERE key='k'"), "1|v2");

  MiscDao read{0, "k", ""};
  ASSERT_TRUE(read.Get(d).has_value());
  EXPECT_EQ(read.Value, "v2");

  auto missing = GetMiscBool(d, "never");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));

  ASSERT_TRUE(SetMiscBool(d, "flag", true).has_value());
  EXPECT_TRUE(*GetMiscBool(d, "flag"));
  MiscDao upper{0, "flag", "TRUE"};
  ASSERT_TRUE(upper.Set(d).has_value());
  EXPECT_FALSE(*GetMiscBool(d, "flag"));

  MiscDao k255{0, std::string(255, 'k'), "x"};
  EXPECT_TRUE(k255.Set(d).has_value());
  MiscDao k256{0, std::string(256, 'k'), "x"};
  EXPECT_EQ(k256.Set(d).error().message(), "key too long");
  MiscDao empty{0, "", ""};
  EXPECT_EQ(empty.Get(d).error().message(), "key is required");
  EXPECT_EQ(empty.Delete(d).error().message(), "key is required");
  MiscDao del{0, "k", ""};
  ASSERT_TRUE(del.Delete(d).has_value());
  ASSERT_TRUE(del.Delete(d).has_value());  // none left is no error
  EXPECT_TRUE(del.Get(d).error().Is(ErrorKind::NotFound));
}

TEST_F(DbTest, StatementLogMasksSecrets) {
  // Statement logging goes to stdout only in debug mode; the mask is checked through it.
  (void)db::PGSQLClose();
  DBConfig cfg = tdb_->config();
  cfg.Debug = true;
  ASSERT_TRUE(db::PGSQLInit(cfg).has_value());
  ::testing::internal::CaptureStdout();
  (void)db::DB()->Exec("SELECT $1::text, $2::text, $3::text",
                       {"visible", db::Secret("hunter2"), R"(["https://mirror:repo-pw@h/os"])"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("'visible'"), std::string::npos) << out;
  EXPECT_NE(out.find("'***'"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  // A URL's password is masked wherever it stands, here inside a list of URLs.
  EXPECT_NE(out.find("https://mirror:xxxxx@h/os"), std::string::npos) << out;
  EXPECT_EQ(out.find("repo-pw"), std::string::npos) << out;
}

TEST(DbNoHandleTest, OperationsFailWithoutHandle) {
  EXPECT_EQ(db::DB(), nullptr);
  EXPECT_FALSE(db::IsConnected());
  EXPECT_EQ(db::MigrateModels({MiscDao::Table()}).error().message(), "数据库未初始化");
  EXPECT_TRUE(db::PGSQLClose().has_value());
}

}  // namespace
}  // namespace tamri

namespace tamri {
namespace {

TEST(DatabaseStoreTest, ReadFailuresAreErrorsAndTypeIsKept) {
  TAMRI_REQUIRE_POSTGRES();
  testing::TestDatabase tdb;
  ASSERT_TRUE(db::PGSQLInit(tdb.config()).has_value());
  DatabasePlatform store(PlatformConfig{"legacy"});
  // Before the table exists, reads fail instead of pretending the secret is missing.
  EXPECT_FALSE(store.Get("x").has_value());
  ASSERT_TRUE(db::MigrateModels({SecretTable()}).has_value());
  ASSERT_TRUE(store.Create("reg", {{".dockerconfigjson", "{}"}}, "DockerConfigJson").has_value());
  EXPECT_EQ(tdb.Query("SELECT type, namespace FROM secret WHERE name='reg'"), "DockerConfigJson|tamri");
  tdb.Query("UPDATE secret SET data = '[1,2]' WHERE name='reg'");
  EXPECT_FALSE(store.Get("reg").has_value());
  EXPECT_EQ(store.Get("").error().message(), "secret名称不能为空");
  (void)db::PGSQLClose();
  // Without a database handle every operation fails.
  EXPECT_FALSE(store.Exists("reg").has_value());
  EXPECT_FALSE(store.Create("n", {{"k", "v"}}, "").has_value());
}

// With server.encryptionKey set no entry of the database store is kept in clear; entries
// written before the key was set are still read.
TEST(DatabaseStoreTest, EntriesAreSealedWithTheConfiguredKey) {
  TAMRI_REQUIRE_POSTGRES();
  testing::TestDatabase tdb;
  ASSERT_TRUE(db::PGSQLInit(tdb.config()).has_value());
  ASSERT_TRUE(db::MigrateModels({SecretTable()}).has_value());
  Config& cfg = GetConfig();
  const std::optional<HttpConfig> saved = cfg.Http;
  DatabasePlatform store(PlatformConfig{"legacy"});
  cfg.Http = HttpConfig{};
  ASSERT_TRUE(store.Create("old", {{"ADMIN_PASSWORD", "plain-old-pw"}}, "Opaque").has_value());
  cfg.Http->EncryptionKey = std::string(64, 'a');
  const std::string docker = R"({"auths":{"r.example":{"auth":"dXNlcjpodW50ZXIy"}}})";
  ASSERT_TRUE(store.Create("reg", {{".dockerconfigjson", docker}}, "DockerConfigJson").has_value());
  ASSERT_TRUE(
      store.Update("image-sign-key", {{"cosign.key", "KEY-secret-signing-material"}}).has_value());
  std::string raw = tdb.Query("SELECT string_agg(data::text, ' ' ORDER BY id) FROM secret");
  EXPECT_EQ(raw.find("dXNlcjpodW50ZXIy"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("secret-signing-material"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"({".dockerconfigjson": "enc:v1:)"), std::string::npos) << raw;
  EXPECT_NE(raw.find("plain-old-pw"), std::string::npos) << raw;  // as it was written
  auto read = [&](const std::string& name, const std::string& key) -> std::string {
    auto data = store.Get(name);
    if (!data || !*data || !(*data)->contains(key)) return "<none>";
    return (*data)->at(key);
  };
  EXPECT_EQ(read("reg", ".dockerconfigjson"), docker);
  EXPECT_EQ(read("image-sign-key", "cosign.key"), "KEY-secret-signing-material");
  EXPECT_EQ(read("old", "ADMIN_PASSWORD"), "plain-old-pw");
  // Another key cannot open them; without a key they are not handed out sealed.
  cfg.Http->EncryptionKey = std::string(64, 'b');
  EXPECT_FALSE(store.Get("reg").has_value());
  cfg.Http->EncryptionKey.clear();
  auto unkeyed = store.Get("reg");
  ASSERT_FALSE(unkeyed.has_value());
  EXPECT_EQ(unkeyed.error().message(), "secret已加密保存，但未配置 server.encryptionKey");
  cfg.Http = saved;
  (void)db::PGSQLClose();
}

}  // namespace
}  // namespace tamri
