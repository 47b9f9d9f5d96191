// The read cache: results of cacheable reads kept for a moment, dropped by any write of this
// process (the write generation) and by age.
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "db/db.h"

namespace tamri::db {
namespace {

using Clock = std::chrono::steady_clock;

// How long a result may be served without a write of this process telling otherwise: the bound
// on how stale a change made behind the process's back can look.
constexpr auto kMaxAge = std::chrono::seconds(1);
// Large results are not kept; the whole cache is emptied when it would grow past its bounds
// (the age bound keeps it small in steady use, so this is only a safety net).
constexpr size_t kMaxEntryBytes = 2u << 20;
constexpr size_t kMaxTotalBytes = 32u << 20;
constexpr size_t kMaxEntries = 4096;

std::atomic<uint64_t> g_generation{1};

struct Entry {
  uint64_t generation;
  Clock::time_point at;
  size_t bytes;
  Rows rows;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  size_t bytes = 0;
};

Cache& TheCache() {
  static Cache* c = new Cache();  // never destroyed: used until the process ends
  return *c;
}

// The statement and its parameters, unambiguously (lengths before values, NULL apart from "").
std::string Key(const Statement& st) {
  size_t n = st.sql.size() + 1;
  for (const Param& p : st.params) n += 12 + (p.value ? p.value->size() : 0);
  std::string key;
  key.reserve(n);
  key += st.sql;
  key.push_back('\0');
  for (const Param& p : st.params) {
    if (!p.value) {
      key += "N;";
      continue;
    }
    key += std::to_string(p.value->size());
    key.push_back(':');
    key += *p.value;
  }
  return key;
}

bool StartsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return s.size() == word.size() || !std::isalnum(static_cast<unsigned char>(s[word.size()]));
}

}  // namespace

uint64_t WriteGeneration() { return g_generation.load(std::memory_order_acquire); }

bool IsPlainRead(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
    ++i;
  sql.remove_prefix(i);
  for (std::string_view word : {"SELECT", "SHOW", "VALUES", "BEGIN"})
    if (StartsWithWord(sql, word)) return true;
  return false;
}

void NoteStatementDone(std::string_view sql) {
  if (!IsPlainRead(sql)) g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Rows> CachedRead(const Statement& statement) {
  std::string key = Key(statement);
  Cache& c = TheCache();
  uint64_t generation = WriteGeneration();
  auto now = Clock::now();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  if (it->second.generation != generation || now - it->second.at > kMaxAge) {
    c.bytes -= it->second.bytes;
    c.entries.erase(it);
    return std::nullopt;
  }
  return it->second.rows.Share();
}

void KeepRead(const Statement& statement, uint64_t generation, const Rows& rows) {
  if (generation != WriteGeneration()) return;
  size_t bytes = rows.Bytes();
  if (bytes > kMaxEntryBytes) return;
  std::string key = Key(statement);
  bytes += key.size();
  Cache& c = TheCache();
  Rows shared = rows.Share();
  auto now = Clock::now();
  std::lock_guard lock(c.mu);
  if (auto it = c.entries.find(key); it != c.entries.end()) {
    c.bytes -= it->second.bytes;
    c.entries.erase(it);
  }
  if (c.bytes + bytes > kMaxTotalBytes || c.entries.size() >= kMaxEntries) {
    c.entries.clear();
    c.bytes = 0;
  }
  c.entries.emplace(std::move(key), Entry{generation, now, bytes, std::move(shared)});
  c.bytes += bytes;
}

void ClearReadCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
  c.bytes = 0;
}

}  // namespace tamri::db
