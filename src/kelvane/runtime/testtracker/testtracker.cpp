/*
 * Keeps, for each field, the recorded texts in order of arrival, with one mutex guarding the whole
 * map; the free functions add the handling of an absent tracker.
 */
#include "kelvane/runtime/testtracker/testtracker.h"

#include "base/mutex.h"

namespace kelvane::testtracker {

void TestTracker::TrackText(Field field, std::string text) {
  base::MutexLock lk(mu_);
  // The first text for a field creates its list.
  trackedState_[field].push_back(std::move(text));
}

std::vector<std::string> TestTracker::Get(Field field) const {
  base::MutexLock lk(mu_);
  auto it = trackedState_.find(field);
  // The copy is made under the lock, so the caller can read it while others append.
  return it == trackedState_.end() ? std::vector<std::string>{} : it->second;
}

std::string TestTracker::GetLast(Field field) const {
  base::MutexLock lk(mu_);
  auto it = trackedState_.find(field);
  // The emptiness test must come before back(), which is undefined on an empty vector.
  return it == trackedState_.end() || it->second.empty() ? std::string() : it->second.back();
}

size_t TestTracker::GetCount(Field field) const {
  base::MutexLock lk(mu_);
  auto it = trackedState_.find(field);
  return it == trackedState_.end() ? 0 : it->second.size();
}

std::vector<std::string> Get(const TestTracker* tracker, Field field) {
  return tracker ? tracker->Get(field) : std::vector<std::string>{};
}

std::string GetLast(const TestTracker* tracker, Field field) { return tracker ? tracker->GetLast(field) : ""; }

size_t GetCount(const TestTracker* tracker, Field field) { return tracker ? tracker->GetCount(field) : 0; }

}  // namespace kelvane::testtracker
