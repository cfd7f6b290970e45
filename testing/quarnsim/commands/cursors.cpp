#include "testing/quarnsim/commands/cursors.h"

#include "testing/quarnsim/commands/args.h"

namespace quarnsim::commands {

int64_t CursorStore::Open(std::unique_ptr<Cursor> c) {
  std::lock_guard lock(mu_);
  int64_t id = RandomPositiveId();
  while (open_.count(id) != 0) id = RandomPositiveId();
  c->id = id;
  open_.emplace(id, std::move(c));
  return id;
}

std::unique_ptr<Cursor> CursorStore::Take(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  std::unique_ptr<Cursor> c = std::move(it->second);
  open_.erase(it);
  return c;
}

void CursorStore::Return(std::unique_ptr<Cursor> c) {
  std::lock_guard lock(mu_);
  int64_t id = c->id;
  open_.emplace(id, std::move(c));
}

bool CursorStore::Kill(int64_t id) {
  std::lock_guard lock(mu_);
  return open_.erase(id) != 0;
}

std::optional<std::string> CursorStore::NamespaceOf(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  return it->second->ns;
}

size_t CursorStore::size() {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace quarnsim::commands
