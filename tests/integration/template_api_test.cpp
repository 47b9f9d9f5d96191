#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/config.h"
#include "fakes/ci/fake_jenkins.h"
#include "fakes/mq/fake_rocketmq.h"
#include "services/template/template_file.h"
#include "services/template/template_service.h"
#include "support/api_harness.h"
#include "support/process.h"

namespace tamri {
namespace {

using data_template::EncodeTemplateFile;
using data_template::TemplateEntry;
using nlohmann::json;
using testing::ApiHarness;
using testing::ApiResult;

const std::string kA = "0a000000-0000-4000-8000-000000000001";
const std::string kB = "0b000000-0000-4000-8000-000000000002";
const std::string kC = "0c000000-0000-4000-8000-000000000003";

TemplateEntry T(const std::string& uuid, int64_t type, const std::string& name,
                const std::string& version, const std::string& content) {
  TemplateEntry e;
  e.UUID = uuid;
  e.Type = type;
  e.Name = name;
  e.Version = version;
  e.Content = content;
  return e;
}

// A multipart/form-data upload of one file.
ApiResult Upload(const ApiHarness& h, const std::string& path, const std::string& field,
                 const std::string& filename, const std::string& content,
                 const std::string& token) {
  const std::string boundary = "----tamri-test-7d1a";
  httpclient::Request req;
  req.method = "POST";
  req.url = h.base_url() + path;
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Cookie", "token=" + token}};
  req.body = testing::MultipartFileBody(boundary, filename, content, field);
  req.timeout = std::chrono::seconds(60);
  ApiResult out;
  auto r = httpclient::Client().Do(req);
  if (!r) throw std::runtime_error(r.error().message());
  out.status = r->status;
  out.raw = r->body;
  out.body = json::parse(r->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

class TemplateApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    ApiHarness::Options opts;
    opts.before_start = [] {
      GetConfig().Http->MaxTemplateUploadBytes = 4096;
      GetConfig().TemplateFile.clear();
    };
    h_ = std::make_unique<ApiHarness>(opts);
  }
  void TearDown() override { h_.reset(); }
  ApiResult Up(const std::string& file, const std::string& name = "templates.bin") {
    return Upload(*h_, "/api/v1/templates/upload", "file", name, file, h_->admin_token);
  }
  ApiResult Get(const std::string& path) {
    return h_->Get("/api/v1/templates" + path, h_->admin_token);
  }
  std::string Q(const std::string& sql) { return h_->db().Query(sql); }
  // Every stored row with its row version, so that any write shows.
  std::string Snapshot() {
    return Q(
        "SELECT string_agg(uuid || '|' || name || '|' || type || '|' || version || '|' || "
        "content || '|' || xmin::text, E'\\n' ORDER BY uuid) FROM template");
  }
  std::unique_ptr<ApiHarness> h_;
};

TEST_F(TemplateApiTest, UploadListAndVersion) {
  ApiResult none = Get("/version");
  EXPECT_EQ(none.code(), -4);
  EXPECT_EQ(none.error(), "获取平台内置数据版本失败");
  EXPECT_EQ(Q("SELECT value FROM misc WHERE key = 'TemplateSchemaVersion'"), "v1.0");

  std::string file = EncodeTemplateFile(
      "v1.0-20250301", {T(kA, 1, "openEuler 基础镜像", "1.0", "packages:\n  - bash\n"),
                        T(kB, 2, "nginx app", "2.1", "FROM @@BASE_IMAGE@@\n"),
                        T(kC, 1, "minimal", "1.0", "packages: []\n")});
  ApiResult up = Up(file, "templates-2025.bin");
  ASSERT_EQ(up.code(), 0) << up.raw;
  EXPECT_EQ(up.raw, R"({"code":0,"data":null})");
  EXPECT_EQ(Get("/version").raw, R"({"code":0,"data":{"version":"v1.0-20250301"}})");
  EXPECT_EQ(Q("SELECT operation || '|' || detail FROM audit_logs WHERE operation = 1"),
            "1|用户 admin 更新平台数据模版，上传文件名：templates-2025.bin");

  ApiResult all = Get("/list");
  ASSERT_EQ(all.code(), 0);
  EXPECT_EQ(all.body["data"]["total"], 3);
  EXPECT_NE(
      all.raw.find(R"({"uuid":")" + kC + R"(","name":"minimal","version":"1.0","build_type":1})"),
      std::string::npos)
      << all.raw;
  ApiResult base = Get("/list?build_type=1&page=1&page_size=1");
  EXPECT_EQ(base.body["data"]["total"], 2);
  EXPECT_EQ(base.body["data"]["data"].size(), 1u);
  EXPECT_EQ(Get("/list?name=nginx").body["data"]["data"][0]["uuid"], kB);
  EXPECT_EQ(Get("/list?name=nothing").raw, R"({"code":0,"data":{"data":null,"total":0}})");
  ApiResult bad_type = Get("/list?build_type=3");
  EXPECT_EQ(bad_type.code(), -1);
  EXPECT_EQ(bad_type.error(), "无效的构建类型: 3");
  EXPECT_EQ(Get("/list?page=abc").error(), "strconv.ParseInt: parsing \"abc\": invalid syntax");

  auto one = data_template::GetTemplateByUUID(kB);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Content, "FROM @@BASE_IMAGE@@\n");
  EXPECT_EQ(data_template::GetTemplateByUUID(kB + "x").error().message(),
            "template " + kB + "x not found");

