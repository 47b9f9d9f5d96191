// Download, verification and unpacking of a repository database in one pass: the compressed
// bytes are written to disk, hashed and fed to the decompressor as they arrive, and the
// decompressed bytes are hashed and written on a second thread behind the decompressor. Failures are reported in the order of
// the steps (download, checksum, version, format, unpacking, open-checksum) even though the
// work overlaps, and no unverified unpacked file is left behind.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <utility>

#include "clients/httpclient/http_client.h"
#include "clients/yum/decompress.h"
#include "clients/yum/fetch_util.h"
#include "clients/yum/repo.h"
#include "core/log.h"

namespace tamri::yum {
namespace {

using namespace internal;

const char* InitName(Compression c) { return c == Compression::Xz ? "xz" : "gzip"; }

// Hashing and writing of the unpacked bytes on a thread of their own, behind the
// decompression: the two together then take little more than the decompression alone.
class WriteBehind {
 public:
  WriteBehind(OutFile* out, Hasher* hash) : out_(out), hash_(hash) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WriteBehind() { (void)Close(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Copies the bytes; the writer's first failure, when there was one.
  Result<void> Write(std::string_view data) {
    pending_.append(data);
    if (pending_.size() >= kBlock) return Push();
    std::lock_guard lock(mu_);
    if (error_) return Fail(*error_);
    return {};
  }

  // Drops what is not written yet and waits for the writer (the file is about to be removed).
  void Abort() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      queue_.clear();
      closing_ = true;
    }
    pending_.clear();
    cv_.notify_all();
    space_.notify_all();
    thread_.join();
  }

  // Writes what is left and waits for the writer; its first failure, when there was one.
  Result<void> Close() {
    if (!thread_.joinable()) return error_ ? Result<void>(Fail(*error_)) : Result<void>();
    (void)Push();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kMaxQueued = 8;

  Result<void> Push() {
    std::unique_lock lock(mu_);
    if (!pending_.empty() && !error_) {
      space_.wait(lock, [&] { return queue_.size() < kMaxQueued || error_; });
      if (!error_) {
        queue_.push_back(std::move(pending_));
        cv_.notify_all();
      }
    }
    pending_ = std::string();
    pending_.reserve(kBlock + (64 << 10));
    if (error_) return Fail(*error_);
    return {};
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::string block = std::move(queue_.front());
      queue_.pop_front();
      space_.notify_all();
      lock.unlock();
      if (hash_) hash_->Update(block);
      auto r = out_->Write(block);
      lock.lock();
      if (!r && !error_) {
        error_ = r.error();
        queue_.clear();
        space_.notify_all();
      }
    }
  }

  OutFile* out_;
  Hasher* hash_;
  std::string pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

// State of one database transfer.
struct Pass {
  const RepoDatabase* db = nullptr;
  const FetchOptions* options = nullptr;
  std::string local_path;
  std::string output_path;

  OutFile compressed;
  std::optional<Error> create_error;    // the cache file could not be created
  std::optional<Error> download_error;  // writing it or a limit failed
  int64_t received = 0;
  std::optional<Hasher> compressed_hash;

  // Unpacking runs while the transfer lasts when the version and the format allow it.
  bool unpack = false;
  Compression compression = Compression::Gzip;
  std::unique_ptr<Decompressor> decompressor;
  OutFile output;
  std::optional<Error> output_create_error;
  std::optional<Error> init_error;    // the decompressor or the stream header failed
  std::optional<Error> unpack_error;  // damaged data, a write failure or a size limit
  int64_t written = 0;
  std::optional<Hasher> output_hash;
  // Declared last: stopped before the file and the hash it uses go away.
  std::unique_ptr<WriteBehind> writer;

  int64_t DownloadLimit() const {
    int64_t limit = options->max_database_bytes;
    if (db->Size > 0 && db->Size < limit) limit = db->Size;
    return limit;
  }
  int64_t UnpackLimit() const {
    int64_t limit = options->max_database_bytes;
    if (db->OpenSize > 0 && db->OpenSize < limit) limit = db->OpenSize;
    return limit;
  }

  Result<void> Sink(std::string_view data) {
    if (options->stop.stop_requested()) return Fail("unpacking stopped");
    written += static_cast<int64_t>(data.size());
    if (written > UnpackLimit()) {
      return Fail(fmt::format("decompressed database exceeds {} bytes", UnpackLimit()));
    }
    return writer->Write(data);
  }

  // Creates the unpacked file and its writer on first use.
  bool OpenOutput() {
    if (output.is_open()) return true;
    if (auto r = output.Create(output_path, 0666); !r) {
      output_create_error = r.error();
      return false;
    }
    writer = std::make_unique<WriteBehind>(&output, output_hash ? &*output_hash : nullptr);
    return true;
  }

  void Feed(std::string_view chunk) {
    if (!unpack || init_error || unpack_error || output_create_error) return;
    if (!OpenOutput()) return;
    auto r = decompressor->Write(chunk, [this](std::string_view d) { return Sink(d); });
    if (!r) RecordUnpackError(r.error());
  }

  void FinishUnpack() {
    if (!unpack || init_error || unpack_error || output_create_error) return;
    if (!OpenOutput()) return;
    auto r = decompressor->Finish([this](std::string_view d) { return Sink(d); });
    if (!r) {
      RecordUnpackError(r.error());
      return;
    }
    if (auto w = writer->Close(); !w) {
      unpack_error = w.error();
      return;
    }
    if (auto c = output.Close(); !c) unpack_error = c.error();
  }

  void RecordUnpackError(Error e) {
    if (decompressor->header_error() && compression != Compression::Bzip2)
      init_error = std::move(e);
    else
      unpack_error = std::move(e);
  }

