// Many client connections held against a server on 127.0.0.1 from one background thread
// (epoll): idle keep-alive connections (one request answered, then silent until the server
// closes them) and slow senders that trickle a request head or body and are replaced as the
// server closes them. Used by the load test and bench/load_bench.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tamri::testing {

class ConnectionFlood {
 public:
  struct Options {
    int port = 0;
    size_t idle = 0;         // keep-alive connections, opened once, each sends `idle_request`
    size_t slow_heads = 0;   // kept at this many: a head sent one header line per drip
    size_t slow_bodies = 0;  // kept at this many: a complete head, then the body per drip
    std::chrono::milliseconds drip{1000};  // between two pieces of a slow sender
    size_t body_piece = 16;                // body bytes per drip
    std::string idle_request = "GET /api/v1/platform/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The head of the slow bodies; its body never arrives in full.
    std::string body_head =
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 8192\r\n\r\n";
  };

  struct Stats {
    size_t idle_answered = 0;   // idle connections that got their answer
    size_t idle_open = 0;       // of those, not closed yet
    size_t idle_peak_open = 0;  // most answered idle connections open at one time
    size_t idle_closed = 0;     // closed by the server after their answer
    double idle_close_min = 0;  // shortest and longest time from answer to close, seconds
    double idle_close_max = 0;
    size_t slow_open = 0;
    size_t slow_closed = 0;    // slow senders the server closed
    size_t slow_answered = 0;  // slow senders that got any answer
    double slow_life_max = 0;  // longest time from connect to the server's close, seconds
    size_t failures = 0;       // not connected, or (idle ones) closed before their answer
    std::string Describe() const;
  };

  explicit ConnectionFlood(Options options);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Starts opening the connections in the background.
  void Start();
  // Ends the thread and closes every connection it holds.
  void Stop();
  Stats stats() const;
  // Waits until `done` holds for the stats (checked as they change); false after the limit.
  bool WaitUntil(const std::function<bool(const Stats&)>& done,
                 std::chrono::milliseconds limit) const;

 private:
  void Run();

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Stats stats_;
  bool stop_ = false;
  std::thread thread_;
};

// The resident memory of a process from /proc/PID/status (VmRSS, or VmHWM for the peak) in
// bytes; 0 when it cannot be read.
long long ProcessMemoryBytes(int pid, const char* field = "VmRSS");
// Resets the process's peak resident memory (VmHWM) to its current value; false when the kernel
// refuses.
bool ResetPeakMemory(int pid);
// Raises this process's open-file soft limit to at least `want` (up to the hard limit); returns
// the soft limit now in force.
long long RaiseOpenFileLimit(long long want);

}  // namespace tamri::testing
