#include "core/log.h"
#include "core/source_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/strings.h"

namespace tamri {
namespace {

struct Sink {
  std::mutex mu;
  // Read by every log call without the lock; tests change it while other threads log.
  std::atomic<LogLevel> level{LogLevel::Info};
  std::function<void(std::string_view)> writer;
  std::unique_ptr<RotateWriter> file;
};

Sink* g_sink = nullptr;
std::once_flag g_sink_once;

LogLevel ParseLevel(std::string level) {
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (level == "debug") return LogLevel::Debug;
  if (level == "warn") return LogLevel::Warn;
  if (level == "error") return LogLevel::Error;
  return LogLevel::Info;
}

void WriteStdout(std::string_view line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

Sink& GetSink() {
  std::call_once(g_sink_once, [] {
    auto* sink = new Sink();
    const Config& cfg = GetConfig();
    LogConfig lc = cfg.Logging.value_or(LogConfig{});
    sink->level.store(ParseLevel(lc.Level), std::memory_order_relaxed);
    if (lc.Output == "file" && !lc.LogFile.empty()) {
      std::string err;
      sink->file = RotateWriter::Create(lc.LogFile, lc, &err);
      if (!sink->file) {
        fmt::print("failed to create rotate writer: {}\n", err);
        fflush(stdout);
        std::_Exit(1);
      }
      RotateWriter* w = sink->file.get();
      sink->writer = [w](std::string_view line) { w->Write(line); };
    } else {
      sink->writer = WriteStdout;
    }
    g_sink = sink;
  });
  return *g_sink;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = v[i];
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(v, i);
    if (n == 0) return true;
    // C1 controls (U+0080..U+009F) are not printable.
    if (n == 2 && static_cast<unsigned char>(v[i]) == 0xC2 &&
        static_cast<unsigned char>(v[i + 1]) < 0xA0)
      return true;
    i += n;
  }
  return false;
}

std::string LocalTimeRFC3339Millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  out += fmt::format(".{:03d}", ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string_view RelativeSource(const char* file) {
  std::string_view f(file);
  std::string_view root(TAMRI_SOURCE_DIR);
  if (f.starts_with(root)) {
    f.remove_prefix(root.size());
    return f;
  }
  // A build that compiles with paths relative to its build directory (ccache's base_dir does).
  while (f.starts_with("../") || f.starts_with("./")) f.remove_prefix(f.starts_with("./") ? 2 : 3);
  return f;
}

void AppendLogValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    unsigned char c = v[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(v, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(v.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

bool MaskURLPasswords(std::string_view text, std::string* out) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  bool masked = false;
  size_t copied = 0;
  for (; scheme_end != std::string_view::npos; scheme_end = text.find("://", scheme_end + 3)) {
    size_t host = scheme_end + 3;
    // The authority runs to the path, query or fragment, or to where the URL ends in the text.
    size_t end = host;
    while (end < text.size() && !std::strchr("/?#\"'<> \t\r\n", text[end])) ++end;
    std::string_view authority = text.substr(host, end - host);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    if (!masked) out->clear();
    out->append(text.substr(copied, host + colon + 1 - copied));
    out->append("xxxxx");
    copied = host + at;
    masked = true;
  }
  if (masked) out->append(text.substr(copied));
  return masked;
}

std::string MaskURLPasswords(std::string_view text) {
  std::string out;
  return MaskURLPasswords(text, &out) ? out : std::string(text);
}

std::string FormatLogLine(std::chrono::system_clock::time_point t, LogLevel level,
                          std::string_view source, std::string_view msg, std::string_view module,
                          LogAttrs attrs) {
  std::string masked;
  auto safe = [&masked](std::string_view v) {
    return MaskURLPasswords(v, &masked) ? std::string_view(masked) : v;
  };
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += LocalTimeRFC3339Millis(t);
  line += " level=";
  line += LevelName(level);
  line += " source=";
  AppendLogValue(line, source);
  line += " msg=";
  AppendLogValue(line, safe(msg));
  line += " module=";
  AppendLogValue(line, module);
  for (const auto& [k, v] : attrs) {
    line.push_back(' ');
    AppendLogValue(line, k);
    line.push_back('=');
    AppendLogValue(line, safe(v));
  }
  return line;
}

bool Log::Enabled(LogLevel level) {
  return level >= GetSink().level.load(std::memory_order_relaxed);
}

void Log::Write(LogLevel level, std::string_view msg, LogAttrs attrs,
                const std::source_location& loc) const {
  Sink& sink = GetSink();
  if (level < sink.level.load(std::memory_order_relaxed)) return;
  std::string source = fmt::format("{}:{}", RelativeSource(loc.file_name()), loc.line());
  std::string line =
      FormatLogLine(std::chrono::system_clock::now(), level, source, msg, module_, attrs);
  line.push_back('\n');
  std::lock_guard lock(sink.mu);
  sink.writer(line);
}

void Log::Fatal(std::string_view msg, LogAttrs attrs, std::source_location loc) const {
  Write(LogLevel::Error, msg, attrs, loc);
  fflush(stdout);
  fflush(stderr);
  std::_Exit(1);
}

Log NewLogger(std::string_view component) {
  GetSink();
  return Log(std::string(component));
}

void SetLogWriterForTesting(std::function<void(std::string_view)> writer, LogLevel level) {
  Sink& sink = GetSink();
  std::lock_guard lock(sink.mu);
  sink.writer = writer ? std::move(writer) : WriteStdout;
  sink.level.store(level, std::memory_order_relaxed);
}

// ---- RotateWriter ----

std::unique_ptr<RotateWriter> RotateWriter::Create(const std::string& path, const LogConfig& cfg,
                                                   std::string* error, Clock clock) {
  std::unique_ptr<RotateWriter> w(new RotateWriter());
  w->filename_ = path;
  w->strategy_ = cfg.RotationStrategy;
  w->max_backups_ = cfg.MaxBackups;
  w->max_size_ = cfg.MaxSizeMB > 0 ? static_cast<int64_t>(cfg.MaxSizeMB) * 1048576 : 0;
  w->clock_ = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
  if (!cfg.RotationInterval.empty() &&
      !ParseDuration(cfg.RotationInterval, &w->rotation_interval_)) {
    if (error) *error = fmt::format("time: invalid duration \"{}\"", cfg.RotationInterval);
    return nullptr;
  }
  if (!w->Open(error)) return nullptr;
  return w;
}

RotateWriter::~RotateWriter() { Close(); }

bool RotateWriter::Open(std::string* error) {
  std::error_code ec;
  std::filesystem::path p(filename_);
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (!ec) ::chmod(p.parent_path().c_str(), 0755);
  }
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = fmt::format("open {}: {}", filename_, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = fmt::format("stat {}: {}", filename_, std::strerror(errno));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  current_size_ = st.st_size;
  last_rotate_ = clock_();
  return true;
}

bool RotateWriter::RotationDue(size_t incoming) const {
  if (strategy_ == "size") return current_size_ + static_cast<int64_t>(incoming) > max_size_;
  if (strategy_ == "time") return clock_() - last_rotate_ > rotation_interval_;
  return false;
}

long RotateWriter::Write(std::string_view data, std::string* error) {
  std::lock_guard lock(lock_);
  if (fd_ < 0 || RotationDue(data.size())) {
    std::string err;
    if (!Rotate(&err)) {
      if (error) *error = err;
      return -1;
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      current_size_ += static_cast<int64_t>(done);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  current_size_ += static_cast<int64_t>(done);
  return static_cast<long>(done);
}

bool RotateWriter::Rotate(std::string* error) {
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && errno != EINTR) {
      fd_ = -1;
      if (error) *error = std::strerror(errno);
      // Keep logging: reopen the live file rather than failing every later write.
      std::string ignored;
      Open(&ignored);
      return false;
    }
    fd_ = -1;
  }
  std::time_t tt = std::chrono::system_clock::to_time_t(clock_());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::string target = filename_ + "." + stamp;
  // Two rotations in one second must not overwrite the first backup.
  for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n) {
    target = fmt::format("{}.{}.{}", filename_, stamp, n);
  }
  if (::rename(filename_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    if (error) *error = fmt::format("rename {} {}: {}", filename_, target, std::strerror(errno));
    std::string ignored;
    Open(&ignored);
    return false;
  }
  if (max_backups_ > 0) CleanBackups();
  if (!Open(error)) return false;
  current_size_ = 0;
  return true;
}

void RotateWriter::CleanBackups() {
  std::filesystem::path p(filename_);
  std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  std::string prefix = p.filename().string() + ".";
  struct Candidate {
    std::filesystem::path path;
    std::time_t time;
    long counter;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    Candidate c{it->path(), std::numeric_limits<std::time_t>::min(), 0};
    std::tm tm{};
    if (rest.size() >= 15) {
      // strptime answers a pointer into its input, so the input must outlive `end`.
      std::string stamp = rest.substr(0, 15);
      const char* end = strptime(stamp.c_str(), "%Y%m%d_%H%M%S", &tm);
      std::string tail = rest.substr(15);
      bool tail_ok = tail.empty();
      if (!tail_ok && tail[0] == '.' && tail.size() > 1 &&
          tail.find_first_not_of("0123456789", 1) == std::string::npos) {
        tail_ok = true;
        c.counter = std::stol(tail.substr(1));
      }
      if (end != nullptr && *end == '\0' && tail_ok) {
        tm.tm_isdst = -1;
        c.time = std::mktime(&tm);
      } else {
        c.counter = 0;
      }
    }
    candidates.push_back(std::move(c));
  }
  if (static_cast<int>(candidates.size()) <= max_backups_) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.counter < b.counter;
  });
  size_t remove = candidates.size() - static_cast<size_t>(max_backups_);
  for (size_t i = 0; i < remove; ++i) std::filesystem::remove(candidates[i].path, ec);
}

void RotateWriter::Close() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- durations ----

bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return false;
    std::string num(s.substr(0, i));
    if (std::count(num.begin(), num.end(), '.') > 1 || num == ".") return false;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return false;
    total += std::stold(num) * mult;
  }
  *out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      std::string f = fmt::format("{:0{}d}", rem, std::to_string(unit).size() - 1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000) + "s";
  return out;
}

}  // namespace tamri
