#pragma once
// The replay's view of the coordinator for tests and benchmarks: clients, retry policy, synced metadata, UUID
// map and instance id held as plain members, and progress counted in memory. PersistStartedMigration leaves the
// destination as a started migration does: what change event application reads when it starts.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kelvane/replay/run/change_event_application.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::replay::testing {

// What the pipelines report, kept as the coordinator's statistics keep it.
class CountingProgress final : public pipeline::ProgressStats {
 public:
  void AddTotalEventsApplied(uint32_t n) override { total_.fetch_add(n); }
  void IncrementTotalEventsApplied() override { total_.fetch_add(1); }
  void SetLastAppliedCrudTs(const std::optional<quarn::bson::primitive::Timestamp>& ts) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (ts) lastCrudTs_ = ts;
  }
  void SetLastAppliedDDLTs(const opcontext::C&, const std::optional<quarn::bson::primitive::Timestamp>& ts) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (ts) lastDDLTs_ = ts;
  }
  uint64_t Total() const { return total_.load(); }
  std::optional<quarn::bson::primitive::Timestamp> LastCrudTs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lastCrudTs_;
  }

 private:
  std::atomic<uint64_t> total_{0};
  mutable std::mutex mu_;
  std::optional<quarn::bson::primitive::Timestamp> lastCrudTs_, lastDDLTs_;
};

class TestReplayRecord final : public run::ReplayRecord {
 public:
  retry::Retryer Retryer() const override { return retryer; }
  const access::handles::SourceClient& SrcClient() const override { return src; }
  const access::handles::DestinationClient& DstClient() const override { return dst; }
  const std::shared_ptr<state::metadata_gate::SyncedMetadata>& SyncedMetaData() const override {
    return syncedMetaData;
  }
  const std::shared_ptr<state::globalstate::GlobalUUIDMap>& UUIDMap() const override { return uuidMap; }
  const std::string& ID() const override { return id; }
  bool PerShardChangeStreams() const override { return perShardChangeStreams; }
  std::shared_ptr<pipeline::ProgressStats> Progress() const override { return progress; }
  uint64_t TotalEventsApplied() const override { return progress->Total(); }

  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
  access::handles::SourceClient src;
  access::handles::DestinationClient dst;
  std::shared_ptr<state::metadata_gate::SyncedMetadata> syncedMetaData =
      std::make_shared<state::metadata_gate::SyncedMetadata>();
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap =
      std::make_shared<state::globalstate::GlobalUUIDMap>(retryer);
  std::string id;
  bool perShardChangeStreams = false;
  std::shared_ptr<CountingProgress> progress = std::make_shared<CountingProgress>();
};

// The destination's metadata collections made and the record's resume data and global state written, as a
// started migration leaves them; the first error.
inline labelederror::LabeledError PersistStartedMigration(const opcontext::C& ctx, const TestReplayRecord& rec) {
  if (labelederror::LabeledError err = state::globalstate::CreateGlobalStateColl(ctx, rec.dst, rec.retryer)) return err;
  if (labelederror::LabeledError err = state::resumedata::CreateResumeDataColl(ctx, rec.dst, rec.retryer)) return err;
  if (labelederror::LabeledError err = rec.uuidMap->CreateUUIDMapColl(ctx, rec.dst)) return err;
  return rec.syncedMetaData->CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::InsertResumeData | state::metadata_gate::WriteMask::InsertGlobalState,
      rec.dst, rec.retryer,
      [](const opcontext::C&, state::resumedata::ResumeData*, state::globalstate::GlobalState*,
         testtracker::TestTracker*) -> labelederror::LabeledError { return nullptr; });
}

// The UUID the cluster gave db.coll, as listCollections reports it; a test failure when there is none.
inline quarnlib::uuid::UUID CollectionUUID(quarn::Client& client, const std::string& db, const std::string& coll) {
  auto [raw, err] = client.Database(db)
                        .RunCommand(base::Context::Background(),
                                    quarn::bson::primitive::D{{"listCollections", 1},
                                                              {"filter", quarn::bson::primitive::D{{"name", coll}}}})
                        .Raw();
  EXPECT_TRUE(err == nullptr);
  quarnlib::uuid::UUID u;
  EXPECT_TRUE(raw.Lookup("cursor", "firstBatch", "0", "info", "uuid").Unmarshal(u).ok()) << db << "." << coll;
  return u;
}

}  // namespace kelvane::replay::testing
