#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace tamri::auth {

inline constexpr std::chrono::minutes kStateLifetime{5};
inline constexpr std::chrono::minutes kStateCleanupInterval{2};

// Where the state store reads the time, so that tests can move it.
class StateClock {
 public:
  virtual ~StateClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The wall clock.
std::shared_ptr<const StateClock> SystemStateClock();

// Pending OAuth logins: state -> PKCE code verifier, each usable once within its lifetime.
class StateStore {
 public:
  explicit StateStore(std::shared_ptr<const StateClock> clock = SystemStateClock());

  void AddState(const std::string& state, const std::string& verifier);
  // The verifier of the state. The entry is removed on its first look-up, so a state cannot be
  // replayed. Unknown: "state不存在"; past its lifetime: "state已过期".
  Result<std::string> GetState(const std::string& state);
  // Removes the entries whose lifetime has ended; returns how many went.
  size_t RemoveExpired();
  size_t size() const;
  void SetClock(std::shared_ptr<const StateClock> clock);

 private:
  struct stateEntry {
    std::string CodeVerifier;
    std::chrono::system_clock::time_point ExpiresAt;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const StateClock> clock_;
  std::map<std::string, stateEntry> entries_;
};

// The process-wide store behind the login and callback routes.
StateStore& OAuthStates();

}  // namespace tamri::auth
