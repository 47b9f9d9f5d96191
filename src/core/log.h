#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tamri {

struct LogConfig;

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Extra key=value attributes of one log line, written after `module`.
using LogAttrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A printf-like format (in fmt syntax) that also remembers where the log call was made.
template <typename... Args>
struct LogFormat {
  fmt::format_string<Args...> str;
  std::source_location loc;
  template <typename S>
  consteval LogFormat(const S& s, std::source_location l = std::source_location::current())
      : str(s), loc(l) {}
};

// A component logger: every line carries module=<component>.
class Log {
 public:
  explicit Log(std::string module) : module_(std::move(module)) {}

  void Debug(std::string_view msg, LogAttrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Write(LogLevel::Debug, msg, attrs, loc);
  }
  void Info(std::string_view msg, LogAttrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Write(LogLevel::Info, msg, attrs, loc);
  }
  void Warn(std::string_view msg, LogAttrs attrs = {},
            std::source_location loc = std::source_location::current()) const {
    Write(LogLevel::Warn, msg, attrs, loc);
  }
  void Error(std::string_view msg, LogAttrs attrs = {},
             std::source_location loc = std::source_location::current()) const {
    Write(LogLevel::Error, msg, attrs, loc);
  }
  [[noreturn]] void Fatal(std::string_view msg, LogAttrs attrs = {},
                          std::source_location loc = std::source_location::current()) const;

  template <typename... Args>
  void Debugf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(LogLevel::Debug))
      Write(LogLevel::Debug, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
  }
  template <typename... Args>
  void Infof(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(LogLevel::Info))
      Write(LogLevel::Info, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
  }
  template <typename... Args>
  void Warnf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(LogLevel::Warn))
      Write(LogLevel::Warn, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
  }
  template <typename... Args>
  void Errorf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    Write(LogLevel::Error, fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    Fatal(fmt::format(f.str, std::forward<Args>(args)...), {}, f.loc);
  }

  const std::string& module() const { return module_; }
  static bool Enabled(LogLevel level);

 private:
  void Write(LogLevel level, std::string_view msg, LogAttrs attrs,
             const std::source_location& loc) const;
  std::string module_;
};

// Returns a logger for the component; the first call creates the process-wide sink from the
// `logging` configuration.
Log NewLogger(std::string_view component);

// Replaces the password of every URL in the text ("scheme://user:password@host") with
// "xxxxx"; every log line goes through it. False (and `out` untouched) when there is none.
bool MaskURLPasswords(std::string_view text, std::string* out);
std::string MaskURLPasswords(std::string_view text);

// Formats one record as a key=value line (without the line break), URL passwords masked.
// Exposed for tests.
std::string FormatLogLine(std::chrono::system_clock::time_point t, LogLevel level,
                          std::string_view source, std::string_view msg, std::string_view module,
                          LogAttrs attrs);
// Writes `value` bare, or quoted with escapes when it is empty or holds a blank, '=', '"', a
// control character or invalid UTF-8.
void AppendLogValue(std::string& out, std::string_view value);

// Redirects the sink (tests): every finished line, with its line break, goes to `writer`.
void SetLogWriterForTesting(std::function<void(std::string_view)> writer,
                            LogLevel level = LogLevel::Debug);

// A log file that rotates by size or by age and keeps a bounded number of old copies.
class RotateWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Fails with a message when the interval cannot be parsed or the file cannot be opened.
  static std::unique_ptr<RotateWriter> Create(const std::string& path, const LogConfig& cfg,
                                              std::string* error, Clock clock = nullptr);
  ~RotateWriter();

  // Returns the count written, or -1 with `error` filled.
  long Write(std::string_view data, std::string* error = nullptr);
  void Close();

  int64_t current_size() const { return current_size_; }

 private:
  RotateWriter() = default;
  bool Open(std::string* error);
  bool Rotate(std::string* error);
  void CleanBackups();
  bool RotationDue(size_t incoming) const;

  std::mutex lock_;
  std::string filename_;
  int fd_ = -1;
  int64_t current_size_ = 0;
  std::chrono::system_clock::time_point last_rotate_{};
  std::string strategy_;
  int64_t max_size_ = 0;
  std::chrono::nanoseconds rotation_interval_{0};
  int max_backups_ = 0;
  Clock clock_;
};

// Parses a Go-style duration such as "24h", "1h30m", "90s", "500ms".
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);
// Renders a duration the Go way, for example 2m5s or 1.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tamri
