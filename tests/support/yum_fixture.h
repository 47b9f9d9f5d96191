#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/common/http_server.h"

namespace tamri::testing {

// One RPM of a test repository; built empty (no files) with rpmbuild.
struct RpmSpec {
  std::string name;
  std::string version = "1.0";
  std::string release = "1";
  int epoch = 0;  // 0: no Epoch tag, as most packages have
  std::string arch = "noarch";
};

// One "data" element of repomd.xml.
struct RepomdEntry {
  std::string type = "primary_db";
  std::string href;
  std::string checksum_type = "sha256";
  std::string checksum;
  std::string open_checksum_type = "sha256";
  std::string open_checksum;
  int64_t size = 0;
  int64_t open_size = 0;
  int database_version = 10;  // negative: element left out
};

// A real yum repository in a temporary directory: RPMs built by rpmbuild from generated spec
// files, indexed by createrepo_c (with its SQLite databases). Throws when a tool fails.
class YumRepo {
 public:
  // `compress` is createrepo_c's --compress-type (gz, bz2, xz); `checksum` its --checksum
  // (sha256, sha).
  explicit YumRepo(const std::vector<RpmSpec>& packages, const std::string& compress = "bz2",
                   const std::string& checksum = "sha256");
  ~YumRepo();
  YumRepo(const YumRepo&) = delete;
  YumRepo& operator=(const YumRepo&) = delete;

  // The repository root (the base URL's directory).
  const std::string& root() const { return root_; }
  // The primary_db entry that createrepo_c wrote.
  const RepomdEntry& primary() const { return primary_; }
  // The repomd.xml that createrepo_c wrote.
  const std::string& original_repomd() const { return original_repomd_; }

  std::string Read(const std::string& rel) const;
  void Write(const std::string& rel, const std::string& content) const;
  // Replaces repodata/repomd.xml with one listing `entries` in order.
  void WriteRepomd(const std::vector<RepomdEntry>& entries) const;
  // Decompresses the primary database with the command-line tool into `dest`.
  void UnpackPrimary(const std::string& dest) const;

  // Answers GET <prefix>/<path> with the file under the root, 404 otherwise.
  fakes::HttpResponse Serve(const fakes::HttpRequest& req, const std::string& prefix = "") const;

 private:
  std::string dir_;
  std::string root_;
  RepomdEntry primary_;
  std::string original_repomd_;
};

std::string RepomdXml(const std::vector<RepomdEntry>& entries);
// Writes a repository under `root` (repodata/repomd.xml and a gzip-compressed primary database)
// whose package list is that of tests/fixtures/yum/make_large_primary.py --lean for `packages`
// packages from `seed`: many packages without building an RPM.
void WriteGeneratedRepo(const std::string& root, int packages, int seed);
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
// Runs a shell command; throws with its output when it fails.
void RunCommand(const std::string& command);

class TestDatabase;
// The live packages of a source as its count, then "name version release epoch" lines, sorted:
// two catalogues compare equal exactly when they hold the same packages.
std::string LivePackages(const TestDatabase& db, int64_t repo_id);

// Serves the files of a repository directory under /repo/; the directory can be switched while
// the server runs (a repository changing between syncs).
class RepoDirServer {
 public:
  RepoDirServer();
  void Serve(const std::string& root);
  std::string url() const { return server_.base_url() + "/repo/"; }

 private:
  std::mutex mu_;
  std::string root_;
  fakes::HttpServer server_;
};

}  // namespace tamri::testing
