/*
 * Holds a resume data record and a global state record in memory and stores chosen parts of them
 * through a destination client. Plain reads and changes run a callback under the reader-writer
 * lock. A persisting change runs its callback, copies the affected records, turns the mask into an
 * ordered list of writes, and runs that list alone or inside a transaction. Two locks are
 * involved, always taken in the order rwMutex_, then persistenceMutex_. Each path that changes a
 * record also recomputes an atomic commit time, which can then be read without either lock.
 * Loading builds fresh records first and installs them under the lock afterwards.
 */
#include "kelvane/state/metadata_gate/metadata_gate.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::state::metadata_gate {

namespace {

using labelederror::LabeledError;

constexpr std::string_view kPersistSessionID = "persistSyncedMetadata";
// The sum of the seven WriteMask bits, 1 through 64. A new bit must be added here too, or
// persist's assertion rejects a mask that holds only that bit.
constexpr uint64_t kAllWriteBits = 127;

// A private copy made through the stored form, so that the write sees exactly what would be stored.
template <typename T>
base::Result<T> copyByBSON(const T& from, T into) {
  // `into` arrives by value and is both the object decoded into and the result, so the caller's
  // starting value is untouched. A failure in either direction is returned as the error.
  KL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, quarn::bson::Marshal(from));
  KL_RETURN_IF_ERROR(quarn::bson::Unmarshal(bytes, into));
  return into;
}

// `a` `b` between brackets.
std::string quotedList(const std::vector<std::string>& texts) {
  // Two texts give [`Insert ResumeData` `Update GlobalState`]; an empty list gives [].
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::QuoteBackquote(texts[i]);
  }
  return out + "]";
}

// One database operation waiting to run. `text` is used for logging only; `inTxn` tells the
// operation whether it runs inside persist's transaction.
struct write {
  std::string text;
  std::function<LabeledError(const opcontext::C& ctx, bool inTxn)> run;
};

}  // namespace

std::string String(WriteMask mask) {
  switch (mask) {
    case WriteMask::InsertResumeData:
      return "Insert ResumeData";
    case WriteMask::UpdateResumeData:
      return "Update ResumeData";
    case WriteMask::InsertGlobalState:
      return "Insert GlobalState";
    case WriteMask::UpdateGlobalState:
      return "Update GlobalState";
    case WriteMask::UpdatePhaseField:
      return "Update Phase Value";
    case WriteMask::UpdateStateField:
      return "Update State Field";
    case WriteMask::UpdateResumeStreamInfo:
      return "Update Resume Stream Info";
  }
  // Combined masks land here as well, since each case matches exactly one bit: 3 gives "Unknown
  // writeMask 3". Split a mask into its bits before asking for text.
  return fmt::format("Unknown writeMask {}", static_cast<uint64_t>(mask));
}

namespace {

// The write side taken in CallWithWriteDataAndPersist, released from a callback the analysis cannot follow.
void syncedMetadataReleaseWriteSide(base::SharedMutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }

}  // namespace

void SyncedMetadata::CallWithReadData(const ReadCallback& callback) const {
  base::ReaderLock lock(rwMutex_);
  // Either pointer is null until its record has been installed, so callbacks must check.
  callback(resumeData_.get(), globalState_.get());
}

void SyncedMetadata::CallWithWriteData(const WriteCallback& callback) {
  base::WriterLock lock(rwMutex_);
  callback(resumeData_.get(), globalState_.get(), TestTracker);
  // Must run before the lock is dropped: the callback may have changed the state or the commit
  // time, and CommittingCommitTs would otherwise keep returning the old snapshot.
  refreshCommitTsLocked();
}

void SyncedMetadata::refreshCommitTsLocked() {
  uint64_t v = kNoCommitTs;
  if (resumeData_ && globalState_ && resumeData_->State == state::resumedata::Committing && globalState_->ChangeStreamCommitTs) {
    // T is widened before the shift because shifting a 32-bit value by 32 is undefined. T = 5 and
    // I = 3 give 5 * 2^32 + 3 = 21474836483.
    v = (uint64_t{globalState_->ChangeStreamCommitTs->T} << 32) | globalState_->ChangeStreamCommitTs->I;
  }
  // Both halves go out in one atomic store, so a lock-free reader cannot pair a new T with an old
  // I.
  commitTs_.store(v, std::memory_order_release);
}

