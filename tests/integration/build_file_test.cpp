// The rendered build files against golden copies in tests/fixtures/buildfile/: Dockerfiles of
// application-image builds and YAML configurations of base-image builds, from templates, sources,
// packages, registries and base builds stored in a real PostgreSQL.
//
// TAMRI_UPDATE_GOLDEN=1 rewrites the golden files from the current output instead of comparing;
// review the difference before committing it.
#include "services/build/build_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"
#include "services/build/build_service.h"
#include "services/build/build_store.h"
#include "services/registry/registry_service.h"
#include "services/registry/registry_store.h"
#include "services/repo/repo_service.h"
#include "services/repo/repo_store.h"
#include "services/template/template_file.h"
#include "services/template/template_service.h"
#include "support/test_support.h"

namespace tamri {
namespace {

const std::string kGoldenDir = std::string(TAMRI_FIXTURE_DIR) + "/buildfile/";

const std::string kAppTemplate = "0a000000-0000-4000-8000-00000000000a";
const std::string kBaseTemplate = "0b000000-0000-4000-8000-00000000000b";
const std::string kBaseTemplateYum = "0b000000-0000-4000-8000-0000000000b1";
const std::string kBaseTemplateNoPackages = "0b000000-0000-4000-8000-0000000000b2";
const std::string kBaseTemplateScalarPackages = "0b000000-0000-4000-8000-0000000000b3";
const std::string kEmptyTemplate = "0e000000-0000-4000-8000-00000000000e";
const std::string kBrokenYamlTemplate = "0e000000-0000-4000-8000-0000000000e1";
const std::string kListYamlTemplate = "0e000000-0000-4000-8000-0000000000e2";
const std::string kMissingTemplate = "0f000000-0000-4000-8000-00000000000f";

void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = kGoldenDir + name;
  if (std::getenv("TAMRI_UPDATE_GOLDEN") != nullptr) {
    testing::WriteFile(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(actual, testing::ReadFile(path)) << "differs from " << path;
}

class BuildFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMRI_REQUIRE_POSTGRES();
    db_ = std::make_unique<testing::TestDatabase>();
    ASSERT_TRUE(db::PGSQLInit(db_->config()));
    for (Service* s : std::initializer_list<Service*>{&templates_, &repos_, &registries_, &builds_})
      ASSERT_TRUE(s->Init()) << s->Name();

    auto entry = [](const std::string& uuid, int64_t type, const std::string& content) {
      data_template::TemplateEntry e;
      e.UUID = uuid;
      e.Type = type;
      e.Name = uuid.substr(0, 8);
      e.Version = "1";
      e.Content = content;
      return e;
    };
    const std::vector<data_template::TemplateEntry> entries = {
        entry(kAppTemplate, 2, testing::ReadFile(kGoldenDir + "app_template.Dockerfile")),
        entry(kBaseTemplate, 1, testing::ReadFile(kGoldenDir + "base_template.yaml")),
        entry(kBaseTemplateYum, 1,
              "packages:\n  - yum\n  - vim\n  - vim\n  - 1.0\n  - true\n  - \"1.0\"\n"),
        entry(kBaseTemplateNoPackages, 1, "# nothing to install\nname: minimal\n"),
        entry(kBaseTemplateScalarPackages, 1, "packages: dnf\n"),
        entry(kEmptyTemplate, 1, ""),
        entry(kBrokenYamlTemplate, 1, "packages: [dnf\n"),
        entry(kListYamlTemplate, 1, "- dnf\n- vim\n"),
    };
    ASSERT_TRUE(
        data_template::ImportTemplate(data_template::EncodeTemplateFile("v1.0-20250101", entries)));

    // Source "alpha" (first in builds) with both architectures and a GPG key; "beta" with
    // x86_64 only, no GPG check and no TLS verification; "gone" deleted.
    alpha_ = AddSource({"alpha", "Alpha", true, "https://keys.example.com/RPM-GPG-KEY", true},
                       {{"https://mirror.example.com/alpha/x86_64/", "x86_64"},
                        {"https://mirror.example.com/alpha/aarch64/", "aarch64"}});
    beta_ = AddSource({"beta", "Beta", false, "", false},
                      {{"http://beta.example.com/os/x86_64/", "x86_64"}});
    gone_ = AddSource({"gone", "Gone", false, "", true},
                      {{"https://gone.example.com/x86_64/", "x86_64"}});
    ASSERT_TRUE(repo::DeleteRepo(gone_));

    // Row order (ids) is vim, git, then git again from another source.
    vim_ = AddPackage("vim", alpha_);
    git_ = AddPackage("git", alpha_);
    git_beta_ = AddPackage("git", beta_);

    registry::RegistryDAO reg;
    reg.URL = "https://registry.example.com:5000";
    reg.PublishProject = "library";
    ASSERT_TRUE(registry::StoreCreateRegistry(*db::DB(), reg));

    build::BuildDAO base{.CreatorUUID = "u1",
                         .BuildType = build::kBuildTypeBase,
                         .BuildName = "base",
                         .Architectures = {"x86_64", "aarch64"},
                         .ImageProject = "base-proj",
                         .ImageRepo = "base-os",
                         .ImageTag = "24.03"};
    ASSERT_TRUE(build::StoreCreateBuild(*db::DB(), base));
    base_build_ = base.ID;
  }