  bool OnBody(std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    if (received > DownloadLimit()) {
      download_error = Error(fmt::format("database download exceeds {} bytes", DownloadLimit()));
      return false;
    }
    if (!compressed.is_open()) {
      if (auto r = compressed.Create(local_path, 0666); !r) {
        create_error = r.error();
        return false;
      }
    }
    if (auto r = compressed.Write(chunk); !r) {
      download_error = r.error();
      return false;
    }
    if (compressed_hash) compressed_hash->Update(chunk);
    Feed(chunk);
    return true;
  }
};

}  // namespace

Result<void> RepoCache::DownloadDatabase(const RepoDatabase& db) {
  static const Log log = NewLogger("yum");
  auto started = std::chrono::steady_clock::now();

  Pass pass;
  pass.db = &db;
  pass.options = &Options;
  std::string name = BaseName(db.Location);
  pass.local_path = JoinPath(Path, name);
  std::string url = urljoin({Repo.BaseURL, db.Location});

  auto zhash = Hasher::New(db.Checksum.Type);
  if (zhash) pass.compressed_hash = std::move(*zhash);
  auto ohash = Hasher::New(db.OpenChecksum.Type);
  if (ohash) pass.output_hash = std::move(*ohash);

  bool version_ok = db.DatabaseVersion == 10 || db.DatabaseVersion == 0;
  std::string gen_name = db.Type + (db.DatabaseVersion == 10 ? ".sqlite" : ".xml");
  pass.output_path = JoinPath(Path, "gen/" + gen_name);
  auto compression = CompressionFromName(pass.local_path);
  std::optional<Error> new_error;
  // Unpacking while downloading is pointless when the compressed checksum cannot be checked.
  if (version_ok && compression && zhash) {
    pass.compression = *compression;
    auto d = Decompressor::New(*compression);
    if (d) {
      pass.decompressor = std::move(*d);
      pass.unpack = true;
    } else {
      new_error = d.error();
    }
  }

  auto fail = [&](Error e) -> Result<void> {
    if (pass.writer) pass.writer->Abort();
    pass.output.Remove();
    return Fail(std::move(e));
  };

  if (name.empty()) {
    return fail(Error(fmt::format("Error creating cache file for {} database: invalid location {}",
                                  db, db.Location)));
  }

  httpclient::Request req = BaseRequest(Repo, Options, url);
  req.on_body = [&pass](std::string_view chunk) { return pass.OnBody(chunk); };
  httpclient::Client client;
  auto resp = client.Do(req);
  if (!resp) {
    if (pass.create_error) {
      return fail(Wrapf(*pass.create_error, "Error creating cache file for {} database: {}", db,
                        *pass.create_error));
    }
    Error cause =
        pass.download_error ? *pass.download_error : RedactedClientError(resp.error(), req.url);
    return fail(Wrapf(cause, "Error downloading {} database: {}", db, cause));
  }
  if (resp->status != 200) {
    // The body was an error page, not the database.
    pass.compressed.Remove();
    return fail(
        Error(fmt::format("Bad response code downloading {} database: {}", db, resp->status_text)));
  }
  if (!pass.compressed.is_open()) {
    // An empty body: the file still has to exist.
    if (auto r = pass.compressed.Create(pass.local_path, 0666); !r) {
      return fail(Wrapf(r.error(), "Error creating cache file for {} database: {}", db, r.error()));
    }
  }
  if (auto r = pass.compressed.Close(); !r)
    return fail(Wrapf(r.error(), "Error downloading {} database: {}", db, r.error()));

  if (!zhash) {
    return fail(
        Wrapf(zhash.error(), "Error opening downloaded {} database: {}", db, zhash.error()));
  }
  if (auto r = pass.compressed_hash->Verify(db.Checksum.Hash); !r) {
    return fail(Error::Wrap(
        fmt::format("Database {} was download but failed checksum validation", db), r.error()));
  }
  if (!version_ok) {
    return fail(
        Error(fmt::format("Unsupported database version for {}: {}", db, db.DatabaseVersion)));
  }
  if (!compression) {
    return fail(Error(
        fmt::format("Unsupported compression format for {} database: {}", db, pass.local_path)));
  }
  if (new_error) {
    if (*compression == Compression::Bzip2)
      return fail(Wrapf(*new_error, "Error decompressing {} database: {}", db, *new_error));
    return fail(Wrapf(*new_error, "Error initializing {} decompression: {}", InitName(*compression),
                      *new_error));
  }
  pass.FinishUnpack();
  if (pass.output_create_error) {
    return fail(Wrapf(*pass.output_create_error, "Error creating output file for {} database: {}",
                      db, *pass.output_create_error));
  }
  if (pass.init_error) {
    return fail(Wrapf(*pass.init_error, "Error initializing {} decompression: {}",
                      InitName(*compression), *pass.init_error));
  }
  if (pass.unpack_error) {
    return fail(
        Wrapf(*pass.unpack_error, "Error decompressing {} database: {}", db, *pass.unpack_error));
  }
  if (!pass.output_hash) {
    return fail(
        Wrapf(ohash.error(), "Error validating checksum for {} database: {}", db, ohash.error()));
  }
  if (auto r = pass.output_hash->Verify(db.OpenChecksum.Hash); !r) {
    return fail(Error::Wrap(fmt::format("Decompressed {} database failed checksum validation", db),
                            r.error()));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  log.Debugf("fetched {} database: {} bytes, {} bytes unpacked, {} ms", db.Type, pass.received,
             pass.written, ms.count());
  return {};
}

}  // namespace tamri::yum
