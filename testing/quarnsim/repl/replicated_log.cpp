#include "testing/quarnsim/repl/replicated_log.h"

#include <algorithm>

namespace quarnsim::repl {

ReplicatedLog::ReplicatedLog(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), clock_(std::make_shared<server::LogicalClock>()) {}

void ReplicatedLog::UseClock(std::shared_ptr<server::LogicalClock> clock) { clock_ = std::move(clock); }

void ReplicatedLog::Append(std::vector<storage::ChangeEvent>&& changes) {
  if (changes.empty()) return;
  {
    base::MutexLock lock(mu_);
    // Times are taken under the log's lock, and the whole write goes in under it: a reader that reports
    // "everything up to now" has then seen every entry whose time is not later, and never half a commit,
    // whose later entries would otherwise take a time it has already reported as read.
    const std::shared_ptr<const storage::TxnTag>* lastTxn = nullptr;
    Position pos;
    for (storage::ChangeEvent& change : changes) {
      if (change.txn && lastTxn != nullptr && *lastTxn == change.txn) {
        ++pos.opIndex;
      } else {
        pos = Position{clock_->Tick(), true, 0};
      }
      entries_.push_back(LogEntry{pos, std::move(change)});
      lastTxn = &entries_.back().change.txn;
    }
    while (entries_.size() > capacity_) {
      dropped_ = entries_.front().pos;
      entries_.pop_front();
    }
  }
  grown_.NotifyAll();
}

namespace {

// The first entry placed after `p`.
template <typename Deque>
auto firstAfter(Deque& entries, const Position& p) {
  return std::upper_bound(entries.begin(), entries.end(), p,
                          [](const Position& q, const LogEntry& e) { return q < e.pos; });
}

}  // namespace

ReplicatedLog::Read ReplicatedLog::ReadAfter(const Position& after, size_t max) const {
  Read out;
  base::MutexLock lock(mu_);
  out.complete = !(dropped_ && *dropped_ > after);
  auto it = firstAfter(entries_, after);
  size_t available = static_cast<size_t>(entries_.end() - it);
  size_t n = std::min(available, max);
  out.entries.assign(it, it + static_cast<std::ptrdiff_t>(n));
  out.reachedEnd = n == available;
  out.now = clock_->Now();
  return out;
}

bool ReplicatedLog::Has(const Position& p) const {
  base::MutexLock lock(mu_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), p,
                             [](const LogEntry& e, const Position& q) { return e.pos < q; });
  return it != entries_.end() && it->pos == p;
}

bool ReplicatedLog::LostAfter(const Position& p) const {
  base::MutexLock lock(mu_);
  return dropped_ && *dropped_ > p;
}

void ReplicatedLog::WaitAfter(const Position& after, std::chrono::steady_clock::time_point deadline) const {
  base::MutexLock lock(mu_);
  const uint64_t wakeups = wakeups_;
  while (wakeups_ == wakeups && (entries_.empty() || !(entries_.back().pos > after))) {
    if (!grown_.WaitUntil(mu_, deadline) && std::chrono::steady_clock::now() >= deadline) return;
  }
}

void ReplicatedLog::WakeAll() {
  {
    base::MutexLock lock(mu_);
    ++wakeups_;
  }
  grown_.NotifyAll();
}

size_t ReplicatedLog::size() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace quarnsim::repl
