// The registry client against a real registry (docker-registry with TLS from the test CA and
// htpasswd or token authentication), with skopeo reading the archives it writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "clients/httpclient/http_client.h"
#include "clients/registry/client.h"
#include "clients/registry/digest.h"
#include "fakes/registry/fake_harbor.h"
#include "fakes/registry/fake_token_server.h"
#include "support/registry_fixture.h"
#include "support/test_support.h"
#include "support/yum_fixture.h"

namespace tamri {
namespace {

namespace rc = registry_client;
using testing::RegistryFixture;
using testing::TestImage;
using testing::TestIndex;

// Returns an owning string, so callers can append a suffix such as ".tar.gz" or build a path from
// the result without minding the lifetime of the digest it came from.
std::string Hex(const std::string& digest) { return std::string(rc::DigestHex(digest)); }

// The fixture shares one registry across the suite, because starting it and pushing the images for
// each test would be slow. Tests read the shared images through s_; a test that damages stored
// content pushes images of its own first.
class RegistryClientTest : public ::testing::Test {
 protected:
  // Member order matters here: the registry is constructed first, and the images come before the
  // indexes, which are built from pointers to them. Moving an index above its children would hand
  // it objects that do not exist yet.
  struct Images {
    RegistryFixture registry;
    // Layers past 4 MiB take the path where hashing and writing run on a second thread.
    TestImage docker = TestImage::Make(false, 2, 5 << 20);
    TestImage oci = TestImage::Make(true, 1, 30000);
    TestImage nested = TestImage::Make(false, 1, 20000);
    TestImage oci_amd = TestImage::Make(true, 2, 20000, "amd64");
    TestImage oci_arm = TestImage::Make(true, 1, 20000, "arm64");
    TestImage docker_amd = TestImage::Make(false, 1, 20000, "amd64");
    TestImage docker_arm = TestImage::Make(false, 1, 20000, "arm64");
    // arm64 is listed before amd64 on purpose. A client that simply took the first child would
    // return the arm64 image, so the tests that expect oci_amd prove that the platform is
    // compared. The Docker list below uses the same order.
    TestIndex oci_index = TestIndex::Make(true, {{&oci_arm, "arm64"}, {&oci_amd, "amd64"}});
    TestIndex docker_list =
        TestIndex::Make(false, {{&docker_arm, "arm64"}, {&docker_amd, "amd64"}});
    // With no amd64 child, resolving this index has to fail even though the index itself is found.
    TestIndex arm_only = TestIndex::Make(true, {{&oci_arm, "arm64"}});

    // The children are pushed before the indexes that name them, since a registry may refuse an
    // index whose manifests it does not hold yet.
    Images() {
      docker.Push(registry, "proj/app", "v1");
      oci.Push(registry, "proj/app", "oci");
      nested.Push(registry, "proj/team/tool", "1.0");
      // No tag is passed for these four; the tests reach them through the indexes pushed under
      // idx, list and armonly.
      for (const TestImage* img : {&oci_amd, &oci_arm, &docker_amd, &docker_arm})
        img->Push(registry, "proj/multi");
      registry.PushManifest("proj/multi", "idx", oci_index.media_type, oci_index.body);
      registry.PushManifest("proj/multi", "list", docker_list.media_type, docker_list.body);
      registry.PushManifest("proj/multi", "armonly", arm_only.media_type, arm_only.body);
    }
  };
  // Owned by the suite and valid between SetUpTestSuite and TearDownTestSuite. It is a pointer so
  // that the registry starts when the suite runs and not during static initialisation.
  static inline Images* s_ = nullptr;

