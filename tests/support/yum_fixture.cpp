/*
 * Builds yum repositories on disk and serves them to the code under test. YumRepo turns package
 * specs into real RPMs and has createrepo_c index them, then remembers the resulting repomd.xml
 * and its primary database entry, while WriteGeneratedRepo gets a database from a script instead.
 * Tests can afterwards replace files or the index. YumRepo::Serve and RepoDirServer read from disk
 * on every file request, so such changes show up in the next answer. Failing commands and
 * unreadable files throw.
 */
#include "support/yum_fixture.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace tamri::testing {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Unlike ReadFile, this throws, so a missing file is not mistaken for an empty one.
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // The stream keeps its error state, so a failed open is caught here too.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  // Large enough for any digest; `len` receives the real size, such as 20 bytes for SHA-1 (40 hex
  // digits) or 32 for SHA-256 (64).
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// The %files section is empty but has to be there, since rpmbuild writes no binary package without
// it. The Epoch line is left out for 0 or less.
std::string SpecFile(const RpmSpec& p) {
  std::string epoch = p.epoch > 0 ? fmt::format("Epoch: {}\n", p.epoch) : "";
  return fmt::format(
      "Name: {}\nVersion: {}\nRelease: {}\n{}Summary: test package {}\nLicense: MIT\n"
      "BuildArch: {}\n\n%description\nTest package.\n\n%files\n",
      p.name, p.version, p.release, epoch, p.name, p.arch);
}

RepomdEntry ParsePrimary(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) throw std::runtime_error("createrepo_c wrote bad XML");
  for (auto data : doc.child("repomd").children("data")) {
    // Picks the SQLite form of the package list, not the XML one, which has the type "primary".
    if (std::string(data.attribute("type").value()) != "primary_db") continue;
    RepomdEntry e;
    // pugixml returns empty handles for absent elements, so a missing one reads as "" or 0 rather
    // than throwing.
    e.href = data.child("location").attribute("href").value();
    e.checksum_type = data.child("checksum").attribute("type").value();
    e.checksum = data.child("checksum").text().get();
    e.open_checksum_type = data.child("open-checksum").attribute("type").value();
    e.open_checksum = data.child("open-checksum").text().get();
    e.size = data.child("size").text().as_llong();
    e.open_size = data.child("open-size").text().as_llong();
    e.database_version = data.child("database_version").text().as_int();
    return e;
  }
  throw std::runtime_error("createrepo_c wrote no primary_db");
}

}  // namespace

void RunCommand(const std::string& command) {
  std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // pclose returns a wait status, not the bare exit code: a command that exits with 1 is reported
  // as 256.
  if (rc != 0) throw std::runtime_error(fmt::format("`{}` failed ({}): {}", command, rc, out));
}