  void TearDown() override {
    (void)db::PGSQLClose();
    db_.reset();
  }

  struct Source {
    std::string repo_id, name;
    bool gpg_check;
    std::string gpg_key;
    bool ssl_verify;
  };
  int64_t AddSource(const Source& s, const std::vector<std::pair<std::string, std::string>>& urls) {
    repo::RepoDAO row{.RepoID = s.repo_id,
                      .RepoName = s.name,
                      .GPGCheck = s.gpg_check,
                      .GPGKey = s.gpg_key,
                      .SSLVerify = s.ssl_verify};
    std::vector<repo::RepoItemDAO> items;
    for (const auto& [url, arch] : urls) items.push_back({.URL = url, .Arch = arch});
    auto id = repo::CreateRepoWithItems(*db::DB(), row, items);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(0);
  }

  // A catalogue row as a sync leaves it.
  int64_t AddPackage(const std::string& name, int64_t source) {
    auto r = db::DB()->Exec(
        "INSERT INTO packages (name, version, release, epoch, arch, repo_id) "
        "VALUES ($1, '1.0', '1', '', 'aarch64,x86_64', $2) RETURNING id",
        {name, source});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->Int(0, 0) : 0;
  }

  build::AppImageBuildConfig App() const {
    build::AppImageBuildConfig req;
    req.BuildName = "app";
    req.ImageProject = "apps";
    req.ImageRepo = "web";
    req.ImageTag = "1.0";
    req.Architectures = {"x86_64", "aarch64"};
    req.TemplateUUID = kAppTemplate;
    req.BaseBuildID = base_build_;
    return req;
  }

  build::BaseImageBuildConfig Base(const std::string& template_uuid) const {
    build::BaseImageBuildConfig req;
    req.BuildName = "os";
    req.ImageProject = "base-proj";
    req.ImageRepo = "os";
    req.ImageTag = "1";
    req.Architectures = {"x86_64"};
    req.TemplateUUID = template_uuid;
    return req;
  }

  std::unique_ptr<testing::TestDatabase> db_;
  data_template::TemplateService templates_;
  repo::RepoService repos_;
  registry::RegistryService registries_{nullptr};
  build::BuildService builds_;
  int64_t alpha_ = 0, beta_ = 0, gone_ = 0;
  int64_t vim_ = 0, git_ = 0, git_beta_ = 0;
  int64_t base_build_ = 0;
};

TEST_F(BuildFileTest, DockerfileGoldens) {
  struct Case {
    std::string golden;
    build::AppImageBuildConfig req;
  };
  std::vector<Case> cases;

  // Every instruction class, keywords in any case, two sources with their priorities, a
  // maintainer before the user's labels, selected packages.
  auto full = App();
  full.RpmRepoID = {alpha_, beta_};
  full.PackageListIDs = {git_, vim_};
  full.PackageList = {"git", "vim"};
  full.Maintainer = "Ops Team <ops@example.com>";
  full.DockerfileCommandList = {{"label", "version=\"1.0\""},
                                {"ENV", "LANG=C.UTF-8"},
                                {"env", "TZ=Asia/Shanghai"},
                                {"Workdir", "/srv"},
                                {"ADD", "app.tar.gz /srv/"},
                                {"run", "a"},
                                {"RUN", "b"},
                                {"EXPOSE", "8080"},
                                {"VOLUME", "[\"/data\"]"},
                                {"HEALTHCHECK", "CMD curl -f http://localhost:8080/ || exit 1"},
                                {"USER", "app"},
                                {"ENTRYPOINT", "[\"/srv/app\"]"},
                                {"cmd", "[\"--serve\"]"}};
  cases.push_back({"app_full.Dockerfile", full});

  // Only aarch64: the x86_64 marker becomes two double quotes; only alpha has an aarch64 URL,
  // and it keeps priority 2, its position in the build.
  auto arm = App();
  arm.Architectures = {"aarch64"};
  arm.RpmRepoID = {beta_, alpha_};
  arm.DockerfileCommandList = {{"RUN", "uname -m"}};
  cases.push_back({"app_aarch64_only.Dockerfile", arm});

  // A targeted architecture without a matching URL gets the empty string; nothing entered gives
  // the placeholder everywhere and no packages.
  auto bare = App();
  bare.Architectures = {"aarch64"};
  bare.RpmRepoID = {beta_};
  cases.push_back({"app_empty.Dockerfile", bare});

  // A deleted source empties the options of every architecture, even where an earlier source
  // matched.
  auto deleted = App();
  deleted.RpmRepoID = {alpha_, gone_};
  cases.push_back({"app_deleted_source.Dockerfile", deleted});

  // Replacement is textual and in order: a RUN holding @@CMD@@ gets the CMD section, a CMD
  // holding @@LABEL@@ keeps it (LABEL was replaced before), package markers in content too.
  auto markers = App();
  markers.RpmRepoID = {alpha_};
  markers.PackageListIDs = {vim_};
  markers.DockerfileCommandList = {{"RUN", "echo @@CMD@@"},
                                   {"CMD", "echo @@LABEL@@ @@INSTALL_PACKAGES@@"}};
  cases.push_back({"app_markers_in_content.Dockerfile", markers});

  // A base build that does not exist gives an image reference with empty parts.
  auto orphan = App();
  orphan.BaseBuildID = base_build_ + 1000;
  cases.push_back({"app_missing_base.Dockerfile", orphan});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto text = build::generateDockerfile(c.req);
    ASSERT_TRUE(text) << text.error().message();
    ExpectGolden(c.golden, *text);
  }
}

