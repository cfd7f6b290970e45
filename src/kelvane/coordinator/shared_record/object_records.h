#pragma once
// The narrow records of the coordinator's objects: what each reads of the coordinator beyond the shared part.
// They live here, below the objects, so that MigrationRecord, which implements them all, depends on none of the
// objects themselves; an object takes its own record and a test may hand it one of its own.
#include <memory>
#include <string>
#include <utility>

#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/coordinator/shared_record/shared_record.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"

namespace kelvane::prep::record {
class KelvaneRecord;
}  // namespace kelvane::prep::record
namespace kelvane::statistics {
class Stats;
}  // namespace kelvane::statistics
namespace kelvane::telemetry {
class Telemetry;
}  // namespace kelvane::telemetry
namespace kelvane::clientsetup {
class ClientSetup;
}  // namespace kelvane::clientsetup

namespace kelvane::coordinator::verification {

// What the verifier's wiring reads of the coordinator beyond its shared part: the preparation's record, through
// which the source's catalog is listed for the memory estimate.
class VerificationRecord : public virtual shared_record::SharedRecord {
 public:
  virtual const prep::record::KelvaneRecord& Prep() const = 0;
};

}  // namespace kelvane::coordinator::verification

namespace kelvane::coordinator::timestamps {

// What the sync timestamps read of the coordinator beyond its shared part.
class TimestampsRecord : public virtual shared_record::SharedRecord {
 public:
  // The source's node type ("replset", "sharded", ...), asked once per process where the coordinator keeps it.
  virtual std::pair<std::string, labelederror::LabeledError> SrcNodeType(const opcontext::C& ctx) const = 0;
};

}  // namespace kelvane::coordinator::timestamps

namespace kelvane::coordinator::pause {

// What pause and resume read of the coordinator beyond its shared part.
class PauseRecord : public virtual shared_record::SharedRecord {
 public:
  // The source's last-operation service, which a pause stops.
  virtual const std::shared_ptr<access::last_optime::LastOperationService>& GetLastOpFetchingService() const = 0;
  // The statistics whose last applied timestamps a pause persists.
  virtual const std::shared_ptr<statistics::Stats>& GetStats() const = 0;
};

}  // namespace kelvane::coordinator::pause

namespace kelvane::coordinator::progress {

// What the progress report reads of the coordinator beyond its shared part, each as safely as the progress
// query may read it while start, restart or reverse replace the clients.
class ProgressRecord : public virtual shared_record::SharedRecord {
 public:
  // Whether a destination client is connected, read under the lock the clients are replaced under.
  virtual bool HasDstClient() const = 0;
  virtual const std::shared_ptr<statistics::Stats>& GetStats() const = 0;
  // The source's last-operation service, read under the lock it is replaced under.
  virtual std::shared_ptr<access::last_optime::LastOperationService> LastOpFetchingServiceLocked() const = 0;
  // The error the replication task ended with; none while it runs or after it ended well.
  virtual labelederror::LabeledError GetFinalError() const = 0;
};

}  // namespace kelvane::coordinator::progress

namespace kelvane::coordinator::usage {

// What the usage events read of the coordinator beyond its shared part.
class UsageRecord : public virtual shared_record::SharedRecord {
 public:
  // Where the events go.
  virtual const std::shared_ptr<telemetry::Telemetry>& GetTelemetry() const = 0;
  virtual const std::shared_ptr<statistics::Stats>& GetStats() const = 0;
  // The preparation's record, through which the source's size is estimated.
  virtual const prep::record::KelvaneRecord& Prep() const = 0;
};

}  // namespace kelvane::coordinator::usage

namespace kelvane::coordinator::commit {

// What commit and its finishing read of the coordinator beyond its shared part.
class CommitRecord : public virtual shared_record::SharedRecord {
 public:
  // The source's last-operation service, which the finishing stops.
  virtual const std::shared_ptr<access::last_optime::LastOperationService>& GetLastOpFetchingService() const = 0;
  virtual const std::shared_ptr<state::globalstate::GlobalUUIDMap>& GetUUIDMap() const = 0;
  // The preparation's record, through which the finishing cleans up and enables the index constraints.
  virtual const prep::record::KelvaneRecord& Prep() const = 0;
};

}  // namespace kelvane::coordinator::commit

namespace kelvane::coordinator::start {

// What the start reads and sets of the coordinator beyond its shared part.
class StartRecord : public virtual shared_record::SharedRecord {
 public:
  // The preparation's record, through which the start lists both clusters' catalogs.
  virtual const prep::record::KelvaneRecord& Prep() const = 0;
  // The client set-up: connection strings by cluster name, client checks and shard counts.
  virtual clientsetup::ClientSetup& Setup() const = 0;
  // Connects both clusters through the client set-up and takes its clients.
  virtual labelederror::LabeledError ConnectToClusters(const opcontext::C& ctx, const std::string& srcURI,
                                                       const std::string& dstURI, const retry::Retryer& r) = 0;
  virtual void SetVersionFlags(opcontext::VersionFlagsPtr flags) = 0;
  // The statistics the start timestamp is stored in.
  virtual const std::shared_ptr<statistics::Stats>& GetStats() const = 0;
  virtual void ReplaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService> service) = 0;
};

}  // namespace kelvane::coordinator::start

namespace kelvane::coordinator::reverse {

// What a reversal reads and replaces of the coordinator beyond its shared part.
class ReverseRecord : public virtual shared_record::SharedRecord {
 public:
  virtual const std::shared_ptr<state::globalstate::GlobalUUIDMap>& GetUUIDMap() const = 0;
  // The preparation's record, through which the reversal lists the new source and prepares the new destination.
  virtual const prep::record::KelvaneRecord& Prep() const = 0;
  // Swaps the directions of the clients: the old destination becomes the source.
  virtual labelederror::LabeledError ReverseClients(const opcontext::C& ctx) = 0;
  // The map with its sides swapped; nothing without a map.
  virtual void ReverseUUIDMap(const opcontext::C& ctx) = 0;
  // A fresh map, read from the destination.
  virtual labelederror::LabeledError RestoreUUIDMap(const opcontext::C& ctx) = 0;
  virtual void ReplaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService> service) = 0;
};

}  // namespace kelvane::coordinator::reverse
