#pragma once
// The cluster clock: the highest $clusterTime a client has seen, sent with every command and advanced from
// every reply. Thread-safe: one clock is shared by all operations of a client.

#include "base/mutex.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/owned_document.h"

namespace quarn::driver::session {

using Timestamp = bson::primitive::Timestamp;

// The clusterTime timestamp inside a document's $clusterTime element; (0, 0) when there is no document, either
// element is missing, or clusterTime is not a timestamp.
Timestamp getClusterTime(const bsoncore::OwnedDocument& clusterTime);

// The later of two cluster-time documents (either may be empty); the first on a tie.
const bsoncore::OwnedDocument& MaxClusterTime(const bsoncore::OwnedDocument& a, const bsoncore::OwnedDocument& b);

class ClusterClock {
 public:
  // The whole document holding the $clusterTime element last kept; empty when none.
  bsoncore::OwnedDocument GetClusterTime() const;
  void AdvanceClusterTime(const bsoncore::OwnedDocument& clusterTime);

 private:
  mutable base::Mutex lock_;
  bsoncore::OwnedDocument clusterTime_ GUARDED_BY(lock_);
};

}  // namespace quarn::driver::session