std::optional<quarn::bson::primitive::Timestamp> SyncedMetadata::CommittingCommitTs() const {
  const uint64_t v = commitTs_.load(std::memory_order_acquire);
  if (v == kNoCommitTs) return std::nullopt;
  // The second cast keeps just the low 32 bits, which is I: 21474836483 unpacks to T = 5, I = 3.
  return quarn::bson::primitive::Timestamp{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

// The write side is released part-way through (once the persistence slot is held), on whichever path comes
// first; the analysis cannot follow a release made through a callback.
LabeledError SyncedMetadata::CallWithWriteDataAndPersist(const opcontext::C& ctx, WriteMask writeMask,
                                                         const access::handles::DestinationClient& dstClient,
                                                         const retry::Retryer& retryer, const PersistCallback& callback,
                                                         const std::vector<PersistedData*>& extras)
    NO_THREAD_SAFETY_ANALYSIS {
  // Locked by hand rather than with a scoped lock, because the release happens inside persist,
  // before the database work.
  rwMutex_.Lock();
  bool locked = true;
  // Safe to call twice: the flag turns the second call into a no-op. On a normal run persist calls
  // it first and the scope exit calls it again on return.
  const std::function<void()> unlockInMemLock = [&] {
    if (!locked) return;
    locked = false;
    syncedMetadataReleaseWriteSide(rwMutex_);
  };
  // Covers the returns that never reach persist's own release, such as a callback error.
  const base::ScopeExit releaseOnReturn([&unlockInMemLock] { unlockInMemLock(); });

  // The old values must be taken before the callback, which changes the record in place. Each is
  // set and later read under the same mask test, so it is never read unset.
  state::resumedata::State oldState;
  phase::Phase oldPhase;
  if (Has(writeMask, WriteMask::UpdateStateField)) {
    invariant::Assert(&ctx, resumeData_ != nullptr,
                      "Cannot specify write mask UpdateStateField inside CallWithWriteDataAndPersist with "
                      "uninitialized resumed data field");
    oldState = resumeData_->State;
  }
  if (Has(writeMask, WriteMask::UpdatePhaseField)) {
    invariant::Assert(&ctx, resumeData_ != nullptr,
                      "Cannot specify write mask UpdatePhaseField inside CallWithWriteDataAndPersist with "
                      "uninitialized resumed data field");
    oldPhase = resumeData_->Phase;
  }
  if (Has(writeMask, WriteMask::UpdateResumeStreamInfo)) {
    invariant::Assert(&ctx, resumeData_ != nullptr,
                      "Cannot specify write mask UpdateResumeStreamInfo inside CallWithWriteDataAndPersist with "
                      "uninitialized resumed data field.");
  }

  LabeledError cbErr = callback(ctx, resumeData_.get(), globalState_.get(), TestTracker);
  // Comes before the error check because a failing callback may already have changed the records,
  // and those changes are kept.
  refreshCommitTsLocked();
  if (cbErr) return cbErr;

  if (Has(writeMask, WriteMask::UpdateStateField)) {
    ctx.Logger().Debug().Msgf("Persisting state change from {} to {}.", base::QuoteBackquote(oldState.String()),
                              base::QuoteBackquote(resumeData_->State.String()));
  }
  if (Has(writeMask, WriteMask::UpdatePhaseField)) {
    ctx.Logger().Debug().Msgf("Persisting phase change from {} to {}.", base::QuoteBackquote(oldPhase.String()),
                              base::QuoteBackquote(resumeData_->Phase.String()));
  }
  return persist(ctx, dstClient, retryer, writeMask, unlockInMemLock, extras);
}

// Called with the write side held; releases it through unlockInMemLock once the persistence slot is taken.
LabeledError SyncedMetadata::persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                     const retry::Retryer& retryer, WriteMask writeMask,
                                     const std::function<void()>& unlockInMemLock,
                                     const std::vector<PersistedData*>& extras) NO_THREAD_SAFETY_ANALYSIS {
  const uint64_t bits = static_cast<uint64_t>(writeMask);
  // Extras alone are not enough: a mask of 0 fails here even when `extras` has entries. After this
  // check `writes` holds at least one entry.
  invariant::Assert(&ctx, (bits & kAllWriteBits) != 0,
                    "Received invalid writemask {} when calling SyncedMetadata.persist()", bits);

  // One private copy of each record the mask writes, made while the write side is held.
  constexpr uint64_t resumeDataBits = 1 | 2 | 16 | 32 | 64;
  // These bits make 12 and resumeDataBits makes 115; they share no bit and add up to 127, so every
  // mask that passes the assertion copies at least one record.
  constexpr uint64_t globalStateBits = 4 | 8;
  std::shared_ptr<const state::resumedata::ResumeData> rd;
  std::shared_ptr<const state::globalstate::GlobalState> gs;
  // All resume data writes of this persist share one copy, so a state write and a phase write
  // store values from the same moment even if memory changes meanwhile.
  if (bits & resumeDataBits) {
    invariant::Assert(&ctx, resumeData_ != nullptr, "Failed to ByBsonMarshaller resumeData");
    auto copy = copyByBSON(*resumeData_, state::resumedata::ResumeData{});
    invariant::AssertNoError(&ctx, copy.error(), "Failed to ByBsonMarshaller resumeData");
    rd = std::make_shared<const state::resumedata::ResumeData>(std::move(*copy));
  }
  if (bits & globalStateBits) {
    invariant::Assert(&ctx, globalState_ != nullptr, "Failed to ByBsonMarshaller globalState");
    auto copy = copyByBSON(*globalState_, state::globalstate::New({}));
    invariant::AssertNoError(&ctx, copy.error(), "Failed to ByBsonMarshaller globalState");
    gs = std::make_shared<const state::globalstate::GlobalState>(std::move(*copy));
  }

  std::vector<write> writes;
  // The order of the add calls is the order of execution, whatever the bit values. The lambdas
  // capture rd, gs and the parameters by reference, so they must not outlive this function. rd or
  // gs is null only when no write using it is added.
  auto add = [&](WriteMask bit, std::function<LabeledError(const opcontext::C&, bool)> run) {
    if (Has(writeMask, bit)) writes.push_back(write{String(bit), std::move(run)});
  };
  // The state write comes before the phase write.
  add(WriteMask::InsertResumeData,
      [&](const opcontext::C& c, bool inTxn) { return rd->Persist(c, dstClient, retryer, inTxn); });
  // Runs the same Persist as InsertResumeData; the two differ only in their log text. The global
  // state, by contrast, has separate Insert and Persist calls.
  add(WriteMask::UpdateResumeData,
      [&](const opcontext::C& c, bool inTxn) { return rd->Persist(c, dstClient, retryer, inTxn); });
  add(WriteMask::InsertGlobalState,
      [&](const opcontext::C& c, bool inTxn) { return gs->Insert(c, dstClient, retryer, inTxn); });
  add(WriteMask::UpdateGlobalState,
      [&](const opcontext::C& c, bool inTxn) { return gs->Persist(c, dstClient, retryer, inTxn); });
  // With both field bits set, mask 48, the list reads [`Update State Field` `Update Phase Value`],
  // although the phase bit, 16, is the lower one.
  add(WriteMask::UpdateStateField,
      [&](const opcontext::C& c, bool inTxn) { return rd->PersistStateUpdate(c, dstClient, retryer, inTxn); });
  add(WriteMask::UpdatePhaseField,
      [&](const opcontext::C& c, bool inTxn) { return rd->PersistPhaseUpdate(c, dstClient, retryer, inTxn); });
  add(WriteMask::UpdateResumeStreamInfo,
      [&](const opcontext::C& c, bool inTxn) { return rd->PersistResumeStreamInfo(c, dstClient, retryer, inTxn); });

  std::vector<std::string> texts;
  for (const write& w : writes) texts.push_back(w.text);
  const std::string listed = quotedList(texts);
  ctx.Logger().Debug().Msgf("Persisting synced metadata with the following operations: {}.", listed);

  // Swapping these two steps would let a later change copy its records and take the slot first,
  // after which this older copy would overwrite the newer one. The slot stays held until return,
  // so nothing run below may take rwMutex_: another thread can hold it while waiting for this
  // slot, and both would block forever.
  base::MutexLock slot(persistenceMutex_);
  unlockInMemLock();

  // A single write needs no session and runs with inTxn false. One write plus one extra already
  // takes the transaction path.
  if (writes.size() == 1 && extras.empty()) {
    ctx.Logger().Debug().Msgf("Persisting synced metadata. Performing the operation: {}.",
                              base::QuoteBackquote(writes[0].text));
    return writes[0].run(ctx, false);
  }

  // Not a structured binding: the transaction's lambda captures the session, which clang 14 refuses for one.
  std::pair<access::handles::DestinationSession, LabeledError> started = dstClient.StartSession(
      std::string(kPersistSessionID),
      {quarn::options::Session().SetDefaultReadPreference(quarn::readpref::Primary())});
  if (started.second) return started.second;
  access::handles::DestinationSession& session = started.first;
  LabeledError err =
      retryer.WithClientTypeLogField(util::dbtypes::Destination)
          .RunForTransientErrorsOnly(
              ctx,
              fmt::format("Persisting synced metadata in a transaction. Will perform the following operations: {}",
                          listed),
              [&](const opcontext::C& c, retry::State&) -> LabeledError {
                // If the retryer calls this again, the whole list restarts from the first write,
                // on the same session and with the same copies.
                return session
                    .WithTransaction(c,
                                     [&](const opcontext::C& sessionCtx) -> quarn::TransactionOutcome {
                                       for (const write& w : writes) {
                                         // The first error ends the list and is returned to
                                         // WithTransaction; later writes and the extras are not
                                         // run.
                                         if (LabeledError e = w.run(sessionCtx, true)) return {{}, e};
                                       }
                                       // Extras run after the mask's writes and after rwMutex_ has
                                       // been released, so that lock does not protect them. The
                                       // pointers are dereferenced unchecked and must stay valid
                                       // until the call returns.
                                       for (PersistedData* extra : extras) {
                                         if (LabeledError e = extra->Persist(sessionCtx, dstClient)) return {{}, e};
                                       }
                                       return {};
                                     })
                    .second;
              });
  // Reached on success and failure alike, which is why the result is kept in `err` instead of
  // being returned directly.
  session.EndSession(ctx);
  return err;
}

void SyncedMetadata::ReplaceResumedata(std::shared_ptr<state::resumedata::ResumeData> resumeData) {
  base::WriterLock lock(rwMutex_);
  // Changes memory only; nothing is stored. The caller may still share this object, and changes
  // made through that pointer bypass both the lock and the snapshot.
  resumeData_ = std::move(resumeData);
  refreshCommitTsLocked();
}

void SyncedMetadata::ReplaceGlobalState(std::shared_ptr<state::globalstate::GlobalState> globalState) {
  base::WriterLock lock(rwMutex_);
  // Swaps the object itself, unlike Restore, so holders of the previous one no longer see later
  // changes.
  globalState_ = std::move(globalState);
  refreshCommitTsLocked();
}

bool SyncedMetadata::IsCoordinator() {
  base::WriterLock lock(rwMutex_);
  return resumeData_->KelvaneID == globalState_->BootstrapData.Coordinator;
}

std::string SyncedMetadata::GetCoordinator() const {
  base::ReaderLock lock(rwMutex_);
  // Returns a copy made under the lock. The global state must already be installed, as there is no
  // null check.
  return globalState_->BootstrapData.Coordinator;
}

std::pair<Metadata, LabeledError> LoadMetadata(const opcontext::C& ctx, std::string_view id,
                                               const retry::Retryer& retryer,
                                               const access::handles::DestinationClient& dstClient) {
  Metadata m;
  // Serves twice: as the result when there is no client, and as the fallback record passed to the
  // lookup.
  m.resumeData = std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData(id));
  if (!dstClient.IsNil()) {
    auto [rd, err] = state::resumedata::GetResumeDataByKelvaneID(ctx, retryer, dstClient, id, base::Duration::zero(),
                                                          *m.resumeData);
    // On error both pointers in the returned Metadata are null, so callers must check the error
    // before using the records.
    if (err) return {Metadata{}, err};
    *m.resumeData = std::move(rd);
  }
  auto [gs, err] = state::globalstate::GetPersistedGlobalState(ctx, dstClient, retryer);
  if (err) return {Metadata{}, err};
  m.globalState = gs ? gs : std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({}));
  return {std::move(m), nullptr};
}

