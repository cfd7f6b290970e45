#pragma once
// The record of every command the server received, for tests to read. Thread-safe.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

struct ReceivedCommand {
  int64_t connectionId = 0;
  std::string db;
  std::string name;
  // The body exactly as sent (field order, "$db", "lsid" and all).
  base::Buffer body;
  // The kind-1 sections: identifier and documents, in message order.
  std::vector<std::pair<std::string, std::vector<base::Buffer>>> sequences;
  bool legacy = false;      // came as a legacy OP_QUERY
  bool compressed = false;  // came inside OP_COMPRESSED
  uint32_t flagBits = 0;

  // The bytes the entry holds (body, sequences, names), which the record's byte budget counts.
  size_t Bytes() const;
};

class CommandRecord {
 public:
  // Keeps at most `capacity` commands holding at most `maxBytes` bytes between them, dropping the oldest
  // first; a command larger than the whole budget is not kept. The server runs for hours under the sync's
  // tests and benchmarks, whose large batches would otherwise pile up here.
  explicit CommandRecord(size_t capacity = 10000, size_t maxBytes = size_t{64} << 20)
      : capacity_(capacity), maxBytes_(maxBytes) {}

  void Add(ReceivedCommand c);
  std::vector<ReceivedCommand> Snapshot() const;
  // The recorded commands with this name, oldest first.
  std::vector<ReceivedCommand> Named(std::string_view name) const;
  void Clear();
  // Recording off: Add does nothing (for long benchmark runs).
  void SetEnabled(bool on);
  // Whether Add would keep anything (lets callers skip building the entry).
  bool Active() const;

 private:
  mutable base::Mutex mu_;
  const size_t capacity_;
  const size_t maxBytes_;
  bool enabled_ GUARDED_BY(mu_) = true;
  std::deque<ReceivedCommand> items_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // the sum of items_' Bytes()
};

}  // namespace quarnsim::server
