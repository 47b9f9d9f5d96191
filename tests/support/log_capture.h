// Every log line written while a LogCapture lives, debug level included.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"

namespace tamri::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogWriterForTesting(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          text_ += line;
        },
        LogLevel::Debug);
  }
  ~LogCapture() { SetLogWriterForTesting(nullptr, LogLevel::Info); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tamri::testing
