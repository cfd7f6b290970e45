#pragma once
// Internal: the pooled buffer of one line under construction.
#include <chrono>
#include <memory>
#include <string>

#include "kelvane/log/logger/logger.h"

namespace kelvane::logger::detail {

struct Entry {
  std::string buf;
  Level level = Level::kNoLevel;
  bool runFatal = false;
  bool stack = false;
  bool timeLast = false;
  std::chrono::system_clock::time_point begun;
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<const FatalAction> fatal;
};

Entry* AcquireEntry();
void ReleaseEntry(Entry* e);

// Writes the members of the error object for err into ev (nothing for a nil error).
void MarshalErrorFields(Event& ev, const base::Error& err);

bool StackMarshallerInstalled();

}  // namespace kelvane::logger::detail