  static void SetUpTestSuite() { s_ = new Images(); }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  // An empty password selects the fixture's own, so this helper cannot express a log-in with an
  // empty password; pass any other text to get a refused one.
  static rc::RegistryAuth Auth(std::string password = "") {
    return {s_->registry.host(), s_->registry.user(),
            password.empty() ? s_->registry.password() : password, false};
  }
  // A client without the probes, for the read paths.
  static std::unique_ptr<rc::Client> Client(rc::RegistryAuth auth = Auth(),
                                            rc::TransportOptions options = {}) {
    // The default argument Auth() is evaluated at each call, so s_ is read after the suite has
    // been set up. Each call also makes a new transport, which keeps one test's tokens and log-ins
    // out of the next client.
    return rc::MakeClient(auth, rc::NewGcrClient(options), rc::NewHarborClient(auth));
  }
};

// Runs seven references through six read methods with one client. Each method must agree on the
// image that the reference resolves to, whether it was named by tag, by digest or through an
// index.
TEST_F(RegistryClientTest, ReadsImagesByEveryKindOfReference) {
  struct Case {
    std::string name;
    rc::ImageInfo info;
    const TestImage* image;      // the image the reference resolves to
    const std::string* listing;  // what GetRawManifestList returns
  };
  const Images& s = *s_;
  // The pointers borrow from s_, which outlives the table. The image and the listing differ for
  // the two index references: "idx" resolves to oci_amd, while its listing is the index body
  // itself. In "digest wins over tag" the tag oci names another image than the digest, so the
  // expected Docker manifest shows which field was used.
  std::vector<Case> cases = {
      {"docker tag", {"proj", "app", "v1", ""}, &s.docker, &s.docker.manifest},
      {"digest without prefix",
       {"proj", "app", "", Hex(s.docker.digest)},
       &s.docker,
       &s.docker.manifest},
      {"digest wins over tag",
       {"proj", "app", "oci", s.docker.digest},
       &s.docker,
       &s.docker.manifest},
      {"oci manifest", {"proj", "app", "oci", ""}, &s.oci, &s.oci.manifest},
      {"repository with slash", {"proj", "team/tool", "1.0", ""}, &s.nested, &s.nested.manifest},
      {"oci index by tag", {"proj", "multi", "idx", ""}, &s.oci_amd, &s.oci_index.body},
      {"docker list by digest",
       {"proj", "multi", "", s.docker_list.digest},
       &s.docker_amd,
       &s.docker_list.body},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = client->GetRawImageManifest(c.info);
    ASSERT_TRUE(raw) << raw.error().message();
    // Compared byte for byte, because a digest covers the exact bytes: a manifest parsed and
    // written out again could mean the same and still hash differently.
    EXPECT_EQ(*raw, c.image->manifest);
    auto manifest = client->GetImageManifest(c.info);
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_EQ(manifest->Layers.size(), c.image->layers.size());
    // Position matters as well as content, since layers are applied in order; comparing them as a
    // set would miss a swap.
    for (size_t i = 0; i < c.image->layers.size(); ++i)
      EXPECT_EQ(manifest->Layers[i].Digest, rc::Sha256Digest(c.image->layers[i]));
    EXPECT_EQ(manifest->Config.Digest, rc::Sha256Digest(c.image->config));
    auto config = client->GetRawImageConfig(c.info);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, c.image->config);
    auto parsed = client->GetImageConfig(c.info);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // This holds for the whole table: the index cases resolve to their amd64 child, and the other
    // images are expected to carry amd64 without naming an architecture when made.
    EXPECT_EQ(parsed->Architecture, "amd64");
    EXPECT_EQ(parsed->RootFS.DiffIDs, c.image->diff_ids);
    auto size = client->GetImageSize(c.info);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, c.image->Size());
    auto listing = client->GetRawManifestList(c.info);
    ASSERT_TRUE(listing) << listing.error().message();
    // For a reference to a single image the listing is that image's manifest; for an index it is
    // the index before any platform is chosen.
    EXPECT_EQ(*listing, *c.listing);
  }
}

