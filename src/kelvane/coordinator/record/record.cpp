/*
 * Builds the record from the options and the parts the caller supplies, then swaps clients, map
 * and service in it as the migration connects or reverses. New clients are made inside the client
 * set-up and enter the record through one routine, so handles, ids and redacted addresses change
 * together under clientsMu_. A failed connect or reversal returns before that routine and leaves
 * the record's handles as they were. The check against the saved cluster ids compares them with
 * those the clients brought, so it belongs after connecting.
 */
#include "kelvane/coordinator/record/record.h"

#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::coordinator::record {

using labelederror::LabeledError;

// The default retry policy reads options_, not opts, which has been moved from by then; this works
// because options_ is declared before retryer_ and so initialized first.
MigrationRecord::MigrationRecord(const logger::Logger& log, options::Options opts, RecordParts given,
                                 access::connect::Settings clientSettings, telemetry::AnalyticsSettings analytics)
    : options_(std::move(opts)),
      retryer_(given.retryer.value_or(
          retry::Retryer::NewWithRandomlyRetries(options_.RetryDurationLimit, options_.RetryRandomly))) {
  stats_ = std::make_shared<statistics::Stats>(retryer_);
  if (options_.DisableTelemetry) {
    telemetry_ = std::make_shared<telemetry::NoOperationTelemetry>();
  } else {
    // Drawn before the telemetry and the client set-up are built, since both take it. With
    // telemetry disabled the set-up receives the default value instead.
    processUUID_ = quarnlib::uuid::New();
    telemetry_ = std::make_shared<telemetry::SegmentTelemetry>(log, processUUID_, std::move(analytics));
  }
  // The guard always exists after construction, whereas the UUID map may stay null until
  // RestoreUUIDMap or CreateUUIDMapColl makes one.
  syncedMetaData_ =
      given.syncedMetaData ? given.syncedMetaData : std::make_shared<state::metadata_gate::SyncedMetadata>();
  uuidMap_ = given.uuidMap;
  lastOpFetchingService_ = given.lastOpService;
  // A supplied client fills both the regular and the long-timeout role until AdoptClients brings
  // separate handles.
  srcClient_ = longTimeoutSrcClient_ = given.srcClient;
  dstClient_ = longTimeoutDstClient_ = given.dstClient;
  clientSetup_ =
      std::make_unique<clientsetup::ClientSetup>(options_, processUUID_.String(), retryer_, std::move(clientSettings));
}

// ---- Options and clients ---------------------------------------------------------------------------------

LabeledError MigrationRecord::maybeRefreshQuarnsShardRegistry(const opcontext::C& ctx,
                                                              const access::handles::UnsafeClient& client) const {
  return clientSetup_->maybeRefreshQuarnsShardRegistry(ctx, client);
}

void MigrationRecord::AdoptClients(const clientsetup::Clients& c) {
  base::MutexLock lock(clientsMu_);
  srcClient_ = c.srcClient;
  dstClient_ = c.dstClient;
  longTimeoutSrcClient_ = c.longTimeoutSrcClient;
  longTimeoutDstClient_ = c.longTimeoutDstClient;
  // Only Src and Dst follow the clients. Cluster0 and Cluster1 keep what SetClusterIDs gave them,
  // whichever direction the migration runs.
  clusterIDs_.Src = c.SrcClusterID;
  clusterIDs_.Dst = c.DstClusterID;
  redactedSrcURI_ = c.RedactedSrcURI;
  redactedDstURI_ = c.RedactedDstURI;
}

LabeledError MigrationRecord::ConnectToClusters(const opcontext::C& ctx, const std::string& srcURI,
                                                const std::string& dstURI, const retry::Retryer& r) {
  if (auto err = clientSetup_->createClientsAndConnectToClusters(ctx, srcURI, dstURI, options_.ID, r)) return err;
  AdoptClients(clientSetup_->clients());
  return nullptr;
}

