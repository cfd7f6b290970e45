/*
 * Keeps open cursors by id under one mutex. Take hands a cursor's ownership to the caller and
 * Return gives it back, so a cursor in use is not in the map and cannot be reaped or killed
 * meanwhile. Idle cursors are dropped lazily by the other calls, without a timer.
 */
#include "testing/quarnsim/commands/cursors.h"

#include "testing/quarnsim/commands/args.h"

namespace quarnsim::commands {

// The caller must hold mu_. A cursor's own idleTimeout takes precedence over the store's, and
// reaching the limit exactly already expires it.
void CursorStore::reapIdle() {
  const base::TimePoint now = clock_.Now();
  std::erase_if(open_, [&](const auto& entry) {
    return now - entry.second->lastUsed >= entry.second->idleTimeout.value_or(idleTimeout_);
  });
}

int64_t CursorStore::Open(std::unique_ptr<Cursor> c) {
  base::MutexLock lock(mu_);
  reapIdle();
  c->lastUsed = clock_.Now();
  int64_t id = RandomPositiveId();
  while (open_.count(id) != 0) id = RandomPositiveId();
  c->id = id;
  open_.emplace(id, std::move(c));
  return id;
}

std::unique_ptr<Cursor> CursorStore::Take(int64_t id) {
  base::MutexLock lock(mu_);
  reapIdle();
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  std::unique_ptr<Cursor> c = std::move(it->second);
  open_.erase(it);
  return c;
}

void CursorStore::Return(std::unique_ptr<Cursor> c) {
  base::MutexLock lock(mu_);
  // Idle time restarts here, so time spent in use does not count.
  c->lastUsed = clock_.Now();
  int64_t id = c->id;
  open_.emplace(id, std::move(c));
}

bool CursorStore::Kill(int64_t id) {
  base::MutexLock lock(mu_);
  reapIdle();
  return open_.erase(id) != 0;
}

std::optional<std::string> CursorStore::NamespaceOf(int64_t id) {
  base::MutexLock lock(mu_);
  reapIdle();
  auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  return it->second->ns;
}

size_t CursorStore::size() {
  base::MutexLock lock(mu_);
  reapIdle();
  return open_.size();
}

}  // namespace quarnsim::commands
