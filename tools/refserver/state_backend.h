// Where the server keeps what it knows about the fleet: a small set of keyed structures
// (hashes, sets, report streams, counters, one event channel) that a redis-server provides
// when several server processes share a fleet, and an in-memory copy provides otherwise.
// Everything above this interface is written once for both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace refserver {

using FieldMap = std::map<std::string, std::string>;

struct StreamEntry {
  uint64_t seq = 0;  // unique and ascending across every stream of one backend
  FieldMap fields;
};

class StateBackend {
 public:
  using EventHandler = std::function<void(const std::string& message)>;

  virtual ~StateBackend() = default;

  // Hashes. A failed write is logged by the backend and dropped: the server goes on with
  // what it has in memory.
  virtual void HashSet(const std::string& key, const FieldMap& fields) = 0;
  virtual FieldMap HashGetAll(const std::string& key) = 0;
  // Several at once (one round trip to a shared backend), in the order of keys.
  virtual std::vector<FieldMap> HashGetAllMany(const std::vector<std::string>& keys) = 0;
  virtual void HashDelete(const std::string& key, const std::string& field) = 0;
  virtual void Delete(const std::string& key) = 0;
  // Sets of names.
  virtual void SetAdd(const std::string& key, const std::string& member) = 0;
  virtual std::vector<std::string> SetMembers(const std::string& key) = 0;

  // Appends to the stream under a new sequence number (from the counter under seqKey), trims
  // the stream to about maxLen entries and publishes "<event> <number>" (no event: nothing).
  // Returns the number; 0 when the write failed.
  virtual uint64_t StreamAppend(const std::string& key, const std::string& seqKey,
                                const FieldMap& fields, size_t maxLen,
                                const std::string& event) = 0;
  // Entries with a sequence number above `after`, oldest first, at most `count`.
  virtual std::vector<StreamEntry> StreamAfter(const std::string& key, uint64_t after,
                                               size_t count) = 0;
  // The newest `count` entries with a sequence number below `before` (0: the newest of all),
  // oldest first.
  virtual std::vector<StreamEntry> StreamLatest(const std::string& key, size_t count,
                                                uint64_t before) = 0;
  virtual uint64_t Counter(const std::string& key) = 0;
  // Notes that `key` was seen on `member` (a connection) at nowMs and tells whether it was
  // seen on another member within the windowMs before. Sightings older than the window are
  // forgotten.
  virtual bool MarkSeen(const std::string& key, const std::string& member, int64_t nowMs,
                        int64_t windowMs) = 0;
  // A value that disappears ttlMs after its last write, and whether a key is there.
  virtual void SetExpiring(const std::string& key, const std::string& value, int64_t ttlMs) = 0;
  virtual bool Exists(const std::string& key) = 0;

  // The event channel between server processes sharing this state. Publish reaches every
  // subscriber, this process included; the handler runs on the backend's own thread.
  virtual void Publish(const std::string& message) = 0;
  virtual void Subscribe(EventHandler handler) = 0;
  virtual bool shared() const = 0;  // true when other processes may share this state
};

// The default: everything in this process, lost when it ends. Events go straight to the
// handler on the publishing thread.
class MemoryStateBackend final : public StateBackend {
 public:
  void HashSet(const std::string& key, const FieldMap& fields) override;
  FieldMap HashGetAll(const std::string& key) override;
  std::vector<FieldMap> HashGetAllMany(const std::vector<std::string>& keys) override;
  void HashDelete(const std::string& key, const std::string& field) override;
  void Delete(const std::string& key) override;
  void SetAdd(const std::string& key, const std::string& member) override;
  std::vector<std::string> SetMembers(const std::string& key) override;
  uint64_t StreamAppend(const std::string& key, const std::string& seqKey, const FieldMap& fields,
                        size_t maxLen, const std::string& event) override;
  std::vector<StreamEntry> StreamAfter(const std::string& key, uint64_t after,
                                       size_t count) override;
  std::vector<StreamEntry> StreamLatest(const std::string& key, size_t count,
                                        uint64_t before) override;
  uint64_t Counter(const std::string& key) override;
  bool MarkSeen(const std::string& key, const std::string& member, int64_t nowMs,
                int64_t windowMs) override;
  void SetExpiring(const std::string& key, const std::string& value, int64_t ttlMs) override;
  bool Exists(const std::string& key) override;
  void Publish(const std::string& message) override;
  void Subscribe(EventHandler handler) override;
  bool shared() const override { return false; }

 private:
  uint64_t Append(const std::string& key, const std::string& seqKey, const FieldMap& fields,
                  size_t maxLen);

  std::mutex mu_;
  std::map<std::string, FieldMap> hashes_;                   // GUARDED_BY(mu_)
  std::map<std::string, std::vector<std::string>> sets_;     // GUARDED_BY(mu_), sorted
  std::map<std::string, std::vector<StreamEntry>> streams_;  // GUARDED_BY(mu_)
  std::map<std::string, uint64_t> counters_;                 // GUARDED_BY(mu_)
  std::map<std::string, int64_t> expiring_;                  // GUARDED_BY(mu_), deadline
  // GUARDED_BY(mu_): key -> member -> last sighting; and the keys by their newest sighting,
  // so that forgotten keys go too.
  std::map<std::string, std::map<std::string, int64_t>> seen_;
  std::multimap<int64_t, std::string> seenOrder_;
  std::vector<EventHandler> handlers_;                       // GUARDED_BY(mu_)
};

}  // namespace refserver
