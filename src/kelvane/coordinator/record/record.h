#pragma once
// MigrationRecord: what one process knows of its migration and keeps for the others to read. The process
// options, the retry policy, the clients of both clusters (the regular and the long-timeout ones, with their
// set-up), the synced-metadata guard with this instance's resume data and the global state, the collection UUID
// map, the progress statistics, the source's last-operation service, the telemetry with the identity usage
// events carry, the clusters' ids, the version flags and the replication task's final error. The coordinator
// owns one. It implements the narrow record of each object doing one of its jobs (all in coordinator/shared_record,
// below the objects: the shared part, and what commit, pause, reverse, the start, the progress report, the usage
// events, the sync timestamps and the verifier's wiring read beyond it), and preparation's record; each object
// holds only its own view. The replication task, which hands the copy, the replay and preparation their records,
// and the coordinator object hold the whole.
//
// Thread-safety: one operational request at a time (the HTTP server's lock) and the start-up before the server
// serves replace the clients and the other plain fields; the replication task they launch reads them afterwards.
// The clients, the cluster ids, the redacted addresses and the last-operation service are replaced under a lock
// the progress query reads them under; the version flags and the final error have a lock of their own.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/programming_error.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/config/options/options.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/coordinator/telemetry/telemetry.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace kelvane::coordinator::record {

// A record assembled by the caller instead of by the start-up: suites and benchmarks that drive one part of the
// sync against running clusters hand in the clients of both clusters, the retry policy, the synced-metadata guard,
// the UUID map and the source's last-operation service. A part left empty is the start-up's own.
struct RecordParts {
  access::handles::SourceClient srcClient{};
  access::handles::DestinationClient dstClient{};
  std::optional<retry::Retryer> retryer{};
  std::shared_ptr<state::metadata_gate::SyncedMetadata> syncedMetaData{};
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap{};
  std::shared_ptr<access::last_optime::LastOperationService> lastOpService{};
};