// Checks that an error names the step that failed, keeps the underlying cause in its text and
// carries a kind that callers can branch on without reading the message.
TEST_F(RegistryClientTest, ReadFailuresCarryTheStepAndTheCause) {
  struct Case {
    std::string name;
    rc::ImageInfo info;
    std::string prefix;
    ErrorKind kind;
  };
  // The cases fail at successive stages. "App" breaks the rule that repository names are lower
  // case, and "abc" is far short of the 64 hex digits of a SHA-256, so both stop while the
  // reference is built. "nope" fails at the descriptor, and "armonly" is found but has no
  // linux/amd64 child.
  std::vector<Case> cases = {
      {"unknown tag",
       {"proj", "app", "nope", ""},
       "获取镜像描述符失败: GET https://",
       ErrorKind::NotFound},
      {"invalid repository",
       {"proj", "App", "v1", ""},
       "构建镜像引用失败: could not parse reference",
       ErrorKind::Invalid},
      {"short digest", {"proj", "app", "", "abc"}, "构建镜像引用失败: ", ErrorKind::Invalid},
      {"index without linux/amd64",
       {"proj", "multi", "armonly", ""},
       "获取镜像失败: no child with platform linux/amd64",
       ErrorKind::NotFound},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = client->GetRawImageManifest(c.info);
    ASSERT_FALSE(raw);
    EXPECT_TRUE(raw.error().message().starts_with(c.prefix)) << raw.error().message();
    EXPECT_TRUE(raw.error().Is(c.kind));
    // The size is computed from the manifest, so it must stop at the same step and report exactly
    // the same text.
    auto size = client->GetImageSize(c.info);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message(), raw.error().message());
  }
  auto unknown = client->GetRawManifestList({"proj", "app", "nope", ""});
  // The registry's own error code has to survive in the message, since it tells a missing manifest
  // apart from other failed requests.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().find("MANIFEST_UNKNOWN") != std::string::npos)
      << unknown.error().message();
  // The pull returns the cause itself, without a step prefix.
  auto pull = client->PullAndSaveImage({"proj", "App", "v1", ""}, "/nonexistent/x.tar");
  ASSERT_FALSE(pull);
  // The target path is unusable too, yet the reference error is the one reported: the reference is
  // checked before the output file matters.
  EXPECT_TRUE(pull.error().message().starts_with("could not parse reference"));
}

