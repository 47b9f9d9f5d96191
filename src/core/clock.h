#pragma once

#include "core/timefmt.h"

namespace tamri {

// The wall clock as services see it: passed in at construction, so that tests of time-outs,
// expiry and schedules can set the time instead of waiting for it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// std::chrono::system_clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// The one system clock of the process.
const Clock& SystemTime();

}  // namespace tamri
