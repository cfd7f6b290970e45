#pragma once
// SyncedMetadata: the one gate through which every task reads and changes this instance's resume data and the
// migration's global state, and persists a chosen set of writes of them to the metadata database, as one write
// or as several in one transaction.
//
// Thread-safe. Readers share the lock; a change holds it alone. A persist makes private copies of the records
// under the lock, takes the persistence slot and only then releases the lock, so the stored documents follow
// the order of the in-memory changes while readers never wait for the database (unless another change is
// queued behind a persist). Callbacks run with the lock held: they must be short and must not call back into
// the guard; what they need afterwards they copy out.
#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/runtime/testtracker/testtracker.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/metadata_gate/persisted_data.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::state::metadata_gate {

// The writes of one persist, as bits.
enum class WriteMask : uint64_t {
  InsertResumeData = 1,
  UpdateResumeData = 2,
  InsertGlobalState = 4,
  UpdateGlobalState = 8,
  UpdatePhaseField = 16,
  UpdateStateField = 32,
  UpdateResumeStreamInfo = 64,
};
constexpr WriteMask operator|(WriteMask a, WriteMask b) {
  return static_cast<WriteMask>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
constexpr bool Has(WriteMask mask, WriteMask bit) { return (static_cast<uint64_t>(mask) & static_cast<uint64_t>(bit)) != 0; }
// The text of one bit ("Insert ResumeData", ...); "Unknown writeMask <n>" for any other value.
std::string String(WriteMask mask);

using ReadCallback = std::function<void(const state::resumedata::ResumeData*, const state::globalstate::GlobalState*)>;
using WriteCallback =
    std::function<void(state::resumedata::ResumeData*, state::globalstate::GlobalState*, testtracker::TestTracker*)>;
using PersistCallback = std::function<labelederror::LabeledError(
    const opcontext::C&, state::resumedata::ResumeData*, state::globalstate::GlobalState*, testtracker::TestTracker*)>;

// What LoadMetadata found: the stored records, or fresh ones where none are stored.
struct Metadata {
  std::shared_ptr<state::resumedata::ResumeData> resumeData;
  std::shared_ptr<state::globalstate::GlobalState> globalState;
};

class SyncedMetadata {
 public:
  explicit SyncedMetadata(testtracker::TestTracker* tracker = nullptr) : TestTracker(tracker) {}
  SyncedMetadata(const SyncedMetadata&) = delete;
  SyncedMetadata& operator=(const SyncedMetadata&) = delete;

  void CallWithReadData(const ReadCallback& callback) const;
  void CallWithWriteData(const WriteCallback& callback);
  // Runs the callback with the lock held alone, then persists the writes the mask selects and the extra objects
  // (all in one transaction when there is more than one). The callback's error or the persist's comes back;
  // what the callback changed in memory stays changed either way.
  labelederror::LabeledError CallWithWriteDataAndPersist(const opcontext::C& ctx, WriteMask writeMask,
                                                         const access::handles::DestinationClient& dstClient,
                                                         const retry::Retryer& retryer, const PersistCallback& callback,
                                                         const std::vector<PersistedData*>& extras = {});

  // Loads this instance's resume data and the global state from the destination and installs both; an
  // installed global state keeps its object and takes the loaded values (AssignGlobalState).
  labelederror::LabeledError Restore(const opcontext::C& ctx, std::string_view id, const retry::Retryer& retryer,
                                     const access::handles::DestinationClient& dstClient);
  // The same load, installing only the global state.
  labelederror::LabeledError RestoreGlobalState(const opcontext::C& ctx, std::string_view id,
                                                const retry::Retryer& retryer,
                                                const access::handles::DestinationClient& dstClient);
  // The change stream commit time while this instance's state is Committing, none otherwise: a snapshot taken
  // at every change, read without the lock (a change stream reader asks after every read).
  std::optional<quarn::bson::primitive::Timestamp> CommittingCommitTs() const;

  void ReplaceResumedata(std::shared_ptr<state::resumedata::ResumeData> resumeData);
  void ReplaceGlobalState(std::shared_ptr<state::globalstate::GlobalState> globalState);
  // Whether this instance coordinates; both records must be installed.
  bool IsCoordinator();
  std::string GetCoordinator() const;

  // Handed to write callbacks and to state and phase changes; may be null.
  testtracker::TestTracker* const TestTracker;

 private:
  labelederror::LabeledError persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                     const retry::Retryer& retryer, WriteMask writeMask,
                                     const std::function<void()>& unlockInMemLock,
                                     const std::vector<PersistedData*>& extras);

  // Takes the commit time snapshot; called with the write side held, after every change.
  void refreshCommitTsLocked() REQUIRES(rwMutex_);

  mutable base::SharedMutex rwMutex_;
  // CommittingCommitTs's snapshot: T in the high half, I in the low; kNoCommitTs for none.
  static constexpr uint64_t kNoCommitTs = ~uint64_t{0};
  std::atomic<uint64_t> commitTs_{kNoCommitTs};
  base::Mutex persistenceMutex_;
  std::shared_ptr<state::resumedata::ResumeData> resumeData_ GUARDED_BY(rwMutex_);
  std::shared_ptr<state::globalstate::GlobalState> globalState_ GUARDED_BY(rwMutex_);
};

// This instance's stored resume data (one attempt; the fresh record when none is stored or without a client) and
// the stored global state (a new empty one when none is stored).
std::pair<Metadata, labelederror::LabeledError> LoadMetadata(const opcontext::C& ctx, std::string_view id,
                                                             const retry::Retryer& retryer,
                                                             const access::handles::DestinationClient& dstClient);

}  // namespace kelvane::state::metadata_gate