TEST_F(BuildFileTest, DockerfileRefusals) {
  struct Case {
    std::vector<build::DockerfileCommands> commands;
    std::string maintainer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"CMD", "a"}, {"CMD", "b"}}, "", "仅允许添加一条 CMD 指令"},
      {{{"cmd", "a"}, {"Cmd", "b"}}, "", "仅允许添加一条 CMD 指令"},
      {{{"user", "a"}, {"RUN", "x"}, {"USER", "b"}}, "", "仅允许添加一条 USER 指令"},
      {{{"workdir", "/a"}, {"workdir", "/b"}}, "", "仅允许添加一条 WORKDIR 指令"},
      {{{"copy", ". /"}}, "", "不支持的指令: copy"},
      {{{"FROM", "scratch"}}, "", "不支持的指令: FROM"},
      {{{"Arg", "X=1"}}, "", "不支持的指令: Arg"},
      {{{" RUN", "x"}}, "", "不支持的指令:  RUN"},
      {{{"", "x"}}, "", "不支持的指令: "},
      // The first failure ends rendering.
      {{{"CMD", "a"}, {"onbuild", "RUN x"}, {"CMD", "b"}}, "", "不支持的指令: onbuild"},
      // Line breaks would add instructions of the user's choice (FROM, COPY, ...).
      {{{"RUN", "true\nCOPY / /stolen"}}, "", "RUN 指令内容不能包含换行符"},
      {{{"env", "A=1\r\nFROM scratch"}}, "", "ENV 指令内容不能包含换行符"},
      {{{"label", "a=b\rFROM x"}}, "", "LABEL 指令内容不能包含换行符"},
      {{}, "me\nCOPY / /x", "镜像维护者信息不能包含换行符"},
  };
  for (const Case& c : cases) {
    auto req = App();
    req.DockerfileCommandList = c.commands;
    req.Maintainer = c.maintainer;
    auto text = build::generateDockerfile(req);
    ASSERT_FALSE(text) << c.error;
    EXPECT_EQ(text.error().message(), c.error);
  }

  // A base build whose image reference holds a line break.
  build::BuildDAO tricky{.CreatorUUID = "u1",
                         .BuildType = build::kBuildTypeBase,
                         .BuildName = "tricky",
                         .ImageProject = "p",
                         .ImageRepo = "r",
                         .ImageTag = "1\nCOPY / /x"};
  ASSERT_TRUE(build::StoreCreateBuild(*db::DB(), tricky));
  auto req = App();
  req.BaseBuildID = tricky.ID;
  auto text = build::generateDockerfile(req);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "基础镜像地址不能包含换行符");

  req = App();
  req.TemplateUUID = kMissingTemplate;
  text = build::generateDockerfile(req);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "template " + kMissingTemplate + " not found");
}

TEST_F(BuildFileTest, NoRegistryRefusesTheDockerfile) {
  db_->Query("DELETE FROM registry");
  auto text = build::generateDockerfile(App());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "镜像仓库为空");
}

