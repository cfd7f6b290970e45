/*
 * Reads the timestamp out of cluster-time documents, picks the later of two, and keeps the latest
 * one under the clock's lock.
 */
#include "quarn-driver/driver/session/cluster_clock.h"

namespace quarn::driver::session {

Timestamp getClusterTime(const bsoncore::OwnedDocument& clusterTime) {
  if (clusterTime.empty()) return {};
  base::Result<bsoncore::Value> v = clusterTime.View().LookupErr("$clusterTime", "clusterTime");
  if (!v.ok()) return {};
  auto ts = v->TimestampOK();
  if (!ts) return {};
  return Timestamp{ts->first, ts->second};
}

const bsoncore::OwnedDocument& MaxClusterTime(const bsoncore::OwnedDocument& a, const bsoncore::OwnedDocument& b) {
  // The comparison is strict, and an empty or malformed document reads as (0, 0), so such a b does
  // not replace a.
  return getClusterTime(b).After(getClusterTime(a)) ? b : a;
}

bsoncore::OwnedDocument ClusterClock::GetClusterTime() const {
  base::MutexLock l(lock_);
  return clusterTime_;
}

void ClusterClock::AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime) {
  base::MutexLock l(lock_);
  clusterTime_ = MaxClusterTime(clusterTime_, clusterTime);
}

}  // namespace quarn::driver::session