LabeledError SyncedMetadata::Restore(const opcontext::C& ctx, std::string_view id, const retry::Retryer& retryer,
                                     const access::handles::DestinationClient& dstClient) {
  // The load runs before the lock is taken, so readers do not wait for the database, and a failed
  // load leaves the installed records as they were.
  auto [m, err] = LoadMetadata(ctx, id, retryer, dstClient);
  if (err) return err;
  base::WriterLock lock(rwMutex_);
  resumeData_ = std::move(m.resumeData);
  if (globalState_) {
    // Copying into the existing object lets anyone sharing its pointer see the loaded values; the
    // resume data above is swapped for a new object instead.
    globalState_->AssignGlobalState(*m.globalState);
  } else {
    globalState_ = std::move(m.globalState);
  }
  refreshCommitTsLocked();
  return nullptr;
}

LabeledError SyncedMetadata::RestoreGlobalState(const opcontext::C& ctx, std::string_view id,
                                                const retry::Retryer& retryer,
                                                const access::handles::DestinationClient& dstClient) {
  // The resume data is loaded too and then dropped, so an error reading it also fails this call.
  auto [m, err] = LoadMetadata(ctx, id, retryer, dstClient);
  if (err) return err;
  base::WriterLock lock(rwMutex_);
  if (globalState_) {
    globalState_->AssignGlobalState(*m.globalState);
  } else {
    globalState_ = std::move(m.globalState);
  }
  // Needed although only the global state changed, because the snapshot combines its commit time
  // with the resume data's state.
  refreshCommitTsLocked();
  return nullptr;
}

}  // namespace kelvane::state::metadata_gate