std::string Sha256Hex(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha1Hex(std::string_view data) { return Digest(EVP_sha1(), data); }

// The revision and timestamps are fixed, so the output depends on the entries alone. Values are
// inserted without XML escaping and must not contain markup characters.
std::string RepomdXml(const std::vector<RepomdEntry>& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\" "
      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">\n"
      "  <revision>1700000000</revision>\n";
  for (const auto& e : entries) {
    xml += fmt::format(
        "  <data type=\"{}\">\n"
        "    <checksum type=\"{}\">{}</checksum>\n"
        "    <open-checksum type=\"{}\">{}</open-checksum>\n"
        "    <location href=\"{}\"/>\n"
        "    <timestamp>1700000000</timestamp>\n"
        "    <size>{}</size>\n"
        "    <open-size>{}</open-size>\n",
        e.type, e.checksum_type, e.checksum, e.open_checksum_type, e.open_checksum, e.href, e.size,
        e.open_size);
    // A negative version drops the element, which lets a test describe metadata without one.
    if (e.database_version >= 0)
      xml += fmt::format("    <database_version>{}</database_version>\n", e.database_version);
    xml += "  </data>\n";
  }
  xml += "</repomd>\n";
  return xml;
}

void WriteGeneratedRepo(const std::string& root, int packages, int seed) {
  fs::create_directories(root + "/repodata");
  std::string unpacked = root + "/primary.sqlite";
  std::string packed = root + "/repodata/generated-primary.sqlite.gz";
  RunCommand(fmt::format("python3 '{}/yum/make_large_primary.py' '{}' --packages {} --seed {} --lean",
                         TAMRI_FIXTURE_DIR, unpacked, packages, seed));
  RunCommand(fmt::format("gzip -1 -c '{}' > '{}'", unpacked, packed));
  // The index needs a checksum and size of both forms: the open values describe the unpacked
  // database, the plain ones the gzip file. Both are read before the unpacked copy is removed.
  std::string open_data = Slurp(unpacked);
  std::string data = Slurp(packed);
  fs::remove(unpacked);
  RepomdEntry e;
  e.href = "repodata/generated-primary.sqlite.gz";
  e.checksum = Sha256Hex(data);
  e.open_checksum = Sha256Hex(open_data);
  e.size = static_cast<int64_t>(data.size());
  e.open_size = static_cast<int64_t>(open_data.size());
  Spit(root + "/repodata/repomd.xml", RepomdXml({e}));
}

YumRepo::YumRepo(const std::vector<RpmSpec>& packages, const std::string& compress,
                 const std::string& checksum) {
  std::string tmpl = (fs::temp_directory_path() / "tamri-yumrepo-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The repository and the build tree are siblings, so specs and build leftovers are neither
  // indexed nor served.
  root_ = dir_ + "/repo";
  fs::create_directories(root_);
  fs::create_directories(dir_ + "/build");
  for (const auto& p : packages) {
    // Two releases of one version share this file name. That works because each package is built
    // before the next spec is written.
    std::string spec = fmt::format("{}/build/{}-{}.spec", dir_, p.name, p.version);
    Spit(spec, SpecFile(p));
    // _topdir and _tmppath keep rpmbuild's working files in the build tree, and _rpmdir sends the
    // finished packages to the repository root. Build-id links are turned off so that packages
    // hold no extra files.
    RunCommand(fmt::format(
        "rpmbuild -bb --quiet --define '_topdir {0}/build' --define '_tmppath {0}/build/tmp' "
        "--define '_rpmdir {1}' --define '_build_id_links none' '{2}'",
        dir_, root_, spec));
  }
  // --database is required: without the SQLite files ParsePrimary finds no primary_db and throws.
  RunCommand(fmt::format("createrepo_c --quiet --database --compress-type={} --checksum={} '{}'",
                         compress, checksum, root_));
  // Captured before a test can change anything. primary_ goes on describing this original index
  // after WriteRepomd, and UnpackPrimary relies on that.
  original_repomd_ = Read("repodata/repomd.xml");
  primary_ = ParsePrimary(original_repomd_);
}

YumRepo::~YumRepo() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string YumRepo::Read(const std::string& rel) const { return Slurp(root_ + "/" + rel); }

void YumRepo::Write(const std::string& rel, const std::string& content) const {
  Spit(root_ + "/" + rel, content);
}

void YumRepo::WriteRepomd(const std::vector<RepomdEntry>& entries) const {
  Write("repodata/repomd.xml", RepomdXml(entries));
}

void YumRepo::UnpackPrimary(const std::string& dest) const {
  // Follows the suffix createrepo_c gave the file; anything other than .xz or .gz is treated as
  // bzip2.
  std::string tool = primary_.href.ends_with(".xz")   ? "xz"
                     : primary_.href.ends_with(".gz") ? "gzip"
                                                      : "bzip2";
  RunCommand(fmt::format("{} -dc '{}/{}' > '{}'", tool, root_, primary_.href, dest));
}

fakes::HttpResponse YumRepo::Serve(const fakes::HttpRequest& req, const std::string& prefix) const {
  // Paths with ".." are refused because they could lead out of the repository root.
  if ((req.method != "GET" && req.method != "HEAD") || !req.path.starts_with(prefix + "/") ||
      req.path.find("..") != std::string::npos) {
    return fakes::HttpResponse::Text(404, "404 page not found\n");
  }
  // `prefix` has no trailing slash: with "/repo", the path "/repo/repodata/repomd.xml" leaves
  // "/repodata/repomd.xml" to append to the root.
  std::string file = root_ + req.path.substr(prefix.size());
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fakes::HttpResponse::Text(404, "404 page not found\n");
  return fakes::HttpResponse{200, {{"Content-Type", "application/octet-stream"}}, Slurp(file)};
}

std::string LivePackages(const TestDatabase& db, int64_t repo_id) {
  // The first line is the count, followed by one "name version release epoch" line per package in
  // a fixed order, so tests can compare the whole text. string_agg is NULL over no rows and would
  // turn the entire result NULL; coalesce makes it "0" and an empty line instead.
  return db.Query(fmt::format(
      "SELECT count(*) || E'\\n' || coalesce(string_agg(name || ' ' || version || ' ' || release "
      "|| ' ' || epoch, E'\\n' ORDER BY name, version, release, epoch), '') FROM packages "
      "WHERE repo_id = {} AND deleted_at IS NULL",
      repo_id));
}

RepoDirServer::RepoDirServer()
    : server_([this](const fakes::HttpRequest& req) {
        std::string root;
        {
          // The root is copied under the lock and files are read after releasing it. One request
          // thus uses a single root throughout, even if Serve switches it meanwhile.
          std::lock_guard lock(mu_);
          root = root_;
        }
        if (req.path == "/repo/") return fakes::HttpResponse::Text(200, "index");
        if (!req.path.starts_with("/repo/") || req.path.find("..") != std::string::npos)
          return fakes::HttpResponse::Text(404, "not found");
        // Dropping five characters removes "/repo" and keeps the slash, so "/repo/a.xml" becomes
        // "/a.xml" below the root.
        std::string file = root + req.path.substr(5);
        if (!std::filesystem::is_regular_file(file))
          return fakes::HttpResponse::Text(404, "not found");
        return fakes::HttpResponse::Text(200, ReadFile(file));
      }) {
  server_.Start();
}

void RepoDirServer::Serve(const std::string& root) {
  // Can be called while the server is running; requests that have already copied the old root
  // finish with it.
  std::lock_guard lock(mu_);
  root_ = root;
}

}  // namespace tamri::testing
