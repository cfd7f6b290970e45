#pragma once
// Open server cursors: the rest of a find's (or a listing's) results, handed out batch by batch by getMore
// and ended by killCursors, exhaustion, or the idle time-out: a cursor nobody has used for that long is
// dropped at the store's next use, as a server reaps cursors its clients forgot. Thread-safe: a mutex guards
// the table; a cursor in use by one getMore is taken out of the table until that getMore puts it back.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "testing/quarnsim/repl/change_stream.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

struct Cursor {
  int64_t id = 0;
  std::string db;
  std::string ns;  // as reported in replies ("db.coll", or "db.$cmd.listCollections")
  // The documents still to hand out, in order.
  std::deque<storage::OwnedDocument> pending;
  // When a command last used it (opened it or finished a getMore).
  base::TimePoint lastUsed{};
  // How long it may sit idle instead of the store's time-out (noCursorTimeout: as long as its session lives).
  std::optional<base::Duration> idleTimeout;
  // A change stream's cursor reads the replicated log instead of `pending`.
  std::unique_ptr<repl::ChangeStream> stream;
};

class CursorStore {
 public:
  // `clock` (which must outlive the store) gives steady time; nullptr is the system clock.
  explicit CursorStore(base::Clock* clock = nullptr, base::Duration idleTimeout = std::chrono::minutes(10))
      : clock_(clock != nullptr ? *clock : base::SystemClock()), idleTimeout_(idleTimeout) {}

  // Registers a cursor under a new random id and returns that id.
  int64_t Open(std::unique_ptr<Cursor> c);
  // Takes a cursor out for a getMore (nullopt-like nullptr when unknown).
  std::unique_ptr<Cursor> Take(int64_t id);
  // Puts a cursor back after a getMore that left documents in it.
  void Return(std::unique_ptr<Cursor> c);
  // True when a cursor with this id existed and is now gone.
  bool Kill(int64_t id);
  // The namespace of an open cursor, if any.
  std::optional<std::string> NamespaceOf(int64_t id);
  size_t size();

 private:
  // Drops the cursors idle for the time-out or longer.
  void reapIdle() REQUIRES(mu_);

  base::Clock& clock_;
  const base::Duration idleTimeout_;
  base::Mutex mu_;
  std::map<int64_t, std::unique_ptr<Cursor>> open_ GUARDED_BY(mu_);
};

}  // namespace quarnsim::commands
