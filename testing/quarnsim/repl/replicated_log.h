#pragma once
// The replicated log: every change the engine makes, in order, each with the cluster time the write took.
// Change streams read it; members of a replica set share it with the data. Entries keep the stored
// documents they name (shared bytes, no copy), so recording a change costs little when nobody reads; the
// change event a client sees is built only when a stream reads the entry.
//
// The log holds at most `capacity` entries; older ones are dropped, and a stream that needs them fails with
// ChangeStreamHistoryLost. Thread-safe.
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "testing/quarnsim/server/logical_clock.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::repl {

using server::Timestamp;

// A place in the log's order. A high-water mark at time T sorts before every entry of time T, so a stream
// positioned after it sees every entry from T on; entries of one time (the writes of one transaction) are
// told apart by their index.
struct Position {
  Timestamp ts;
  bool entry = false;  // false: a high-water mark
  uint32_t opIndex = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
  static Position HighWaterMark(Timestamp t) { return Position{t, false, 0}; }
};

struct LogEntry {
  Position pos;
  storage::ChangeEvent change;
};

class ReplicatedLog {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;

  explicit ReplicatedLog(size_t capacity = kDefaultCapacity);

  // The clock that times the entries; a server hands over its own before the first write (members of a
  // set hand over the set's). Until then the log keeps a clock of its own.
  void UseClock(std::shared_ptr<server::LogicalClock> clock);
  server::LogicalClock& clock() { return *clock_; }

  // Records the changes of one write, in order, all at once: a reader sees all of them or none. Each takes a
  // new cluster time, except that the changes of one committed transaction share one, told apart by their
  // index. Called by the engine with its write lock held, so entries are in write order.
  void Append(std::vector<storage::ChangeEvent>&& changes);

  struct Read {
    std::vector<LogEntry> entries;
    // False when entries after the asked position were dropped before they could be read.
    bool complete = true;
    // Every entry up to this time has been read when `entries` reached the end of the log.
    Timestamp now;
    bool reachedEnd = true;
  };
  // Entries after `after`, at most `max`.
  Read ReadAfter(const Position& after, size_t max) const;
  // True when an entry sits exactly at `p` (an event's token names it) and has not been dropped.
  bool Has(const Position& p) const;
  // True when entries after `p` have been dropped (a stream could not resume there).
  bool LostAfter(const Position& p) const;

  // Waits until an entry after `after` exists, `deadline` passes or WakeAll is called.
  void WaitAfter(const Position& after, std::chrono::steady_clock::time_point deadline) const;
  // Wakes every waiter (the server is stopping).
  void WakeAll();

  size_t size() const;

 private:
  const size_t capacity_;
  std::shared_ptr<server::LogicalClock> clock_;
  mutable base::Mutex mu_;
  mutable base::CondVar grown_;
  std::deque<LogEntry> entries_ GUARDED_BY(mu_);
  // The position of the newest dropped entry.
  std::optional<Position> dropped_ GUARDED_BY(mu_);
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarnsim::repl