// Pulls to an archive, then checks it twice: skopeo must accept it and copy the image out, and the
// unpacked entries must equal what the registry stores.
TEST_F(RegistryClientTest, ArchiveRoundTripsThroughSkopeo) {
  testing::TempDir dir;
  auto client = Client();
  struct Case {
    std::string name;
    rc::ImageInfo info;
    const TestImage* image;
    std::vector<std::string> repo_tags;
  };
  // A pull by tag records host/repository:tag in the archive. A pull by digest has no tag to
  // record, so its list is expected to be empty.
  std::vector<Case> cases = {
      {"by tag", {"proj", "app", "v1", ""}, &s_->docker, {s_->registry.host() + "/proj/app:v1"}},
      {"index by digest", {"proj", "multi", "", s_->oci_index.digest}, &s_->oci_amd, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = dir.File(c.name + ".tar");
    auto pulled = client->PullAndSaveImage(c.info, archive);
    ASSERT_TRUE(pulled) << pulled.error().message();

    // An independent reader accepts the archive and copies the image out of it (checking every
    // layer against the configuration's diff IDs on the way).
    std::string inspected = dir.File(c.name + "-inspect.json");
    // Case names such as "by tag" put spaces into these paths, which is why each path in the shell
    // commands is quoted.
    testing::RunCommand(
        fmt::format("(skopeo inspect 'docker-archive:{}' > '{}')", archive, inspected));
    auto inspect = nlohmann::json::parse(testing::ReadFile(inspected));
    EXPECT_EQ(inspect["Architecture"], "amd64");
    EXPECT_EQ(inspect["Layers"].size(), c.image->layers.size());
    std::string copy = dir.File(c.name + "-copy");
    testing::RunCommand(fmt::format("skopeo copy 'docker-archive:{}' 'dir:{}'", archive, copy));
    // The copied files are looked up by diff ID, the digest of the uncompressed layer, while the
    // archive's own entries further down are named by the compressed digest. Mixing up the two
    // would make every lookup miss.
    for (const auto& diff_id : c.image->diff_ids)
      EXPECT_TRUE(std::filesystem::exists(copy + "/" + Hex(diff_id))) << diff_id;

    // The entries hold the registry's bytes as stored.
    std::string x = dir.File(c.name + "-x");
    std::filesystem::create_directories(x);
    testing::RunCommand(fmt::format("tar -xf '{}' -C '{}'", archive, x));
    auto manifest = nlohmann::json::parse(testing::ReadFile(x + "/manifest.json"));
    ASSERT_EQ(manifest.size(), 1u);
    // An empty vector converts to an empty JSON array, so for the digest case RepoTags must be []
    // and neither null nor absent.
    EXPECT_EQ(manifest[0]["RepoTags"], c.repo_tags);
    EXPECT_EQ(testing::ReadFile(x + "/" + manifest[0]["Config"].get<std::string>()),
              c.image->config);
    ASSERT_EQ(manifest[0]["Layers"].size(), c.image->layers.size());
    for (size_t i = 0; i < c.image->layers.size(); ++i) {
      std::string digest = rc::Sha256Digest(c.image->layers[i]);
      std::string name = manifest[0]["Layers"][i];
      EXPECT_EQ(name, Hex(digest) + ".tar.gz");
      // Reading the blob from the registry's storage shows that layers are passed through as they
      // are; unpacking and compressing them again would change the bytes and no longer fit the
      // digest in the name.
      EXPECT_EQ(testing::ReadFile(x + "/" + name),
                testing::ReadFile(s_->registry.BlobPath(digest)));
    }
  }
}

TEST_F(RegistryClientTest, ContentThatDoesNotMatchItsDigestIsRefused) {
  // Damage stays in the shared registry, so it is done to images pushed for this test. At 5 << 20,
  // or 5242880 bytes, the layers exceed the 4 MiB limit (4194304), so the mismatch has to be
  // noticed on the path with the second thread.
  TestImage layer_image = TestImage::Make(false, 2, 5 << 20);
  layer_image.Push(s_->registry, "proj/corrupt", "layer");
  // The run of sixteen letters is a marker that must turn up in the stored manifest: if it were
  // absent, find would return npos and the replace below would throw.
  TestImage manifest_image = TestImage::Make(true, 1, 1000, "amd64", "aaaaaaaaaaaaaaaa");
  manifest_image.Push(s_->registry, "proj/corrupt", "manifest");

  s_->registry.CorruptBlob(rc::Sha256Digest(layer_image.layers[1]));
  std::string stored = s_->registry.BlobPath(manifest_image.digest);
  std::string text = testing::ReadFile(stored);
  // The replacement has the same length, so the manifest stays valid JSON of the same size and the
  // digest is what gives the change away.
  text.replace(text.find("aaaaaaaaaaaaaaaa"), 16, "bbbbbbbbbbbbbbbb");
  testing::WriteFile(stored, text);

  auto client = Client();
  testing::TempDir dir;
  std::string archive = dir.File("corrupt.tar");
  auto pulled = client->PullAndSaveImage({"proj", "corrupt", "layer", ""}, archive);
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().Has(rc::kDigestMismatchTag)) << pulled.error().message();
  // A failed pull must not leave a file behind that a later step could take for a complete
  // archive.
  EXPECT_FALSE(std::filesystem::exists(archive));

  // By digest, the caller supplies the value to check against. By tag, the reference holds no
  // digest at all, and the altered manifest must still be refused.
  for (const rc::ImageInfo& info : {rc::ImageInfo{"proj", "corrupt", "", manifest_image.digest},
                                    rc::ImageInfo{"proj", "corrupt", "manifest", ""}}) {
    auto raw = client->GetRawImageManifest(info);
    ASSERT_FALSE(raw) << info.Tag;
    EXPECT_TRUE(raw.error().Has(rc::kDigestMismatchTag)) << raw.error().message();
  }
}

