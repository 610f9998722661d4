/*
 * Keeps the fleet state in maps of this process, one per kind of structure, all behind the single
 * mutex mu_. Reads return copies, so no caller holds a reference into a map once the lock is gone.
 * The mutex is not recursive, so methods that build on others, such as HashGetAllMany and
 * StreamAppend, take no lock themselves and let the inner calls lock in turn.
 */
#include "tools/refserver/state_backend.h"

#include <algorithm>
#include <chrono>

namespace refserver {

void MemoryStateBackend::HashSet(const std::string& key, const FieldMap& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  FieldMap& h = hashes_[key];
  // Fields are merged: the named ones are overwritten and the others already in the hash stay.
  for (const auto& [name, value] : fields) h[name] = value;
}

FieldMap MemoryStateBackend::HashGetAll(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hashes_.find(key);
  return it == hashes_.end() ? FieldMap() : it->second;
}

std::vector<FieldMap> MemoryStateBackend::HashGetAllMany(const std::vector<std::string>& keys) {
  std::vector<FieldMap> out;
  // Each key is read under its own lock, so another thread's write may fall between two results. A
  // missing key gives an empty map, which keeps the results aligned with keys.
  for (const std::string& key : keys) out.push_back(HashGetAll(key));
  return out;
}

void MemoryStateBackend::HashDelete(const std::string& key, const std::string& field) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hashes_.find(key);
  if (it != hashes_.end()) it->second.erase(field);
}

void MemoryStateBackend::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  hashes_.erase(key);
  sets_.erase(key);
  streams_.erase(key);
  counters_.erase(key);
  expiring_.erase(key);
}

void MemoryStateBackend::SetAdd(const std::string& key, const std::string& member) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string>& s = sets_[key];
  // The binary search needs a sorted vector and the insert at its result keeps it sorted; a member
  // already there is not added again.
  auto at = std::lower_bound(s.begin(), s.end(), member);
  if (at == s.end() || *at != member) s.insert(at, member);
}

std::vector<std::string> MemoryStateBackend::SetMembers(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sets_.find(key);
  return it == sets_.end() ? std::vector<std::string>() : it->second;
}

uint64_t MemoryStateBackend::StreamAppend(const std::string& key, const std::string& seqKey,
                                          const FieldMap& fields, size_t maxLen,
                                          const std::string& event) {
  // The entry is stored and the lock released before the event goes out, so a handler that reads
  // the stream in response can already find it.
  uint64_t seq = Append(key, seqKey, fields, maxLen);
  if (!event.empty()) Publish(event + " " + std::to_string(seq));
  return seq;
}

uint64_t MemoryStateBackend::Append(const std::string& key, const std::string& seqKey,
                                    const FieldMap& fields, size_t maxLen) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new counter starts at 0, so the first entry gets number 1 and a later StreamAfter from 0
  // includes it. Numbering and appending share one lock, so a stream that is always used with the
  // same seqKey stays sorted by seq, which the binary searches below rely on.
  uint64_t seq = ++counters_[seqKey];
  std::vector<StreamEntry>& s = streams_[key];
  s.push_back(StreamEntry{seq, fields});
  // Trimmed in steps, as the shared backend's approximate trim does, so appends stay cheap.
  if (maxLen > 0 && s.size() > maxLen + maxLen / 8 + 1) {
    s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(maxLen));
  }
  return seq;
}

std::vector<StreamEntry> MemoryStateBackend::StreamAfter(const std::string& key, uint64_t after,
                                                         size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StreamEntry> out;
  auto it = streams_.find(key);
  if (it == streams_.end()) return out;
  auto first = std::upper_bound(it->second.begin(), it->second.end(), after,
                                [](uint64_t s, const StreamEntry& e) { return s < e.seq; });
  for (auto e = first; e != it->second.end() && out.size() < count; ++e) out.push_back(*e);
  return out;
}

std::vector<StreamEntry> MemoryStateBackend::StreamLatest(const std::string& key, size_t count,
                                                          uint64_t before) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(key);
  if (it == streams_.end()) return {};
  const auto& s = it->second;
  auto end = before == 0
                 ? s.end()
                 : std::lower_bound(s.begin(), s.end(), before,
                                    [](const StreamEntry& e, uint64_t b) { return e.seq < b; });
  // The step back is capped at the number of entries before end. With entries 1 to 10, before 8
  // and count 3, end points at 8 and the result is 5, 6, 7.
  auto from = end - std::min<std::ptrdiff_t>(end - s.begin(), static_cast<std::ptrdiff_t>(count));
  return std::vector<StreamEntry>(from, end);
}

uint64_t MemoryStateBackend::Counter(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counters_.find(key);
  return it == counters_.end() ? 0 : it->second;
}

namespace {
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool MemoryStateBackend::MarkSeen(const std::string& key, const std::string& member,
                                  int64_t nowMs, int64_t windowMs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Forget the keys whose newest sighting left the window.
  while (!seenOrder_.empty() && seenOrder_.begin()->first < nowMs - windowMs) {
    auto oldest = seenOrder_.begin();
    auto it = seen_.find(oldest->second);
    if (it != seen_.end()) {
      int64_t newest = 0;
      for (const auto& [m, ms] : it->second) newest = std::max(newest, ms);
      if (newest < nowMs - windowMs) seen_.erase(it);
    }
    seenOrder_.erase(oldest);
  }
  std::map<std::string, int64_t>& members = seen_[key];
  bool other = false;
  for (auto m = members.begin(); m != members.end();) {
    if (m->second < nowMs - windowMs) {
      m = members.erase(m);
      continue;
    }
    // Only a different member counts, so repeated sightings on one connection give false. A
    // sighting exactly windowMs old is still inside the window.
    other = other || m->first != member;
    ++m;
  }
  members[member] = nowMs;
  seenOrder_.emplace(nowMs, key);
  return other;
}

void MemoryStateBackend::SetExpiring(const std::string& key, const std::string&, int64_t ttlMs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the deadline is kept, not the value. It is on the steady clock, so changes to the wall
  // clock do not move it; another write replaces it.
  expiring_[key] = SteadyMs() + ttlMs;
}

bool MemoryStateBackend::Exists(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = expiring_.find(key);
  // A key with a deadline is judged by that alone, whatever the other maps hold.
  if (it != expiring_.end()) return it->second > SteadyMs();
  return hashes_.count(key) != 0 || sets_.count(key) != 0 || streams_.count(key) != 0 ||
         counters_.count(key) != 0;
}

void MemoryStateBackend::Publish(const std::string& message) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Handlers run on a copy of the list after the lock is released; one that called back into
    // this backend under mu_ would deadlock. A handler added during delivery gets only later
    // messages.
    handlers = handlers_;
  }
  for (const EventHandler& h : handlers) h(message);
}

void MemoryStateBackend::Subscribe(EventHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(handler));
}

}  // namespace refserver