class MigrationRecord final : public prep::record::KelvaneRecord,
                              public timestamps::TimestampsRecord,
                              public verification::VerificationRecord,
                              public progress::ProgressRecord,
                              public usage::UsageRecord,
                              public commit::CommitRecord,
                              public pause::PauseRecord,
                              public reverse::ReverseRecord,
                              public start::StartRecord {
 public:
  // log: the configured logger (the telemetry logs through it); clientSettings: where client creation reads the
  // environment; analytics: where usage events go when telemetry is enabled.
  MigrationRecord(const logger::Logger& log, options::Options opts, RecordParts given,
                  access::connect::Settings clientSettings, telemetry::AnalyticsSettings analytics);
  MigrationRecord(const MigrationRecord&) = delete;
  MigrationRecord& operator=(const MigrationRecord&) = delete;

  // ---- KelvaneRecord ---------------------------------------------------------------------------------
  retry::Retryer Retryer() const override { return retryer_; }
  const access::handles::DestinationClient& DstClient() const override { return dstClient_; }
  const access::handles::SourceClient& SrcClient() const override { return srcClient_; }
  // Preparation runs only after start-up has set the guard and the map; before that it is a bug of ours.
  state::metadata_gate::SyncedMetadata& SyncedMetaData() const override {
    if (!syncedMetaData_) throw base::ProgrammingError("the synced metadata is read before it was set");
    return *syncedMetaData_;
  }
  state::globalstate::GlobalUUIDMap& UUIDMap() const override {
    if (!uuidMap_) throw base::ProgrammingError("the UUID map is read before it was set");
    return *uuidMap_;
  }
  labelederror::LabeledError maybeRefreshQuarnsShardRegistry(
      const opcontext::C& ctx, const access::handles::UnsafeClient& client) const override;
  // The initialization phase's share of the record (initphase.cpp).
  std::pair<std::string, labelederror::LabeledError> SrcNodeType(const opcontext::C& ctx) const override;
  labelederror::LabeledError ClearStatistics(const opcontext::C& ctx) const override;
  labelederror::LabeledError SetAndPersistLastAppliedTs(
      const opcontext::C& ctx, const std::string& kelvaneID,
      const std::optional<quarn::bson::primitive::Timestamp>& startTs) const override;
  labelederror::LabeledError AddAndPersistCollectionStats(
      const opcontext::C& ctx, const prep::collection_setup::NewCollectionStats& stats) const override;
  labelederror::LabeledError ValidateORRFilterSizeWithDummyPartitions(
      const opcontext::C& ctx,
      const std::map<std::string, std::vector<std::shared_ptr<prep::source_catalog::ListCatalogSpecification>>>&
          srcDBSpecs) const override;

  // The record preparation reads: this one.
  const prep::record::KelvaneRecord& Prep() const override { return *this; }

  // ---- Options and clients ---------------------------------------------------------------------------------
  const options::Options& GetOptions() const override { return options_; }
  const access::handles::SourceClient& GetLongTimeoutSrcClient() const { return longTimeoutSrcClient_; }
  const access::handles::DestinationClient& GetLongTimeoutDstClient() const { return longTimeoutDstClient_; }
  // The client set-up: connection strings by cluster name, client checks and temporary clients.
  clientsetup::ClientSetup& Setup() const override { return *clientSetup_; }
  // Takes both clusters' clients, their identifiers and redacted addresses, as start, restart and reverse connect
  // or swap them; the progress query may read them meanwhile.
  void AdoptClients(const clientsetup::Clients& c);
  // Connects both clusters through the client set-up and takes its clients.
  labelederror::LabeledError ConnectToClusters(const opcontext::C& ctx, const std::string& srcURI,
                                               const std::string& dstURI, const retry::Retryer& r) override;
  // Swaps the directions of the clients (the reversal): the old destination becomes the source.
  labelederror::LabeledError ReverseClients(const opcontext::C& ctx) override;
  // Whether a destination client is connected, read under the lock the clients are replaced under.
  bool HasDstClient() const override;

  // ---- Synced metadata, UUID map and the metadata collections (an existing collection counts as created) ----
  const std::shared_ptr<state::metadata_gate::SyncedMetadata>& GetSyncedMetaData() const { return syncedMetaData_; }
  const std::shared_ptr<state::globalstate::GlobalUUIDMap>& GetUUIDMap() const override { return uuidMap_; }
  // A fresh map, read from the destination when one is connected.
  labelederror::LabeledError RestoreUUIDMap(const opcontext::C& ctx) override;
  // The map with its sides swapped (the reversal); nothing without a map.
  void ReverseUUIDMap(const opcontext::C& ctx) override;
  labelederror::LabeledError CreateUUIDMapColl(const opcontext::C& ctx);

  // ---- Statistics and the source's last-operation service ------------------------------------------------
  const std::shared_ptr<statistics::Stats>& GetStats() const override { return stats_; }
  const std::shared_ptr<access::last_optime::LastOperationService>& GetLastOpFetchingService() const override {
    return lastOpFetchingService_;
  }
  // The service as the progress query reads it, under the lock it is replaced under.
  std::shared_ptr<access::last_optime::LastOperationService> LastOpFetchingServiceLocked() const override;
  void ReplaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService> service) override;

  // ---- Identity: telemetry, cluster ids ----------------------------------------------------------------------
  const std::shared_ptr<telemetry::Telemetry>& GetTelemetry() const override { return telemetry_; }
  // The identity usage events carry: the process's anonymous id, the clusters' ids.
  const quarnlib::uuid::UUID& GetProcessUUID() const { return processUUID_; }
  const shared_record::ClusterIDs& ClusterIds() const override { return clusterIDs_; }
  // Sets cluster0's and cluster1's; the source's and destination's come with the clients.
  void SetClusterIDs(const quarn::bson::primitive::ObjectID& cluster0,
                     const quarn::bson::primitive::ObjectID& cluster1);
  // On the coordinator: the connected clusters are those the global state recorded.
  labelederror::LabeledError CheckSavedClusterIDs() const;

  // ---- Version flags and the final error ---------------------------------------------------------------------
  opcontext::VersionFlagsPtr VersionFlags() const;
  void SetVersionFlags(opcontext::VersionFlagsPtr flags) override;
  // The error the replication task ended with; none while it runs or after it ended well.
  labelederror::LabeledError GetFinalError() const override;
  void SetFinalError(labelederror::LabeledError err);

 private:
  const options::Options options_;
  retry::Retryer retryer_;
  std::shared_ptr<statistics::Stats> stats_;
  std::shared_ptr<access::last_optime::LastOperationService> lastOpFetchingService_;
  std::shared_ptr<telemetry::Telemetry> telemetry_;
  quarnlib::uuid::UUID processUUID_{};
  shared_record::ClusterIDs clusterIDs_;
  std::string redactedSrcURI_, redactedDstURI_;
  std::unique_ptr<clientsetup::ClientSetup> clientSetup_;
  access::handles::SourceClient srcClient_;
  access::handles::DestinationClient dstClient_;
  access::handles::SourceClient longTimeoutSrcClient_;
  access::handles::DestinationClient longTimeoutDstClient_;
  std::shared_ptr<state::metadata_gate::SyncedMetadata> syncedMetaData_;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap_;
  // Held while start, restart and reverse replace the client handles, and by the progress query, which may run
  // at the same time, to read them. The tasks read the handles without it: none runs while they are replaced.
  mutable base::Mutex clientsMu_;

  mutable base::Mutex mu_;
  labelederror::LabeledError finalError_ GUARDED_BY(mu_);
  opcontext::VersionFlagsPtr versionFlags_ GUARDED_BY(mu_);
};

}  // namespace kelvane::coordinator::record