// NewClient contacts the registry before it returns, so bad log-ins and TLS trouble show up as its
// own error. Client() skips those probes, and the same problems appear at the first read.
TEST_F(RegistryClientTest, ProbesAndLogIn) {
  std::string host = s_->registry.host();
  auto ok = rc::NewClient(host, s_->registry.user(), s_->registry.password(), false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)->GetRawImageManifest({"proj", "app", "v1", ""}));

  auto refused = rc::NewClient(host, s_->registry.user(), "wrong", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("镜像仓库 {} 认证检查失败: 认证失败，状态码: 401", host));

  // Reads with a refused log-in fail on the first request.
  auto read = Client(Auth("wrong"))->GetRawImageManifest({"proj", "app", "v1", ""});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::Unauthenticated)) << read.error().message();
  EXPECT_NE(read.error().message().find("UNAUTHORIZED"), std::string::npos);

  // Outgoing TLS trusts the bundle named by SSL_CERT_FILE; without it the test CA is unknown,
  // unless verification is skipped.
  std::string bundle = std::getenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_FILE");
  // Everything that depends on the missing variable runs now and is merely stored. The assertions
  // wait until the variable is restored, because a failing ASSERT returns from the test at once
  // and would leave the later tests without their CA.
  auto untrusted = rc::NewClient(host, s_->registry.user(), s_->registry.password(), false);
  auto skipped = rc::NewClient(host, s_->registry.user(), s_->registry.password(), true);
  // Stays empty if the client could not be made; the ASSERT on skipped below guards the
  // dereference.
  std::optional<Result<std::string>> skipped_read;
  if (skipped) skipped_read = (*skipped)->GetRawImageManifest({"proj", "app", "v1", ""});
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with(
      fmt::format("镜像仓库 {} 连通性检查失败: 连接失败: ", host)))
      << untrusted.error().message();
  ASSERT_TRUE(skipped) << skipped.error().message();
  ASSERT_TRUE(*skipped_read) << skipped_read->error().message();
}

// Three tasks each get their own client from one factory. The counts afterwards show what the
// clients share (the connection and the accepted log-in) and what each one does again (the probe
// and the reads).
TEST_F(RegistryClientTest, FactoryClientsShareConnectionsAndLogIns) {
  // A front that records every request it forwards to the registry.
  fakes::FakeHarbor front({s_->registry.user(), s_->registry.password(), s_->registry.url()});
  ASSERT_TRUE(front.Start());
  // Atomic because the callback may run on a different thread from the test.
  std::atomic<int> connections{0};
  httpclient::Client::Options http;
  http.on_new_connection = [&](const std::string&) { ++connections; };
  rc::TransportOptions options;
  // The pool travels in the options, so the factory's clients and the separate transport made at
  // the end of the test use the same one.
  options.pool = std::make_shared<rc::ConnectionPool>(http);
  auto factory = rc::NewClientFactory(options);
  rc::RegistryAuth auth{front.url(), s_->registry.user(), s_->registry.password(), false};
  rc::ImageInfo image{"proj", "app", "", s_->docker.digest};
  // What the completion of one task reads per image, for three tasks in turn.
  for (int task = 0; task < 3; ++task) {
    auto client = factory->NewClient(auth);
    ASSERT_TRUE(client) << client.error().message();
    auto manifest = (*client)->GetImageManifest(image);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->Layers.size(), 2u);
    auto raw = (*client)->GetRawImageManifest(image);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, s_->docker.manifest);
    auto config = (*client)->GetRawImageConfig(image);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, s_->docker.config);
  }
  EXPECT_EQ(connections, 1) << "one kept-alive connection for every probe and read";
  // Each task should cost three successful GETs: one probe, one manifest for both manifest calls,
  // and one configuration blob. Three tasks give 3 of each, nine in all, plus the single 401 that
  // starts the log-in.
  int challenges = 0, probes = 0, manifests = 0, blobs = 0;
  for (const auto& c : front.calls()) {
    if (c.method != "GET") continue;
    if (c.status == 401) {
      ++challenges;
      continue;
    }
    EXPECT_EQ(c.status, 200) << c.raw_path;
    probes += c.raw_path == "/v2/";
    manifests += c.raw_path.find("/manifests/") != std::string::npos;
    blobs += c.raw_path.find("/blobs/") != std::string::npos;
  }
  EXPECT_EQ(challenges, 1) << "later reads send the accepted log-in at once";
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(manifests, 3) << "a manifest named by digest is fetched once per client";
  EXPECT_EQ(blobs, 3);

  // Another log-in to the same registry never gets the remembered one.
  auto other = rc::MakeClient({front.url(), s_->registry.user(), "wrong", false},
                              rc::NewGcrClient(options), nullptr)
                   ->GetRawImageManifest(image);
  // The user and the pool are the same and just the password differs, so a log-in remembered by
  // host or by user alone would wrongly let this read succeed.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrorKind::Unauthenticated)) << other.error().message();
}