  std::string viewer_role = h_->CreateRole("viewer", 1);
  h_->CreateUser("viewer", "viewer-password-1", {viewer_role});
  std::string viewer = h_->Login("viewer", "viewer-password-1");
  EXPECT_EQ(h_->Get("/api/v1/templates/list", viewer).code(), 0);
  EXPECT_EQ(Upload(*h_, "/api/v1/templates/upload", "file", "x", file, viewer).code(), -5);
}

TEST_F(TemplateApiTest, ImportIsOneDiff) {
  ASSERT_EQ(
      Up(EncodeTemplateFile("v1.0-1", {T(kA, 1, "a", "1", "A1"), T(kC, 2, "c", "1", "C1")})).code(),
      0);
  std::string xmin_c = Q("SELECT xmin FROM template WHERE uuid = '" + kC + "'");

  // A changes its content only, B is new, C is gone; a UUID repeated keeps its last entry.
  ASSERT_EQ(Up(EncodeTemplateFile("v1.0-2", {T(kA, 1, "a", "1", "stale"), T(kB, 2, "b", "1", "B1"),
                                             T(kA, 1, "a", "1", "A2")}))
                .code(),
            0);
  EXPECT_EQ(Q("SELECT string_agg(uuid || ':' || name || ':' || content, ',' ORDER BY uuid) FROM "
              "template"),
            kA + ":a:A2," + kB + ":b:B1");
  EXPECT_NE(xmin_c, "");
  EXPECT_EQ(Get("/version").body["data"]["version"], "v1.0-2");

  // The same file again writes no template row.
  std::string before = Snapshot();
  ASSERT_EQ(
      Up(EncodeTemplateFile("v1.0-2", {T(kA, 1, "a", "1", "A2"), T(kB, 2, "b", "1", "B1")})).code(),
      0);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(TemplateApiTest, FailedUploadsChangeNothing) {
  std::string good =
      EncodeTemplateFile("v1.0-1", {T(kA, 1, "a", "1", "A1"), T(kB, 2, "b", "1", "B1")});
  ASSERT_EQ(Up(good).code(), 0);
  const std::string before = Snapshot();
  std::string flipped = good;
  flipped.back() ^= 1;
  std::string huge_count = good;
  huge_count[32] = huge_count[33] = huge_count[34] = huge_count[35] = '\xff';
  struct Case {
    const char* name;
    std::string file;
    int code;
    std::string error;
  } cases[] = {
      {"checksum", flipped, -4, "上传文件中数据校验和未通过，文件损坏？"},
      {"schema", EncodeTemplateFile("v2.0-1", {T(kC, 1, "c", "1", "C")}), -4,
       "不支持的数据模版版本"},
      {"type", EncodeTemplateFile("v1.0-3", {T(kC, 3, "c", "1", "C")}), -4,
       "上传文件中存在不合法type值: 3"},
      {"truncated", good.substr(0, good.size() - 1), -4, "unexpected EOF"},
      {"huge count", huge_count, -4, "EOF"},
      // The database refuses NUL bytes in text: the transaction rolls back as a whole.
      {"unstorable",
       EncodeTemplateFile("v1.0-4",
                          {T(kC, 1, "c", "1", "C"), T(kA, 1, "a", "1", std::string("x\0y", 3))}),
       -4, "内部错误，更新数据模版失败！"},
      {"too large", EncodeTemplateFile("v1.0-5", {T(kC, 1, "c", "1", std::string(5000, 'x'))}), -1,
       "数据模版文件过大，最大允许 4096 字节"},
  };
  for (const auto& c : cases) {
    ApiResult r = Up(c.file);
    EXPECT_EQ(r.code(), c.code) << c.name << " " << r.raw;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  ApiResult body_limit = Up(std::string(80 << 10, 'x'));
  EXPECT_EQ(body_limit.code(), -1);
  EXPECT_TRUE(body_limit.error().starts_with("请求体过大")) << body_limit.error();
  ApiResult wrong_field =
      Upload(*h_, "/api/v1/templates/upload", "template", "t.bin", good, h_->admin_token);
  EXPECT_EQ(wrong_field.code(), -1);
  EXPECT_EQ(wrong_field.error(), "http: no such file");
  ApiResult json_body = h_->Post("/api/v1/templates/upload", {{"file", "x"}}, h_->admin_token);
  EXPECT_EQ(json_body.code(), -1);
  EXPECT_EQ(json_body.error(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Get("/version").body["data"]["version"], "v1.0-1");
  EXPECT_EQ(Q("SELECT count(*) FROM audit_logs WHERE operation = 1"), "1");
}

// The rows and the version record of an import commit together: when the version cannot be
// written, no row changes either.
TEST_F(TemplateApiTest, RowsAndVersionAreWrittenTogether) {
  ASSERT_EQ(Up(EncodeTemplateFile("v1.0-1", {T(kA, 1, "a", "1", "A1")})).code(), 0);
  const std::string before = Snapshot();
  Q("CREATE FUNCTION refuse_version() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF NEW.value = 'v1.0-refused' THEN RAISE EXCEPTION 'version refused'; END IF; "
    "RETURN NEW; END $$");
  Q("CREATE TRIGGER refuse_version BEFORE INSERT OR UPDATE ON misc FOR EACH ROW "
    "EXECUTE FUNCTION refuse_version()");
  const std::string next = EncodeTemplateFile(
      "v1.0-refused", {T(kA, 1, "a", "2", "A2"), T(kB, 2, "b", "1", "B1")});
  ApiResult refused = Up(next);
  EXPECT_EQ(refused.code(), -4) << refused.raw;
  EXPECT_EQ(refused.error(), "内部错误，更新数据模版失败！");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Get("/version").body["data"]["version"], "v1.0-1");
  Q("DROP TRIGGER refuse_version ON misc");
  ASSERT_EQ(Up(next).code(), 0);
  EXPECT_EQ(Get("/version").body["data"]["version"], "v1.0-refused");
  EXPECT_EQ(Q("SELECT string_agg(uuid || ':' || version || ':' || content, ',' ORDER BY uuid) "
              "FROM template"),
            kA + ":2:A2," + kB + ":1:B1");
}

TEST_F(TemplateApiTest, ConcurrentImportsDoNotDuplicateRows) {
  std::vector<TemplateEntry> one, two;
  for (int i = 0; i < 20; ++i) {
    std::string uuid = fmt::format("00000000-0000-4000-8000-{:012d}", i);
    one.push_back(T(uuid, 1, "n", "1", "one"));
    two.push_back(T(uuid, 1, "n", "1", "two"));
  }
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      EXPECT_TRUE(data_template::ImportTemplate(EncodeTemplateFile("v1.0-c", i % 2 ? one : two)));
    });
  threads.clear();
  EXPECT_EQ(Q("SELECT count(*) || '/' || count(DISTINCT uuid) || '/' || count(DISTINCT content) "
              "FROM template"),
            "20/20/1");
}

TEST_F(TemplateApiTest, FirstStartImportHappensOnce) {
  testing::TempDir dir;
  std::string first = dir.File("first.bin"), second = dir.File("second.bin");
  testing::WriteFile(first, EncodeTemplateFile("v1.0-first", {T(kA, 1, "a", "1", "A")}));
  testing::WriteFile(second, EncodeTemplateFile("v1.0-second", {T(kB, 1, "b", "1", "B")}));

  auto missing = data_template::ImportTemplateFileIfEmpty(dir.File("absent.bin"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("读取模板文件失败: "))
      << missing.error().message();
  testing::WriteFile(dir.File("broken.bin"), "v1.0-broken");
  auto broken = data_template::ImportTemplateFileIfEmpty(dir.File("broken.bin"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "导入模板文件失败: unexpected EOF");

  GetConfig().TemplateFile = first;
  ASSERT_TRUE(data_template::TemplateService().Launch());
  EXPECT_EQ(Get("/version").body["data"]["version"], "v1.0-first");
  GetConfig().TemplateFile = second;
  ASSERT_TRUE(data_template::TemplateService().Launch());
  EXPECT_EQ(Get("/version").body["data"]["version"], "v1.0-first");
  EXPECT_EQ(Q("SELECT string_agg(uuid, ',') FROM template"), kA);
  GetConfig().TemplateFile.clear();
}

// The real process: a broken template file at first start ends it with status 1.
TEST(TemplateProcessTest, BrokenFileAtFirstStartIsFatal) {
  TAMRI_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  testing::TempDir dir;
  fakes::FakeJenkins jenkins(fakes::FakeJenkinsOptions{.user = "admin", .password = "jenkins-pw"});
  ASSERT_TRUE(jenkins.Start());
  testing::FakeRocketMQ broker;
  ASSERT_TRUE(broker.Start().has_value());
  std::string file = EncodeTemplateFile("v1.0-p", {T(kA, 1, "a", "1", "content")});
  file.back() ^= 1;
  testing::WriteFile(dir.File("templates.bin"), file);
  testing::WriteFile(dir.File("config.toml"),
                     fmt::format(R"(TemplateFile = "{}"
[server]
host = "127.0.0.1"
port = {}
type = "legacy"
[database]
host = "{}"
port = {}
user = "{}"
dbname = "{}"
[jenkins]
url = "http://127.0.0.1:{}"
username = "admin"
password = "jenkins-pw"
[rocketmq]
nameservers = "{}"
statusTopic = "status"
dataTopic = "data"
)",
                                 dir.File("templates.bin"), testing::FreePort(), db.config().Host,
                                 db.config().Port, db.config().User, db.config().DBName,
                                 jenkins.port(), broker.nameserver_addr()));
  testing::Process p({TAMRI_BINARY, "-c", dir.path()});
  EXPECT_EQ(p.Wait(), 1) << p.output();
  EXPECT_NE(p.output().find("数据库无模板数据，从文件导入: " + dir.File("templates.bin")),
            std::string::npos);
  EXPECT_NE(p.output().find("导入模板文件失败: 上传文件中数据校验和未通过，文件损坏？"),
            std::string::npos)
      << p.output();
}

}  // namespace
}  // namespace tamri
