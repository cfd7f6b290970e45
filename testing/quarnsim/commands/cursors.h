#pragma once
// Open server cursors: the rest of a find's (or a listing's) results, handed out batch by batch by getMore
// and ended by killCursors or exhaustion. Thread-safe: a mutex guards the table; a cursor in use by one
// getMore is taken out of the table until that getMore puts it back.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

struct Cursor {
  int64_t id = 0;
  std::string db;
  std::string ns;  // as reported in replies ("db.coll", or "db.$cmd.listCollections")
  // The documents still to hand out, in order.
  std::deque<storage::OwnedDocument> pending;
};

class CursorStore {
 public:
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
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<Cursor>> open_;  // guarded by mu_
};

}  // namespace quarnsim::commands