TEST_F(RegistryClientTest, BearerTokenFromTheChallengeRealm) {
  testing::TempDir dir;
  fakes::FakeTokenServer tokens(dir.path(), s_->registry.user(), s_->registry.password());
  // The token server is started first, because the registry below is configured with its realm,
  // service, issuer and certificate.
  ASSERT_TRUE(tokens.Start());
  // A second registry over the same storage, asking for tokens instead of Basic log-ins.
  RegistryFixture token_registry({tokens.realm(), tokens.service(), tokens.issuer(),
                                  tokens.cert_file(), s_->registry.storage_dir()});
  rc::RegistryAuth auth{token_registry.host(), s_->registry.user(), s_->registry.password(), false};
  auto client = Client(auth);
  auto raw = client->GetRawImageManifest({"proj", "team/tool", "1.0", ""});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, s_->nested.manifest);
  std::string archive = dir.File("token.tar");
  auto pulled = client->PullAndSaveImage({"proj", "team/tool", "1.0", ""}, archive);
  ASSERT_TRUE(pulled) << pulled.error().message();

  // One token covers the manifest read and the whole pull. The scope must carry the full
  // repository path including its slash, and ask for pull alone.
  auto seen = tokens.requests();
  ASSERT_EQ(seen.size(), 1u) << "the client's later operations reuse the token";
  for (const auto& r : seen) {
    EXPECT_EQ(r.user, s_->registry.user());
    EXPECT_EQ(r.service, tokens.service());
    EXPECT_EQ(r.scope, "repository:proj/team/tool:pull");
    EXPECT_EQ(r.status, 200);
  }

  // Client() builds a new transport, so the token obtained above is not available and the wrong
  // password really reaches the token server. The message therefore names the realm's address and
  // not the registry's.
  auth.Password = "wrong";
  auto refused = Client(auth)->GetRawImageManifest({"proj", "team/tool", "1.0", ""});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::Unauthenticated)) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with(
      fmt::format("获取镜像描述符失败: GET {}: UNAUTHORIZED", tokens.realm())))
      << refused.error().message();
}

// Only the blob request is disturbed: the manifest is read normally, so the pull is already under
// way when it stalls and has to clean up after itself.
TEST_F(RegistryClientTest, StalledRegistryEndsThePull) {
  fakes::FakeHarbor front({s_->registry.user(), s_->registry.password(), s_->registry.url()});
  ASSERT_TRUE(front.Start());
  front.FailNext("GET", "/blobs/sha256:", 0);
  rc::RegistryAuth auth{front.url(), s_->registry.user(), s_->registry.password(), false};
  testing::TempDir dir;
  std::string archive = dir.File("stalled.tar");
  auto started = std::chrono::steady_clock::now();
  // The limits are cut to five seconds and one second so that the test ends quickly; the
  // ten-second bound below leaves room for a slow machine while still catching a pull that hangs.
  auto pulled = Client(auth, {std::chrono::seconds(5), std::chrono::seconds(1)})
                    ->PullAndSaveImage({"proj", "app", "v1", ""}, archive);
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().Has(httpclient::kTimeoutTag)) << pulled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(archive));
}

}  // namespace
}  // namespace tamri