LabeledError MigrationRecord::ReverseClients(const opcontext::C& ctx) {
  if (auto err = clientSetup_->RecreateAndReverseClients(ctx)) return err;
  AdoptClients(clientSetup_->clients());
  return nullptr;
}

bool MigrationRecord::HasDstClient() const {
  base::MutexLock lock(clientsMu_);
  return !dstClient_.IsNil();
}

// ---- Synced metadata, UUID map and the metadata collections ---------------------------------------------------

LabeledError MigrationRecord::RestoreUUIDMap(const opcontext::C& ctx) {
  // Filled as a local first: if the read fails, uuidMap_ still holds the previous map. Without a
  // destination client the result is an empty map and success.
  auto m = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer_);
  if (!dstClient_.IsNil()) {
    if (auto err = m->RestoreUUIDMap(ctx, dstClient_)) return err;
  }
  uuidMap_ = std::move(m);
  return nullptr;
}

void MigrationRecord::ReverseUUIDMap(const opcontext::C& ctx) {
  if (uuidMap_) uuidMap_ = uuidMap_->GetReverseUUIDMap(ctx);
}

LabeledError MigrationRecord::CreateUUIDMapColl(const opcontext::C& ctx) {
  // An existing map is kept with its entries; an empty one is made only when there is none, so the
  // call below has an object to work through.
  if (!uuidMap_) uuidMap_ = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer_);
  return shared_record::ExistingCountsAsMade(ctx, uuidMap_->CreateUUIDMapColl(ctx, dstClient_),
                                             "Global UUID Map collection already exists, continuing");
}

// ---- Statistics and the source's last-operation service ------------------------------------------------------

std::shared_ptr<access::last_optime::LastOperationService> MigrationRecord::LastOpFetchingServiceLocked() const {
  // Returns a shared pointer by value, so the caller's service stays alive even if
  // ReplaceLastOpFetchingService swaps it right after the lock is released.
  base::MutexLock lock(clientsMu_);
  return lastOpFetchingService_;
}

void MigrationRecord::ReplaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService> service) {
  base::MutexLock lock(clientsMu_);
  lastOpFetchingService_ = std::move(service);
}

// ---- Identity ----------------------------------------------------------------------------------------------

void MigrationRecord::SetClusterIDs(const quarn::bson::primitive::ObjectID& cluster0,
                                    const quarn::bson::primitive::ObjectID& cluster1) {
  clusterIDs_.Cluster0 = cluster0;
  clusterIDs_.Cluster1 = cluster1;
}

LabeledError MigrationRecord::CheckSavedClusterIDs() const {
  // Other instances succeed here without comparing anything.
  if (!syncedMetaData_->IsCoordinator()) return nullptr;
  quarn::bson::primitive::ObjectID savedSrc, savedDst;
  syncedMetaData_->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (!gs) return;
        savedSrc = gs->SourceClusterID;
        savedDst = gs->DestinationClusterID;
      });
  // The source is compared first, so when both clusters differ the error names the source.
  if (base::Error err =
          clientsetup::CheckClusterID(savedSrc, clusterIDs_.Src, access::handles::SourceClientType, redactedSrcURI_)) {
    return labelederror::NewFromError(err);
  }
  return labelederror::NewFromError(
      clientsetup::CheckClusterID(savedDst, clusterIDs_.Dst, access::handles::DestinationClientType, redactedDstURI_));
}

// ---- Version flags and the final error -----------------------------------------------------------------------

opcontext::VersionFlagsPtr MigrationRecord::VersionFlags() const {
  base::MutexLock lock(mu_);
  return versionFlags_;
}

void MigrationRecord::SetVersionFlags(opcontext::VersionFlagsPtr flags) {
  base::MutexLock lock(mu_);
  versionFlags_ = std::move(flags);
}

LabeledError MigrationRecord::GetFinalError() const {
  base::MutexLock lock(mu_);
  return finalError_;
}

void MigrationRecord::SetFinalError(LabeledError err) {
  base::MutexLock lock(mu_);
  finalError_ = std::move(err);
}

}  // namespace kelvane::coordinator::record