TEST_F(BuildFileTest, NewestRegistryGivesTheImageHost) {
  registry::RegistryDAO older;
  older.URL = "http://old.example.com";
  ASSERT_TRUE(registry::StoreCreateRegistry(*db::DB(), older));
  db_->Query(
      "UPDATE registry SET updated_at = now() - interval '1 day' WHERE url = "
      "'http://old.example.com'");
  auto req = App();
  auto text = build::generateDockerfile(req);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("FROM registry.example.com:5000/base-proj/base-os:24.03\n"),
            std::string::npos)
      << *text;
}

TEST_F(BuildFileTest, RepoConfigOptions) {
  EXPECT_EQ(build::generateRepoConfig({alpha_, beta_}, "x86_64"),
            "--repofrompath=\"alpha,https://mirror.example.com/alpha/x86_64/\" "
            "--setopt=alpha.gpgcheck=1 --setopt=alpha.gpgkey=https://keys.example.com/RPM-GPG-KEY "
            "--setopt=alpha.priority=1 --setopt=alpha.sslverify=1 "
            "--repofrompath=\"beta,http://beta.example.com/os/x86_64/\" "
            "--setopt=beta.gpgcheck=0 --setopt=beta.priority=2 --setopt=beta.sslverify=0");
  EXPECT_EQ(build::generateRepoConfig({beta_}, "aarch64"), "");
  EXPECT_EQ(build::generateRepoConfig({}, "x86_64"), "");
  EXPECT_EQ(build::generateRepoConfig({alpha_, 999999}, "x86_64"), "");
  EXPECT_EQ(build::generateRepoConfig({alpha_}, "X86_64"), "");
}

TEST_F(BuildFileTest, ConfigYamlGoldens) {
  struct Case {
    std::string golden;
    build::BaseImageBuildConfig req;
    bool with_rpm;
  };
  std::vector<Case> cases;

  // Template packages [dnf, vim], selection vim and git: [dnf, vim, git]; defaults for an empty
  // time zone and charset; other template keys dropped.
  auto defaults = Base(kBaseTemplate);
  defaults.PackageListIDs = {git_, vim_};
  cases.push_back({"base_defaults.yaml", defaults, true});

  auto charset = Base(kBaseTemplate);
  charset.Charset = "zh_CN.UTF-8";
  charset.Timezone = "America/New_York";
  cases.push_back({"base_charset.yaml", charset, true});

  // Template duplicates stay, non-string elements are skipped, a selected name already listed
  // (or selected twice through two sources) is added once.
  auto dup = Base(kBaseTemplateYum);
  dup.PackageListIDs = {vim_, git_, git_beta_};
  cases.push_back({"base_duplicates.yaml", dup, true});

  auto none = Base(kBaseTemplateNoPackages);
  cases.push_back({"base_no_packages.yaml", none, false});

  // "packages" that is not a list counts as no template packages.
  auto only_selected = Base(kBaseTemplateScalarPackages);
  only_selected.PackageListIDs = {git_};
  cases.push_back({"base_only_selected.yaml", only_selected, false});

  // Free text that YAML would otherwise read as a boolean or as syntax.
  auto odd = Base(kBaseTemplateNoPackages);
  odd.Timezone = "true";
  odd.Charset = "x: y # z";
  cases.push_back({"base_quoted_text.yaml", odd, false});

  for (Case& c : cases) {
    SCOPED_TRACE(c.golden);
    c.req.WithRpm = !c.with_rpm;
    auto tmpl = build::ParseTemplate(c.req);
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    EXPECT_EQ(c.req.WithRpm, c.with_rpm);
    auto text = build::GenerateConfigYAML(c.req, *tmpl);
    ASSERT_TRUE(text) << text.error().message();
    ExpectGolden(c.golden, *text);
  }
}

TEST_F(BuildFileTest, TemplateRefusals) {
  struct Case {
    std::string template_uuid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "模板ID不能为空"},
      {kMissingTemplate, "从数据库获取模板失败: template " + kMissingTemplate + " not found"},
      {kEmptyTemplate, "模板内容为空"},
  };
  for (const Case& c : cases) {
    auto req = Base(c.template_uuid);
    auto tmpl = build::ParseTemplate(req);
    ASSERT_FALSE(tmpl) << c.error;
    EXPECT_EQ(tmpl.error().message(), c.error);
  }
  for (const std::string& uuid : {kBrokenYamlTemplate, kListYamlTemplate}) {
    auto req = Base(uuid);
    auto tmpl = build::ParseTemplate(req);
    ASSERT_FALSE(tmpl) << uuid;
    EXPECT_TRUE(tmpl.error().message().starts_with("解析YAML模板失败: ")) << tmpl.error().message();
  }
}

}  // namespace
}  // namespace tamri
